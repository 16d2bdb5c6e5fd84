// The AES-256-GCM-SIV primitive that encrypted blobs rely on, checked against the AES-256 test
// vectors of RFC 8452 (appendix C.2, and the counter-wrap vectors of C.3), in both directions,
// and the blob reader checked against blobs written by an independent GCM-SIV implementation.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include <string>
#include <vector>

#include "crypt/encrypted_blob.hpp"
#include "crypt/gcrypt_init.hpp"
#include "crypt/secret_key.hpp"
#include "hex.hpp"

namespace {

using velsar::crypt::test::tohex;
using velsar::crypt::test::unhex;

// All fields are hex text, two digits per byte. The ciphertext is as long as the plaintext, so the
// tag starts at the plaintext's length: 8 plaintext bytes give a 24-byte result, 48 digits.
struct Vector {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* result;  // ciphertext followed by the 16-byte tag
};

// The mode takes a 32-byte key and a 12-byte nonce, hence 64 and 24 digits.
constexpr const char* kKey1 = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kNonce3 = "030000000000000000000000";
constexpr const char* kZero32 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kZero12 = "000000000000000000000000";

// Rows may share a key and nonce because each use opens a fresh cipher handle. In the last two
// rows the tag begins with ffffffff. The 32-bit block counter starts from those four bytes, so it
// wraps to zero after the first block, and both plaintexts are longer than 16 bytes so that a
// second block is reached.
const std::vector<Vector> kVectors = {
    {kKey1, kNonce3, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {kKey1, kNonce3, "0100000000000000", "", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {kKey1, kNonce3, "010000000000000000000000", "",
     "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {kKey1, kNonce3, "01000000000000000000000000000000", "",
     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {kKey1, kNonce3, "0100000000000000000000000000000002000000000000000000000000000000", "",
     "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027fe819e63abcd020b006a976397632"
     "eb5d"},
    {kKey1, kNonce3, "0200000000000000", "01", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {kKey1, kNonce3, "020000000000000000000000", "01",
     "163d6f9cc1b346cd453a2e4cc1a4a19ae800941ccdc57cc8413c277f"},
    {kKey1, kNonce3, "02000000000000000000000000000000", "01",
     "c91545823cc24f17dbb0e9e807d5ec17b292d28ff61189e8e49f3875ef91aff7"},
    {kKey1, kNonce3, "02000000", "010000000000000000000000",
     "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {kKey1, kNonce3, "0300000000000000000000000000000004000000",
     "010000000000000000000000000000000200",
     "43dd0163cdb48f9fe3212bf61b201976067f342bb879ad976d8242acc188ab59cabfe307"},
    {kKey1, kNonce3, "030000000000000000000000000000000400",
     "0100000000000000000000000000000002000000",
     "462401724b5ce6588d5a54aae5375513a075cfcdf5042112aa29685c912fc2056543"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200",
     "e0eaf5284d884a0e77d31646", "", "", "169fbb2fbf389a995f6390af22228a62"},
    {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269",
     "e4b47801afc0577e34699b9e", "671fdd", "4fbdc66f14", "0eaccb93da9bb81333aee0c785b240d319719d"},
    {"6545fc880c94a95198874296d5cc1fd161320b6920ce07787f86743b275d1ab3",
     "2f6d1f0434d8848c1177441f", "195495860f04", "6787f3ea22c127aaf195",
     "a254dad4f3f96b62b84dc40c84636a5ec12020ec8c2c"},
    // Counter wrap-around.
    {kZero32, kZero12, "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108", "",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000"
     "000"},
    {kZero32, kZero12, "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000", "",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
};

// Owns one libgcrypt handle, prepared up to the point where data can be processed, for a single
// message in one direction. Do not copy it, since each copy would close the same handle.
struct Cipher {
  gcry_cipher_hd_t hd = nullptr;
  Cipher(const std::string& key, const std::string& nonce, const std::string& aad) {
    // libgcrypt has to be initialised before its first cipher call. This runs for each handle, so
    // it must tolerate being repeated.
    velsar::crypt::detail::ensure_gcrypt();
    EXPECT_EQ(gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0), 0u);
    // The order matters: the mode derives its per-message keys from key and nonce together, so the
    // key comes before the nonce, and the additional data must be in before any text is processed.
    // EXPECT is used because ASSERT cannot return from a constructor.
    EXPECT_EQ(gcry_cipher_setkey(hd, key.data(), key.size()), 0u);
    EXPECT_EQ(gcry_cipher_setiv(hd, nonce.data(), nonce.size()), 0u);
    EXPECT_EQ(gcry_cipher_authenticate(hd, aad.data(), aad.size()), 0u);
  }
  ~Cipher() { gcry_cipher_close(hd); }
};

TEST(GcmSivVectors, EncryptionGivesTheRfcResult) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.result);
    const std::string plain = unhex(v.plaintext);
    Cipher c(unhex(v.key), unhex(v.nonce), unhex(v.aad));
    std::string out(plain.size() + 16, '\0');
    // The output size passed is the plaintext length, not the whole buffer, which leaves the last
    // 16 bytes for the tag. The tag can be read only after this call, as it depends on the whole
    // plaintext.
    ASSERT_EQ(gcry_cipher_encrypt(c.hd, out.data(), plain.size(), plain.data(), plain.size()), 0u);
    ASSERT_EQ(gcry_cipher_gettag(c.hd, out.data() + plain.size(), 16), 0u);
    // The vectors are in lower case, so tohex has to produce lower-case digits for this text
    // comparison to hold.
    EXPECT_EQ(tohex(out), v.result);
  }
}

TEST(GcmSivVectors, DecryptionRecoversThePlaintextAndRejectsAChangedTag) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.result);
    const std::string sealed = unhex(v.result);
    // Everything before the final 16 bytes is ciphertext; the first vector is only a tag, so n is
    // 0 there.
    const std::size_t n = sealed.size() - 16;
    for (bool tamper : {false, true}) {
      std::string tag = sealed.substr(n);
      // Flips the lowest bit of the last tag byte: in the first vector 0f becomes 0e.
      if (tamper) tag[15] ^= 0x01;
      Cipher c(unhex(v.key), unhex(v.nonce), unhex(v.aad));
      // The tag must be set before decrypting, because this mode takes its starting counter from
      // it. A changed tag therefore also gives wrong plaintext, and the decrypt call itself
      // reports the mismatch.
      ASSERT_EQ(gcry_cipher_set_decryption_tag(c.hd, tag.data(), tag.size()), 0u);
      std::string out(n, '\0');
      const gcry_error_t err = gcry_cipher_decrypt(c.hd, out.data(), n, sealed.data(), n);
      if (tamper) {
        // gcry_err_code strips the part of the error value that names its source, leaving a code
        // that can be compared with the constant.
        EXPECT_EQ(gcry_err_code(err), GPG_ERR_CHECKSUM);
      } else {
        EXPECT_EQ(err, 0u);
        EXPECT_EQ(tohex(out), v.plaintext);
      }
    }
  }
}

