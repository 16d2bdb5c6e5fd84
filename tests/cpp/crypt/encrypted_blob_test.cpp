// Reading encrypted blobs: the header checks in their order, decryption of blobs of several
// sizes, and every kind of tampering.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crypt/encrypted_blob.hpp"
#include "testing/encrypted_blob_writer.hpp"

namespace {

using velsar::crypt::BlobHeader;
using velsar::crypt::CryptError;
using velsar::crypt::decrypt_blob;
using velsar::crypt::parse_blob_header;
using velsar::standin::BlobNonce;
using velsar::standin::encrypt_blob;
using velsar::standin::test_key;

// The 21 authenticated header bytes: magic, algorithm, epoch, length.
std::string header(std::uint8_t algorithm, std::uint32_t epoch, std::uint64_t length,
                   std::string magic = "VELSARB1") {
  std::string out = magic;
  out.push_back(static_cast<char>(algorithm));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(epoch >> (8 * i)));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
  return out;
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const BlobNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(ParseBlobHeader, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::expected<BlobHeader, CryptError> result;
  };
  const std::string pad(28, 'x');  // nonce and tag of an empty blob
  const std::vector<Case> cases = {
      {"empty", "", std::unexpected(CryptError::invalid_blob_header())},
      {"20 bytes with the magic", header(1, 0, 0).substr(0, 20),
       std::unexpected(CryptError::invalid_blob_header())},
      {"other magic", header(1, 0, 0, "VELSARB2") + pad,
       std::unexpected(CryptError::invalid_blob_header())},
      {"lower-case magic", header(1, 0, 0, "velsarb1") + pad,
       std::unexpected(CryptError::invalid_blob_header())},
      // The magic is checked before the algorithm, the algorithm before the length.
      {"bad magic and algorithm", header(2, 0, 0, "XELSARB1"),
       std::unexpected(CryptError::invalid_blob_header())},
      {"algorithm 0", header(0, 0, 0) + pad, std::unexpected(CryptError::unsupported_algorithm(0))},
      {"algorithm 2 and a bad length", header(2, 0, 99),
       std::unexpected(CryptError::unsupported_algorithm(2))},
      {"21 bytes, L = 0", header(1, 0, 0), std::unexpected(CryptError::length_mismatch())},
      {"48 bytes, L = 0", header(1, 0, 0) + pad.substr(1),
       std::unexpected(CryptError::length_mismatch())},
      {"50 bytes, L = 0", header(1, 0, 0) + pad + "x",
       std::unexpected(CryptError::length_mismatch())},
      {"L + 49 overflows", header(1, 0, kMaxU64) + pad,
       std::unexpected(CryptError::length_mismatch())},
      {"L + 49 is exactly 2^64", header(1, 0, kMaxU64 - 48) + pad,
       std::unexpected(CryptError::length_mismatch())},
      {"L + 49 wraps to the size", header(1, 0, kMaxU64 - 48 + 49),
       std::unexpected(CryptError::length_mismatch())},
      {"49 bytes, L = 0", header(1, 7, 0) + pad, BlobHeader{7, 0}},
      {"largest epoch", header(1, 0xFFFFFFFF, 3) + pad + "abc", BlobHeader{0xFFFFFFFF, 3}},
      {"epoch and length are big-endian", header(1, 0x01020304, 2) + pad + "ab",
       BlobHeader{0x01020304, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_blob_header(c.bytes), c.result);
    // decrypt_blob makes the same checks first, with the same errors.
    if (!c.result) {
      EXPECT_EQ(decrypt_blob(test_key(0), c.bytes), std::unexpected(c.result.error()));
    }
  }
}

TEST(DecryptBlob, RecoversPlainBlobsOfEverySize) {
  const auto key = test_key(40);
  for (std::size_t size : {0, 1, 15, 16, 17, 255, 4096, 65536 + 3}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    const std::string blob = encrypt_blob(key, 9, plain);
    ASSERT_EQ(blob.size(), size + 49);
    EXPECT_EQ(parse_blob_header(blob), (BlobHeader{9, size}));
    auto out = decrypt_blob(key, blob);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, plain);
  }
}

TEST(DecryptBlob, AnotherKeyFailsAuthentication) {
  const std::string blob = encrypt_blob(test_key(1), 1, kNonce, "secret segment");
  EXPECT_EQ(decrypt_blob(test_key(2), blob),
            std::unexpected(CryptError::authentication_failed()));
  EXPECT_EQ(decrypt_blob(test_key(2), blob).error().message(), "authentication failed");
}

// Every single-byte change is caught. What catches it depends on the field: the header check for
// the magic, the algorithm and the length; authentication for the epoch (the caller picks the key
// by the epoch, so here the same key stays), the nonce, the ciphertext and the tag.
TEST(DecryptBlob, EveryChangedByteIsCaught) {
  const auto key = test_key(3);
  const std::string plain = "the plain bytes of one segment";
  const std::string blob = encrypt_blob(key, 5, kNonce, plain);
  for (std::size_t pos = 0; pos < blob.size(); ++pos) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = blob;
      changed[pos] = static_cast<char>(changed[pos] ^ flip);
      SCOPED_TRACE(testing::Message() << "byte " << pos << " ^ " << int(flip));
      auto out = decrypt_blob(key, changed);
      ASSERT_FALSE(out.has_value());
      CryptError expected = CryptError::authentication_failed();
      if (pos < 8) {
        expected = CryptError::invalid_blob_header();
      } else if (pos == 8) {
        expected = CryptError::unsupported_algorithm(static_cast<std::uint8_t>(1 ^ flip));
      } else if (pos >= 13 && pos < 21) {
        expected = CryptError::length_mismatch();
      }
      EXPECT_EQ(out.error(), expected);
      if (pos >= 9 && pos < 13) {
        EXPECT_NE(parse_blob_header(changed)->epoch, 5u);  // the header names another epoch
      }
    }
  }
}

TEST(DecryptBlob, TamperingThatKeepsTheLengthConsistentStillFails) {
  const auto key = test_key(4);
  const std::string blob = encrypt_blob(key, 1, kNonce, "abcdef");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A blob cut short by one byte and given a matching length field.
  std::string shorter = blob.substr(0, blob.size() - 1);
  shorter[20] = static_cast<char>(shorter[20] - 1);
  // A swapped tag from another blob of the same key.
  std::string other = encrypt_blob(key, 1, kNonce, "abcdeg");
  std::string swapped_tag = blob.substr(0, blob.size() - 16) + other.substr(other.size() - 16);
  // A blob of the same size under the same key and nonce but another epoch.
  std::string epoch_swap = encrypt_blob(key, 2, kNonce, "abcdef");
  epoch_swap.replace(0, 21, blob.substr(0, 21));
  const std::vector<Case> cases = {
      {"one byte shorter, length adjusted", shorter},
      {"tag of another blob", swapped_tag},
      {"body of another epoch", epoch_swap},
      {"all-zero tag", blob.substr(0, blob.size() - 16) + std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt_blob(key, c.bytes), std::unexpected(CryptError::authentication_failed()));
  }
}

}  // namespace
