// Decoding and validating key manifests: what a well-formed manifest decodes to, and one error
// for every fault, in the order the decoder meets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/key_manifest.hpp"
#include "testing/key_manifest_writer.hpp"

namespace {

using velsar::crypt::KeyError;
using velsar::crypt::KeyId;
using velsar::store::KeyManifest;
using velsar::store::StoreError;
using velsar::store::ProtectionClassKey;
using velsar::store::StorageKey;
using velsar::store::StorageKeyState;

// Only for texts that make a valid key id: value() throws on an error, and an empty text is one.
KeyId id(std::string text) { return KeyId::create(std::move(text)).value(); }

// A manifest of the given storage-key and class lines, counts matching, lines ending in "\n".
std::string manifest(const std::vector<std::string>& storage, const std::vector<std::string>& classes,
                     std::string header = "velsar-keys-v1", std::string kek = "kek-a") {
  // Both counts come from the vector sizes, so a test that needs a wrong count must write its text
  // by hand. With one storage line and no classes the result is the header, the key id, "1", that
  // line and "0", each on its own line.
  std::string out = header + "\n" + kek + "\n" + std::to_string(storage.size()) + "\n";
  for (const auto& line : storage) out += line + "\n";
  out += std::to_string(classes.size()) + "\n";
  for (const auto& line : classes) out += line + "\n";
  return out;
}

// A storage-key line has eight fields with one space between them: epoch, epoch of the
// key-encryption key, algorithm, state, timestamp, basis, live-object count and the wrapped key in
// hex.
const std::string kActive = "1 0 aes-256 active 1700000000 10 5 00ff";

StoreError invalid(std::string detail) { return StoreError::invalid_key_manifest(std::move(detail)); }

TEST(KeyManifest, RootNameIsKeysAndTheDatabase) {
  EXPECT_EQ(velsar::store::keys_root_name("orders"), "keys:orders");
  EXPECT_EQ(velsar::store::keys_root_name(""), "keys:");
  // The database name is appended without any check or escaping, so its slash stays.
  // FsStore::root_path is what refuses a root name with a slash.
  EXPECT_EQ(velsar::store::keys_root_name("a:b/c"), "keys:a:b/c");
}

TEST(KeyManifest, StateWordsAreExact) {
  using velsar::store::parse_storage_key_state;
  EXPECT_EQ(parse_storage_key_state("active"), StorageKeyState::Active);
  EXPECT_EQ(parse_storage_key_state("retiring"), StorageKeyState::Retiring);
  EXPECT_EQ(parse_storage_key_state("retired"), StorageKeyState::Retired);
  // Near misses in case, surrounding spaces, a missing letter and an extra one yield no state at
  // all, never the closest match.
  for (const char* text : {"Active", "ACTIVE", " active", "active ", "", "retire", "activee"}) {
    EXPECT_EQ(parse_storage_key_state(text), std::nullopt) << text;
  }
}

TEST(KeyManifest, DecodesTheSmallestManifest) {
  // Four lines are the least a manifest can have: header, key id and the two counts. Without
  // storage keys no active epoch is demanded.
  auto m = KeyManifest::decode("velsar-keys-v1\nkek-a\n0\n0\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->kek_id, id("kek-a"));
  EXPECT_TRUE(m->storage_keys.empty());
  EXPECT_TRUE(m->class_keys.empty());
}

TEST(KeyManifest, DecodesEveryField) {
  // Besides reaching the limits of the field types, these lines have to pass validation: epochs 1,
  // 2 and 4 ascend, the bases 10, 10 and UINT64_MAX never fall, and exactly one key is active. The
  // second line ends in a space, which makes its eighth field present but empty.
  const std::string text = manifest(
      {"1 0 aes-256 retired -5 10 0 0a0B", "2 +3 aes-256 retiring 0 10 7 ", "+4 3 aes-256 active "
       "9223372036854775807 18446744073709551615 18446744073709551615 +f"},
      {"7 3 my key", "8 4294967295  le\rad"});
  auto m = KeyManifest::decode(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->kek_id, id("kek-a"));
  // Numbers may carry a plus, so "+3" is 3, and the same holds within a hex pair: "+f" is the
  // single byte 0x0f. "0a0B" gives two bytes in either case of letter, and the empty eighth field
  // gives an empty wrapped key.
  const std::vector<StorageKey> keys = {
      {1, 0, StorageKeyState::Retired, -5, 10, 0, std::string("\x0a\x0b", 2)},
      {2, 3, StorageKeyState::Retiring, 0, 10, 7, ""},
      {4, 3, StorageKeyState::Active, INT64_MAX, UINT64_MAX, UINT64_MAX, "\x0f"},
  };
  EXPECT_EQ(m->storage_keys, keys);
  // A class key id keeps everything after the second space, spaces and a lone CR included.
  const std::vector<ProtectionClassKey> classes = {
      {7, 3, id("my key")},
      {8, 4294967295u, id(" le\rad")},
  };
  EXPECT_EQ(m->class_keys, classes);
}

TEST(KeyManifest, ReadsLinesAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string kek;
  };
  // One CR directly before the line feed belongs to the line ending and is dropped; any other CR
  // is content. So "kek\r\r\n" yields "kek\r". The format is read as a number, which is why "+1"
  // and "001" are both format 1.
  const std::vector<Case> cases = {
      {"CRLF endings", "velsar-keys-v1\r\nkek-a\r\n0\r\n0\r\n", "kek-a"},
      {"no final line feed", "velsar-keys-v1\nkek-a\n0\n0", "kek-a"},
      {"format 0", "velsar-keys-v0\nkek-a\n0\n0\n", "kek-a"},
      {"format +1", "velsar-keys-v+1\nkek-a\n0\n0\n", "kek-a"},
      {"format 001", "velsar-keys-v001\nkek-a\n0\n0\n", "kek-a"},
      {"key id of one space", "velsar-keys-v1\n \n0\n0\n", " "},
      {"lone CR stays in the key id", "velsar-keys-v1\nkek\ra\n0\n0\n", "kek\ra"},
      {"CR before CRLF stays", "velsar-keys-v1\nkek\r\r\n0\n0\n", "kek\r"},
      {"counts with +", "velsar-keys-v1\nkek-a\n+0\n+0\n", "kek-a"},
      {"non-ASCII key id", "velsar-keys-v1\nключ\n0\n0\n", "ключ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = KeyManifest::decode(c.text);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->kek_id.text(), c.kek);
  }
  // An older format is accepted and kept as read, not raised to 1.
  EXPECT_EQ(KeyManifest::decode("velsar-keys-v0\nk\n0\n0\n")->format, 0u);
}

TEST(KeyManifest, RefusesEachFaultWithItsError) {
  struct Case {
    const char* name;
    std::string text;
    StoreError error;
  };
  // A valid header and key id, so that the cases built on it fail at the counts or later.
  const std::string head = "velsar-keys-v1\nkek-a\n";
  // The format must fit 32 bits: 4294967295 is read and refused as too new, while 4294967296 is no
  // format at all and counts as a missing header. "largest format" stops after the header line, so
  // the version is judged before the key id is read. The huge storage count must fail as a
  // truncated key once the lines run out, so it cannot be used as an amount of memory to reserve.
  const std::vector<Case> cases = {
      // Text and header.
      {"not UTF-8", "velsar-keys-v1\nkek-\xff\n0\n0\n", invalid("manifest is not UTF-8")},
      {"empty", "", invalid("missing manifest header")},
      {"prefix alone", "velsar-keys-v\nkek-a\n0\n0\n", invalid("missing manifest header")},
      {"trailing space after format", "velsar-keys-v1 \nkek-a\n0\n0\n",
       invalid("missing manifest header")},
      {"wrong prefix", "velsar-keys-V1\nkek-a\n0\n0\n", invalid("missing manifest header")},
      {"negative format", "velsar-keys-v-1\nkek-a\n0\n0\n", invalid("missing manifest header")},
      {"lone plus", "velsar-keys-v+\nkek-a\n0\n0\n", invalid("missing manifest header")},
      {"format above 32 bits", "velsar-keys-v4294967296\nkek-a\n0\n0\n",
       invalid("missing manifest header")},
      {"format 2", "velsar-keys-v2\nkek-a\n0\n0\n", StoreError::key_manifest_too_new(2, 1)},
      {"largest format", "velsar-keys-v4294967295\n",
       StoreError::key_manifest_too_new(4294967295u, 1)},
      {"leading empty line", "\nvelsar-keys-v1\nkek-a\n0\n0\n", invalid("missing manifest header")},
      // Key-encryption key and counts.
      {"header only", "velsar-keys-v1\n", invalid("missing key-encryption key")},
      {"empty key id", "velsar-keys-v1\n\n0\n0\n", StoreError::key(KeyError::empty_identity())},
      {"empty key id by CRLF", "velsar-keys-v1\r\n\r\n0\n0\n",
       StoreError::key(KeyError::empty_identity())},
      {"no storage count", head, invalid("missing entry count")},
      {"storage count not a number", head + "two\n0\n", invalid("missing entry count")},
      {"storage count with a space", head + "0 \n0\n", invalid("missing entry count")},
      {"storage count above 64 bits", head + "18446744073709551616\n0\n",
       invalid("missing entry count")},
      {"no class count", head + "0\n", invalid("missing entry count")},
      {"class count negative", head + "0\n-1\n", invalid("missing entry count")},
      // The storage keys run out before their count does: the class count is read as a storage
      // key and fails as one.
      {"storage count says 2, one line", head + "2\n" + kActive + "\n0\n",
       invalid("truncated storage key")},
      {"storage count says 1, no line", head + "1\n", invalid("truncated storage key")},
      {"huge storage count", head + "18446744073709551615\n" + kActive + "\n",
       invalid("truncated storage key")},
      {"class count says 1, no line", head + "0\n1\n", invalid("truncated class key")},
      // The end.
      {"one more line feed", head + "0\n0\n\n", invalid("trailing content after the class entries")},
      {"one more CRLF", head + "0\n0\r\n\r\n", invalid("trailing content after the class entries")},
      {"text after the classes", head + "0\n0\nx", invalid("trailing content after the class entries")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = KeyManifest::decode(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(KeyManifest, RefusesEachBadStorageKeyField) {
  struct Case {
    std::string line;
    StoreError error;
  };
  // Fields are checked from left to right as they are reached, and the first fault wins. "1 0
  // aes-128" therefore fails on the algorithm although five fields are missing, and "0g x" fails
  // on the hex before the ninth field is noticed. Spaces are not merged: "1  0" has an empty
  // second field, which is a bad KEK epoch. An empty line likewise has one empty field, so it is a
  // bad epoch and not a truncated key.
  const std::vector<Case> cases = {
      {"", invalid("invalid storage-key epoch")},
      {"x 0 aes-256 active 0 0 0 00", invalid("invalid storage-key epoch")},
      {"4294967296 0 aes-256 active 0 0 0 00", invalid("invalid storage-key epoch")},
      {"-1 0 aes-256 active 0 0 0 00", invalid("invalid storage-key epoch")},
      {" 1 0 aes-256 active 0 0 0 00", invalid("invalid storage-key epoch")},
      {"1", invalid("truncated storage key")},
      {"1 0", invalid("truncated storage key")},
      {"1 0 aes-256 active 0 0 0", invalid("truncated storage key")},  // seven fields
      {"1  0 aes-256 active 0 0 0 00", invalid("invalid KEK epoch")},  // empty field
      {"1 + aes-256 active 0 0 0 00", invalid("invalid KEK epoch")},
      {"1 0 aes-128 active 0 0 0 00", StoreError::unsupported_algorithm("aes-128")},
      {"1 0 AES-256 active 0 0 0 00", StoreError::unsupported_algorithm("AES-256")},
      {"1 0  active 0 0 0 00", StoreError::unsupported_algorithm("")},
      {"1 0 aes-128", StoreError::unsupported_algorithm("aes-128")},  // before truncation
      {"1 0 aes-256 Active 0 0 0 00", invalid("invalid storage-key state")},
      {"1 0 aes-256 active x 0 0 00", invalid("invalid storage-key timestamp")},
      {"1 0 aes-256 active 9223372036854775808 0 0 00", invalid("invalid storage-key timestamp")},
      {"1 0 aes-256 active +-1 0 0 00", invalid("invalid storage-key timestamp")},
      {"1 0 aes-256 active - 0 0 00", invalid("invalid storage-key timestamp")},
      {"1 0 aes-256 active 0 -1 0 00", invalid("invalid storage-key basis")},
      {"1 0 aes-256 active 0 18446744073709551616 0 00", invalid("invalid storage-key basis")},
      {"1 0 aes-256 active 0 0 1.5 00", invalid("invalid live-object count")},
      {"1 0 aes-256 active 0 0 0 abc", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 0g", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 -f", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 f+", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 ++", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 \xc3\xa9", invalid("wrapped key is not hex")},
      {"1 0 aes-256 active 0 0 0 00 ", invalid("trailing storage-key field")},  // nine fields
      {"1 0 aes-256 active 0 0 0 00 x", invalid("trailing storage-key field")},
      {"1 0 aes-256 active 0 0 0 0g x", invalid("wrapped key is not hex")},  // field order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line stands as the only storage key with no classes after it, so neither order checks
    // nor a class fault can hide its own error.
    auto m = KeyManifest::decode(manifest({c.line}, {}));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
  // The accepted forms next to the refused ones.
  for (std::string line : {"1 0 aes-256 active -9223372036854775808 0 0 00",
                           "1 0 aes-256 active +5 +5 +5 +0",
                           "4294967295 4294967295 aes-256 active 0 0 0 ",
                           "1 0 aes-256 active 0 0 0 aAbBcCdDeEfF0123456789"}) {
    // In a hex pair a plus may stand only before a digit: "+0" is one zero byte, while "f+" and
    // "++" are refused above. The line ending in a space has an empty wrapped key, which is
    // allowed because the field is there. Each line says "active" since a manifest with storage
    // keys needs one such key.
    SCOPED_TRACE(line);
    EXPECT_TRUE(KeyManifest::decode(manifest({line}, {})).has_value());
  }
}

TEST(KeyManifest, RefusesEachBadClassLine) {
  struct Case {
    std::string line;
    StoreError error;
  };
  // A class line is split at its first two spaces before any number is read, unlike a storage
  // line. So "x 3" is truncated, and only "x 3 k" gets as far as the bad class id. In "7 3 " the
  // id is present but empty, which is the key id's own error, and in "7  k" the epoch is the empty
  // part.
  const std::vector<Case> cases = {
      {"", invalid("truncated class key")},
      {"7", invalid("truncated class key")},
      {"7 3", invalid("truncated class key")},
      {"x 3", invalid("truncated class key")},
      {"7 3 ", StoreError::key(KeyError::empty_identity())},
      {"x 3 k", invalid("invalid class id")},
      {" 3 k", invalid("invalid class id")},
      {"7 4294967296 k", invalid("invalid class epoch")},
      {"7  k", invalid("invalid class epoch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = KeyManifest::decode(manifest({}, {c.line}));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(KeyManifest, ValidatesOrderAndTheActiveEpoch) {
  // Only the validated fields vary; key(2, 9, "active") gives "2 0 aes-256 active 0 9 0 00".
  auto key = [](int epoch, int basis, const char* state) {
    return std::to_string(epoch) + " 0 aes-256 " + state + " 0 " + std::to_string(basis) + " 0 00";
  };
  struct Case {
    const char* name;
    std::vector<std::string> storage;
    std::vector<std::string> classes;
    // Empty when the manifest must decode.
    std::optional<StoreError> error;
  };
  // Epochs must rise strictly, while bases may stay equal. With epochs 1, 2, 2 and bases 10, 9, 20
  // the first pair fails on its basis before the second pair's repeated epoch is reached. The
  // active count comes last, after the order of the classes too: one retired key with classes 8
  // and 7 is reported as a class fault. A key that is retiring does not count as active.
  const std::vector<Case> cases = {
      {"epochs 1 and 1", {key(1, 0, "retired"), key(1, 0, "active")}, {},
       invalid("storage-key epochs are not strictly ascending")},
      {"epochs 2 and 1", {key(2, 0, "retired"), key(1, 0, "active")}, {},
       invalid("storage-key epochs are not strictly ascending")},
      {"bases 10 and 9", {key(1, 10, "retired"), key(2, 9, "active")}, {},
       invalid("storage-key epochs are not ordered in t")},
      {"bases 10 and 10", {key(1, 10, "retired"), key(2, 10, "active")}, {}, std::nullopt},
      // Each pair gets both checks before the next pair.
      {"bad basis before bad epoch",
       {key(1, 10, "retired"), key(2, 9, "retired"), key(2, 20, "active")}, {},
       invalid("storage-key epochs are not ordered in t")},
      {"both retired", {key(1, 0, "retired"), key(2, 0, "retired")}, {},
       invalid("no active storage-key epoch")},
      {"one retiring", {key(1, 0, "retiring")}, {}, invalid("no active storage-key epoch")},
      {"both active", {key(1, 0, "active"), key(2, 0, "active")}, {},
       invalid("more than one active storage-key epoch")},
      {"active and retiring", {key(1, 0, "active"), key(2, 0, "retiring")}, {}, std::nullopt},
      {"classes 7 and 7", {}, {"7 1 a", "7 2 b"}, invalid("class entries are not strictly ascending")},
      {"classes 8 and 7", {}, {"8 1 a", "7 2 b"}, invalid("class entries are not strictly ascending")},
      {"classes without storage keys", {}, {"7 1 a", "8 1 a"}, std::nullopt},
      // Order is checked before the active count, storage keys before classes.
      {"order before count", {key(2, 0, "retired"), key(1, 0, "retired")}, {},
       invalid("storage-key epochs are not strictly ascending")},
      {"storage before classes", {key(1, 0, "retired")}, {"8 1 a", "7 2 b"},
       invalid("class entries are not strictly ascending")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = KeyManifest::decode(manifest(c.storage, c.classes));
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.error);
    } else {
      EXPECT_TRUE(m.has_value()) << m.error().message();
    }
  }
}

TEST(KeyManifest, WriterOutputDecodesToTheSameManifest) {
  // The wrapped key with the bytes 00 ff 10 can travel only as hex, because decoding refuses text
  // that is not UTF-8. The negative timestamp and the key ids with spaces must also come back
  // unchanged.
  const KeyManifest original{
      1,
      id("kek a"),
      {{3, 1, StorageKeyState::Retired, -1, 0, 12, std::string("\x00\xff\x10", 3)},
       {5, 2, StorageKeyState::Active, 1700000000000, 42, 0, std::string(40, '\x5a')}},
      {{1, 1, id("class one")}, {9, 2, id("c9")}},
  };
  const std::string text = velsar::standin::write_key_manifest(original);
  auto decoded = KeyManifest::decode(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, original);
  // validate() also takes a manifest built in memory, without going through text.
  EXPECT_TRUE(KeyManifest::validate(original).has_value());

  // Key ids that end in a carriage return survive the round trip.
  const KeyManifest crs{0, id("kek\r"), {}, {{1, 1, id("c\r")}, {2, 1, id("\r")}}};
  // Decoding drops one CR before a line feed, so "kek\r" followed by a bare line feed would come
  // back as "kek". The writer has to end such lines so that one CR is left over, as "kek\r\r\n"
  // does. Format 0 must survive as well, since the whole manifests are compared.
  auto back = KeyManifest::decode(velsar::standin::write_key_manifest(crs));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, crs);
}

}  // namespace