// Blobs written by another implementation of AES-256-GCM-SIV (Python's `cryptography`) under the
// key 07 08 09 ... 26 and the nonce a0 a1 ... ab.
TEST(GcmSivVectors, DecryptBlobReadsBlobsOfAnotherImplementation) {
  const auto key = velsar::crypt::test::unhex_array<32>(
      "0708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526");
  const velsar::crypt::SecretKey secret(key);
  // Each blob is a 21-byte header, a 12-byte nonce, the ciphertext and a 16-byte tag. The first
  // names epoch 3 and length 11, which makes 60 bytes in all; the second names epoch 1 and length
  // 0, the minimum of 49 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"56454c53415242310100000003000000000000000ba0a1a2a3a4a5a6a7a8a9aaab0536167bfb5f5fb24ee659"
       "1b79b6d930ead1c0ed66dfcc099ff15d",
       "velsar blob"},
      {"56454c534152423101000000010000000000000000a0a1a2a3a4a5a6a7a8a9aaabb99f0a960bad70b01197c3"
       "9bafb18288",
       ""},
  };
  for (const auto& [blob, plain] : cases) {
    // Success here means the header layout, the authenticated bytes and the nonce position all
    // agree with an outside writer, which a round trip through the project's own writer could not
    // show.
    auto out = velsar::crypt::decrypt_blob(secret, unhex(blob));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, plain);
  }
}

}  // namespace
