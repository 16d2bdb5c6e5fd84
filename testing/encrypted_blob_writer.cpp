/*
 * Builds an encrypted blob in a single string: the header fields are appended, then the string is
 * grown and libgcrypt writes ciphertext and tag straight into the new space. The overload without
 * a nonce draws one and calls the other. A libgcrypt error that reaches check() aborts the
 * process.
 */
#include "testing/encrypted_blob_writer.hpp"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>

#include "crypt/gcrypt_init.hpp"

namespace velsar::standin {

namespace {

// Most significant byte first: put_be(out, 258, 4) appends 0, 0, 1, 2.
void put_be(std::string& out, std::uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A fixture that cannot be written is a broken test set-up, not a case to handle.
void check(gcry_error_t err) {
  if (err != 0) std::abort();
}

}  // namespace

std::string encrypt_blob(const crypt::SecretKey& key, std::uint32_t epoch, const BlobNonce& nonce,
                         std::string_view plain) {
  crypt::detail::ensure_gcrypt();
  std::string out;
  out.reserve(plain.size() + crypt::kBlobOverhead);
  out.append(crypt::kBlobMagic);
  out.push_back(static_cast<char>(crypt::kBlobAlgorithmAes256GcmSiv));
  put_be(out, epoch, 4);
  put_be(out, plain.size(), 8);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The ciphertext starts where the header ends. The resize comes before any pointer into the
  // string is taken, since it may move the buffer.
  const std::size_t body = out.size();
  out.resize(body + plain.size() + crypt::kBlobTagSize);

  gcry_cipher_hd_t hd = nullptr;
  check(gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0));
  const auto k = key.bytes();
  check(gcry_cipher_setkey(hd, k.data(), k.size()));
  check(gcry_cipher_setiv(hd, nonce.data(), nonce.size()));
  // Must come after the nonce is set and before encryption. It ties the header fields to the tag,
  // so a changed epoch or length no longer authenticates.
  check(gcry_cipher_authenticate(hd, out.data(), crypt::kBlobAadSize));
  check(gcry_cipher_encrypt(hd, out.data() + body, plain.size(), plain.data(), plain.size()));
  check(gcry_cipher_gettag(hd, out.data() + body + plain.size(), crypt::kBlobTagSize));
  gcry_cipher_close(hd);
  return out;
}

std::string encrypt_blob(const crypt::SecretKey& key, std::uint32_t epoch, std::string_view plain) {
  crypt::detail::ensure_gcrypt();
  BlobNonce nonce;
  gcry_create_nonce(nonce.data(), nonce.size());
  return encrypt_blob(key, epoch, nonce, plain);
}

crypt::SecretKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, crypt::kSecretKeySize> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return crypt::SecretKey(bytes);
}

}  // namespace velsar::standin
