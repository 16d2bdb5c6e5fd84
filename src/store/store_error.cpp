/*
 * Gives access to what an error carries and renders it as text. In StoreError, kind_ picks the
 * wording and payload_ holds the matching alternative; the two must be set together, since
 * message() reads the payload with std::get, which throws std::bad_variant_access when the
 * alternative differs. The wrapped I/O, crypt and key errors supply their own text, which is
 * appended to a prefix.
 */
#include "store/store_error.hpp"

#include <cstring>

#include "core/format.hpp"

namespace velsar::store {

namespace {

// The debug form of an optional byte string: None, or Some([1, 2, 3]).
std::string debug_optional_bytes(const std::optional<std::string>& bytes) {
  // Absent and empty stay distinct: no value gives None, an empty string gives Some([]).
  if (!bytes) return "None";
  std::string out = "Some([";
  bool first = true;
  // Going through unsigned char keeps high bytes in 0 to 255; with a signed char, byte 255 would
  // be printed as 4294967295.
  for (unsigned char c : *bytes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(static_cast<unsigned>(c));
  }
  out += "])";
  return out;
}

}  // namespace

std::string IoError::message() const {
  // Code 0 marks an error that carries its own text; any other code is an errno value described by
  // the system.
  if (code_ == 0) return message_;
  // strerror_r (GNU form) may return a static text instead of filling the buffer.
  char buf[256];
  // Only the returned pointer is read, never buf directly. The text is copied into a string before
  // buf goes out of scope.
  const char* text = ::strerror_r(code_, buf, sizeof(buf));
  return text ? std::string(text) : "Unknown error " + std::to_string(code_);
}

// For a pair this is the first id, which for IdMismatch is the one the store returned, not the
// expected one. The pointer refers into this error, so it must not outlive it; payloads without an
// id give null.
const BlobId* StoreError::blob_id() const {
  if (const auto* id = std::get_if<BlobId>(&payload_)) return id;
  if (const auto* pair = std::get_if<IdPair>(&payload_)) return &pair->first;
  return nullptr;
}

// Only a plain string payload is seen here. An Io error or a pair of texts gives an empty view,
// the same as a stored empty string; message() covers those. The view is valid only as long as
// this error's payload.
std::string_view StoreError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string StoreError::message() const {
  // There is no default label, so compiler switch warnings can point out a kind added without a
  // case; such a kind would otherwise end up with the I/O wording at the bottom.
  switch (kind_) {
    case Kind::Io:
      return "store I/O failed: " + std::get<IoError>(payload_).message();
    case Kind::RootCasFailed: {
      // With no expected value and a single actual byte 7, the text ends in "expected None, actual
      // Some([7])".
      const auto& cas = std::get<CasContents>(payload_);
      return "root CAS failed: expected " + debug_optional_bytes(cas.expected) + ", actual " +
             debug_optional_bytes(cas.actual);
    }
    case Kind::DigestMismatch:
      return "blob content did not match digest " + to_string(std::get<BlobId>(payload_));
    case Kind::MissingBlob:
      return "reachable blob is missing: " + to_string(std::get<BlobId>(payload_));
    case Kind::UnavailableEpoch:
      return "encrypted blob requires unavailable storage-key epoch " +
             std::to_string(std::get<Numbers>(payload_).first);
    case Kind::IdMismatch: {
      const auto& ids = std::get<IdPair>(payload_);
      return "blob store returned id " + to_string(ids.first) + ", expected " +
             to_string(ids.second);
    }
    case Kind::Crypt:
      return "encrypted blob failed: " + std::get<crypt::CryptError>(payload_).message();
    case Kind::Key:
      return "storage key unavailable: " + std::get<crypt::KeyError>(payload_).message();
    case Kind::NoStorageKey: {
      const auto& t = std::get<Texts>(payload_);
      return "database " + core::quoted(t.first) + " is encrypted under key " + t.second +
             "; no storage key is configured";
    }
    case Kind::InvalidKeyManifest:
      return "invalid key manifest: " + std::get<std::string>(payload_);
    case Kind::KeyManifestTooNew: {
      // The order matters: first is the format found, second the newest supported, so 3 and 2 read
      // "format 3 is newer than supported format 2".
      const auto& n = std::get<Numbers>(payload_);
      return "key manifest format " + std::to_string(n.first) +
             " is newer than supported format " + std::to_string(n.second);
    }
    case Kind::UnsupportedAlgorithm:
      return "unsupported storage encryption algorithm " +
             core::quoted(std::get<std::string>(payload_));
    case Kind::EpochsExhausted:
      return "storage key epochs are exhausted";
    case Kind::InvalidRootName:
      return "invalid root name " + core::quoted(std::get<std::string>(payload_));
    case Kind::BlockingTask:
      return "store blocking task failed: " + std::get<std::string>(payload_);
    case Kind::LocalStorageUnreachable:
      return "the transactor's local storage at " +
             std::get<std::filesystem::path>(payload_).string() +
             " is not reachable from this process";
    case Kind::Postgres:
      return "PostgreSQL store failed: " + std::get<std::string>(payload_);
    case Kind::Pool:
      return "PostgreSQL connection pool failed: " + std::get<std::string>(payload_);
    case Kind::PoolConfig:
      return "PostgreSQL connection pool configuration failed: " + std::get<std::string>(payload_);
    case Kind::NativeCerts:
      return "cannot load native certificate roots for PostgreSQL TLS: " +
             std::get<std::string>(payload_);
    case Kind::InvalidData:
      return "PostgreSQL store contains invalid data: " + std::get<std::string>(payload_);
  }
  return "store I/O failed: unknown error";  // unreachable: every case is handled above
}

}  // namespace velsar::store
