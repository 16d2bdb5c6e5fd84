#include "crypt/encrypted_blob.hpp"

#include <gcrypt.h>

#include <string.h>  // explicit_bzero

#include "crypt/gcrypt_init.hpp"

namespace velsar::crypt {

namespace {

std::uint64_t read_be(std::string_view bytes, std::size_t offset, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return v;
}

// Closes the cipher handle on every path; libgcrypt wipes the handle's key schedule on close.
struct CipherHandle {
  gcry_cipher_hd_t hd = nullptr;
  ~CipherHandle() {
    if (hd) gcry_cipher_close(hd);
  }
};

}  // namespace

std::expected<BlobHeader, CryptError> parse_blob_header(std::string_view bytes) noexcept {
  if (bytes.size() < kBlobAadSize || bytes.substr(0, kBlobMagic.size()) != kBlobMagic) {
    return std::unexpected(CryptError::invalid_blob_header());
  }
  const auto algorithm = static_cast<std::uint8_t>(bytes[kBlobAlgorithmOffset]);
  if (algorithm != kBlobAlgorithmAes256GcmSiv) {
    return std::unexpected(CryptError::unsupported_algorithm(algorithm));
  }
  BlobHeader header;
  header.epoch = static_cast<std::uint32_t>(read_be(bytes, kBlobEpochOffset, 4));
  header.plaintext_length = read_be(bytes, kBlobLengthOffset, 8);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(header.plaintext_length, std::uint64_t{kBlobOverhead}, &total) ||
      total != bytes.size()) {
    return std::unexpected(CryptError::length_mismatch());
  }
  return header;
}

std::expected<std::string, CryptError> decrypt_blob(const SecretKey& key, std::string_view bytes) {
  auto header = parse_blob_header(bytes);
  if (!header) return std::unexpected(header.error());
  // The header check made the length agree with the input, so it fits in memory already.
  const auto length = static_cast<std::size_t>(header->plaintext_length);
  const char* ciphertext = bytes.data() + kBlobHeaderSize;
  const char* tag = ciphertext + length;

  detail::ensure_gcrypt();
  // A failure of libgcrypt itself (such as the cipher being unavailable) cannot produce a verified
  // plaintext either, so it reports as AuthenticationFailed: the only outcomes are a plaintext
  // whose tag verified or an error.
  const auto failed = std::unexpected(CryptError::authentication_failed());
  CipherHandle cipher;
  if (gcry_cipher_open(&cipher.hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
    return failed;
  }
  const auto key_bytes = key.bytes();
  if (gcry_cipher_setkey(cipher.hd, key_bytes.data(), key_bytes.size()) != 0 ||
      gcry_cipher_setiv(cipher.hd, bytes.data() + kBlobNonceOffset, kBlobNonceSize) != 0 ||
      gcry_cipher_authenticate(cipher.hd, bytes.data(), kBlobAadSize) != 0 ||
      gcry_cipher_set_decryption_tag(cipher.hd, tag, kBlobTagSize) != 0) {
    return failed;
  }
  std::string plain;
  bool ok = true;
  // The plaintext is written straight into the string, without zero-filling it first. The size
  // handed to the callback is not used: libstdc++ 12 passes the grown capacity there, not the
  // requested size, so the callback writes and keeps exactly `length` bytes itself.
  plain.resize_and_overwrite(length, [&](char* out, std::size_t) {
    ok = gcry_cipher_decrypt(cipher.hd, out, length, ciphertext, length) == 0;
    if (!ok) explicit_bzero(out, length);  // never let unverified plaintext linger
    return length;
  });
  if (!ok) return failed;
  return plain;
}

}  // namespace velsar::crypt
