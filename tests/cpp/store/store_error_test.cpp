/*
 * Pins the printed text, the kind and the payload access of StoreError. One table builds an error
 * for each of 21 kinds and compares its message with the exact wording; a second test checks that
 * an accessor gives null or an empty text when the case has no such payload; a third adds the
 * texts for refused key manifests. The comparisons cover whole messages, including the parts
 * printed by nested I/O, encryption and key errors, so rewording any of those means changing the
 * tables too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "store/store_error.hpp"

namespace velsar::store {
namespace {

// Builds an id from one repeated character, which must be a hex digit because the result of
// from_hex is dereferenced unchecked. The tests pass 'a', 'b' and 'c'.
BlobId id_of(char c) { return *BlobId::from_hex(std::string(64, c)); }

TEST(StoreError, EveryCasePrintsItsText) {
  using K = StoreError::Kind;
  struct Case {
    StoreError error;
    K kind;
    std::string text;
  };
  const std::string a64(64, 'a'), b64(64, 'b');
  // Errors that wrap another one print a prefix and then the inner text. Root values are printed
  // as decimal bytes: "\x01z" is byte 1 followed by 'z', hence [1, 122], and an absent value is
  // None. Argument order matters where two values of one type are passed: id_mismatch takes the
  // returned id before the expected one, and key_manifest_too_new the found format before the
  // supported one. Database names, root names and algorithms are quoted with escapes, while key
  // names are printed bare.
  const std::vector<Case> cases = {
      {StoreError::io(IoError::other("truncated segment")), K::Io,
       "store I/O failed: truncated segment"},
      {StoreError::io(IoError::os(ENOENT)), K::Io, "store I/O failed: No such file or directory"},
      {StoreError::root_cas_failed(std::nullopt, std::string("\x01z")), K::RootCasFailed,
       "root CAS failed: expected None, actual Some([1, 122])"},
      {StoreError::digest_mismatch(id_of('a')), K::DigestMismatch,
       "blob content did not match digest " + a64},
      {StoreError::missing_blob(id_of('b')), K::MissingBlob, "reachable blob is missing: " + b64},
      {StoreError::unavailable_epoch(4294967295u), K::UnavailableEpoch,
       "encrypted blob requires unavailable storage-key epoch 4294967295"},
      {StoreError::id_mismatch(id_of('a'), id_of('b')), K::IdMismatch,
       "blob store returned id " + a64 + ", expected " + b64},
      {StoreError::crypt(crypt::CryptError::authentication_failed()), K::Crypt,
       "encrypted blob failed: authentication failed"},
      {StoreError::crypt(crypt::CryptError::unsupported_algorithm(2)), K::Crypt,
       "encrypted blob failed: unsupported encrypted blob algorithm 2"},
      {StoreError::key(crypt::KeyError::empty_identity()), K::Key,
       "storage key unavailable: key identity must not be empty"},
      {StoreError::key(crypt::KeyError::no_material(*crypt::KeyId::create("kek-a"), 4)), K::Key,
       "storage key unavailable: key kek-a has no material for epoch 4"},
      {StoreError::key(crypt::KeyError::crypt(crypt::CryptError::authentication_failed())), K::Key,
       "storage key unavailable: authentication failed"},
      {StoreError::no_storage_key("my \"db\"", "kek-1"), K::NoStorageKey,
       "database \"my \\\"db\\\"\" is encrypted under key kek-1; no storage key is configured"},
      {StoreError::invalid_key_manifest("bad epoch"), K::InvalidKeyManifest,
       "invalid key manifest: bad epoch"},
      {StoreError::key_manifest_too_new(3, 2), K::KeyManifestTooNew,
       "key manifest format 3 is newer than supported format 2"},
      {StoreError::unsupported_algorithm("rot13\n"), K::UnsupportedAlgorithm,
       "unsupported storage encryption algorithm \"rot13\\n\""},
      {StoreError::epochs_exhausted(), K::EpochsExhausted, "storage key epochs are exhausted"},
      {StoreError::invalid_root_name("a/b"), K::InvalidRootName, "invalid root name \"a/b\""},
      {StoreError::blocking_task("task cancelled"), K::BlockingTask,
       "store blocking task failed: task cancelled"},
      {StoreError::local_storage_unreachable("/srv/db/store"), K::LocalStorageUnreachable,
       "the transactor's local storage at /srv/db/store is not reachable from this process"},
      {StoreError::postgres("connection refused"), K::Postgres,
       "PostgreSQL store failed: connection refused"},
      {StoreError::pool("timed out"), K::Pool, "PostgreSQL connection pool failed: timed out"},
      {StoreError::pool_config("bad port"), K::PoolConfig,
       "PostgreSQL connection pool configuration failed: bad port"},
      {StoreError::native_certs("no roots"), K::NativeCerts,
       "cannot load native certificate roots for PostgreSQL TLS: no roots"},
      {StoreError::invalid_data("short id"), K::InvalidData,
       "PostgreSQL store contains invalid data: short id"},
  };
  std::set<int> kinds;
  // Starts at the lowest value the order check accepts. The check allows equal neighbours because
  // Io, Crypt and Key each have more than one row.
  int previous = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    // The free function must print the same as the member, so callers can use either.
    EXPECT_EQ(to_string(c.error), c.text);
    // The table lists the cases in their numbered order, each at least once.
    EXPECT_GE(static_cast<int>(c.kind), previous) << c.text;
    previous = static_cast<int>(c.kind);
    kinds.insert(previous);
  }
  // The set drops repeats, so the 25 rows come down to 21 kinds. A row for a new kind means
  // raising this number as well.
  EXPECT_EQ(kinds.size(), 21u);
}

TEST(StoreError, AccessorsReturnThePayloadOfTheirCasesOnly) {
  auto mismatch = StoreError::digest_mismatch(id_of('c'));
  // The payload accessors return pointers that are null for other cases, so each is asserted
  // before it is dereferenced; a failed assertion ends the test there.
  ASSERT_NE(mismatch.blob_id(), nullptr);
  EXPECT_EQ(*mismatch.blob_id(), id_of('c'));
  EXPECT_EQ(mismatch.io_error(), nullptr);
  // text() has no null to return, so a case without text gives an empty one.
  EXPECT_TRUE(mismatch.text().empty());

  auto io = StoreError::io(IoError::os(EISDIR));
  ASSERT_NE(io.io_error(), nullptr);
  // The system's error number is kept beside the printed text, so a caller can test for EISDIR
  // without comparing messages. An error made with other() has only its text, and is_os() tells
  // the two apart.
  EXPECT_EQ(io.io_error()->os_code(), EISDIR);
  EXPECT_TRUE(io.io_error()->is_os());
  EXPECT_FALSE(IoError::other("x").is_os());

  // text() gives the name as it was passed in, without the quotes that message() puts around it.
  EXPECT_EQ(StoreError::invalid_root_name("..").text(), "..");

  auto crypt_case = StoreError::crypt(crypt::CryptError::length_mismatch());
  ASSERT_NE(crypt_case.crypt_error(), nullptr);
  // The typed inner error is kept and not just its text, so it can be compared by value. The key
  // accessor stays null here, and for the key case below the encryption accessor does.
  EXPECT_EQ(*crypt_case.crypt_error(), crypt::CryptError::length_mismatch());
  EXPECT_EQ(crypt_case.key_error(), nullptr);
  EXPECT_TRUE(crypt_case.text().empty());
  auto key_case = StoreError::key(crypt::KeyError::not_a_256_bit_key());
  ASSERT_NE(key_case.key_error(), nullptr);
  EXPECT_EQ(*key_case.key_error(), crypt::KeyError::not_a_256_bit_key());
  EXPECT_EQ(key_case.crypt_error(), nullptr);
  EXPECT_EQ(mismatch.crypt_error(), nullptr);
  // Equal texts are not equal errors: the case and the typed payload decide.
  EXPECT_NE(StoreError::crypt(crypt::CryptError::authentication_failed()),
            StoreError::key(crypt::KeyError::crypt(crypt::CryptError::authentication_failed())));
  auto unreachable = StoreError::local_storage_unreachable("/x");
  ASSERT_NE(unreachable.path(), nullptr);
  // The path has an accessor of its own and can be read without taking the message apart.
  EXPECT_EQ(*unreachable.path(), "/x");
}

// The cases a key manifest is refused with print the decoder's detail, the formats, the algorithm
// quoted with escapes, and the key error's own text.
TEST(StoreError, KeyManifestCasesPrintTheirTexts) {
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::invalid_key_manifest("missing entry count"),
       "invalid key manifest: missing entry count"},
      {StoreError::key_manifest_too_new(2, 1),
       "key manifest format 2 is newer than supported format 1"},
      {StoreError::unsupported_algorithm("aes-128"),
       "unsupported storage encryption algorithm \"aes-128\""},
      {StoreError::unsupported_algorithm("a\"b\\c\td"),
       "unsupported storage encryption algorithm \"a\\\"b\\\\c\\td\""},
      {StoreError::key(crypt::KeyError::empty_identity()),
       "storage key unavailable: key identity must not be empty"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
}

}  // namespace
}  // namespace velsar::store
