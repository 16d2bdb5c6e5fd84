// StoreError: the error of every storage read, with its 21 cases and their texts; IoError, the
// payload of its I/O case.
//
// Plain values that own their payloads; copyable, movable between threads, immutable once built.
// Each case's text lives in StoreError::message(); outer errors (the snapshot load, the binding)
// hold a StoreError whole and reuse that text. The encrypted-blob and key cases hold the typed
// errors of velsar_crypt and print with their texts; no payload is key material.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crypt/crypt_error.hpp"
#include "crypt/key_error.hpp"
#include "store/blob_id.hpp"

namespace velsar::store {

// An I/O failure: an operating-system error (an errno value), or an error of the kind "other"
// that carries its own message.
class IoError {
 public:
  static IoError os(int errno_value) { return IoError(errno_value, {}); }
  static IoError other(std::string message) { return IoError(0, std::move(message)); }

  bool is_os() const { return code_ != 0; }
  // The errno value of an operating-system error; 0 for the kind "other".
  int os_code() const { return code_; }
  // The error's own text: the operating system's description of the errno value, or the message.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_;
  std::string message_;
};

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    RootCasFailed = 1,
    DigestMismatch = 2,
    MissingBlob = 3,
    UnavailableEpoch = 4,
    IdMismatch = 5,
    Crypt = 6,
    Key = 7,
    NoStorageKey = 8,
    InvalidKeyManifest = 9,
    KeyManifestTooNew = 10,
    UnsupportedAlgorithm = 11,
    EpochsExhausted = 12,
    InvalidRootName = 13,
    BlockingTask = 14,
    LocalStorageUnreachable = 15,
    Postgres = 16,
    Pool = 17,
    PoolConfig = 18,
    NativeCerts = 19,
    InvalidData = 20,
  };

  static StoreError io(IoError e) { return StoreError(Kind::Io, std::move(e)); }
  static StoreError root_cas_failed(std::optional<std::string> expected,
                                    std::optional<std::string> actual) {
    return StoreError(Kind::RootCasFailed, CasContents{std::move(expected), std::move(actual)});
  }
  // `requested`: the id that was asked for, never the digest of the bytes found.
  static StoreError digest_mismatch(BlobId requested) {
    return StoreError(Kind::DigestMismatch, std::move(requested));
  }
  static StoreError missing_blob(BlobId id) { return StoreError(Kind::MissingBlob, std::move(id)); }
  static StoreError unavailable_epoch(std::uint32_t epoch) {
    return StoreError(Kind::UnavailableEpoch, Numbers{epoch, 0});
  }
  static StoreError id_mismatch(BlobId returned, BlobId expected) {
    return StoreError(Kind::IdMismatch, IdPair{std::move(returned), std::move(expected)});
  }
  static StoreError crypt(crypt::CryptError e) { return StoreError(Kind::Crypt, e); }
  static StoreError key(crypt::KeyError e) { return StoreError(Kind::Key, std::move(e)); }
  // A database whose key manifest lists storage keys, opened without a key source. `kek_id` is
  // the text of the manifest's key-encryption key id, a name and not key material.
  static StoreError no_storage_key(std::string database, std::string kek_id) {
    return StoreError(Kind::NoStorageKey, Texts{std::move(database), std::move(kek_id)});
  }
  static StoreError invalid_key_manifest(std::string why) {
    return StoreError(Kind::InvalidKeyManifest, std::move(why));
  }
  static StoreError key_manifest_too_new(std::uint32_t found, std::uint32_t supported) {
    return StoreError(Kind::KeyManifestTooNew, Numbers{found, supported});
  }
  static StoreError unsupported_algorithm(std::string name) {
    return StoreError(Kind::UnsupportedAlgorithm, std::move(name));
  }
  static StoreError epochs_exhausted() { return StoreError(Kind::EpochsExhausted, {}); }
  static StoreError invalid_root_name(std::string name) {
    return StoreError(Kind::InvalidRootName, std::move(name));
  }
  static StoreError blocking_task(std::string why) {
    return StoreError(Kind::BlockingTask, std::move(why));
  }
  static StoreError local_storage_unreachable(std::filesystem::path root) {
    return StoreError(Kind::LocalStorageUnreachable, std::move(root));
  }
  static StoreError postgres(std::string text) { return StoreError(Kind::Postgres, std::move(text)); }
  static StoreError pool(std::string text) { return StoreError(Kind::Pool, std::move(text)); }
  static StoreError pool_config(std::string text) {
    return StoreError(Kind::PoolConfig, std::move(text));
  }
  static StoreError native_certs(std::string text) {
    return StoreError(Kind::NativeCerts, std::move(text));
  }
  static StoreError invalid_data(std::string text) {
    return StoreError(Kind::InvalidData, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The I/O error of Io; null for the other cases.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The id of DigestMismatch and MissingBlob, the returned id of IdMismatch; null otherwise.
  const BlobId* blob_id() const;
  // The text payload of the cases that carry one text (the name of InvalidRootName, the message
  // of BlockingTask, Postgres, ...); empty for the other cases.
  std::string_view text() const;
  // The CryptError of Crypt; null otherwise.
  const crypt::CryptError* crypt_error() const {
    return std::get_if<crypt::CryptError>(&payload_);
  }
  // The KeyError of Key; null otherwise.
  const crypt::KeyError* key_error() const { return std::get_if<crypt::KeyError>(&payload_); }
  // The path of LocalStorageUnreachable; null otherwise.
  const std::filesystem::path* path() const { return std::get_if<std::filesystem::path>(&payload_); }

  // The case's text, e.g. "invalid root name \"a/b\"". Never fails.
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  struct CasContents {
    std::optional<std::string> expected, actual;
    friend bool operator==(const CasContents&, const CasContents&) = default;
  };
  struct IdPair {
    BlobId first, second;
    friend bool operator==(const IdPair&, const IdPair&) = default;
  };
  struct Texts {
    std::string first, second;
    friend bool operator==(const Texts&, const Texts&) = default;
  };
  struct Numbers {
    std::uint32_t first, second;
    friend bool operator==(const Numbers&, const Numbers&) = default;
  };
  using Payload = std::variant<std::monostate, IoError, CasContents, BlobId, IdPair, std::string,
                               Texts, Numbers, std::filesystem::path, crypt::CryptError,
                               crypt::KeyError>;

  StoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// Same as e.message().
inline std::string to_string(const StoreError& e) { return e.message(); }

}  // namespace velsar::store
