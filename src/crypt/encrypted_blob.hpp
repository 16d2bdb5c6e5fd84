// The encrypted blob format and its reader.
//
// An encrypted blob is a 33-byte header, then the AES-256-GCM-SIV ciphertext of the plain blob
// under the storage key of the header's epoch, then the 16-byte tag. Integers are big-endian:
//
//   offset  size  field
//        0     8  magic "VELSARB1"
//        8     1  algorithm, 1 = AES-256-GCM-SIV (the only one)
//        9     4  storage-key epoch
//       13     8  plaintext length L
//       21    12  nonce
//       33     L  ciphertext
//   33 + L    16  tag
//
// The whole blob is exactly L + 49 bytes. Bytes 0 to 20 (everything before the nonce) are the
// additional authenticated data, so a changed epoch or length fails authentication too.
//
// This system only reads the format. Every function here is pure and thread-safe; inputs are
// untrusted, and nothing is allocated before the length in the header agrees with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypt/crypt_error.hpp"
#include "crypt/secret_key.hpp"

namespace velsar::crypt {

inline constexpr std::string_view kBlobMagic = "VELSARB1";
inline constexpr std::uint8_t kBlobAlgorithmAes256GcmSiv = 1;
inline constexpr std::size_t kBlobAlgorithmOffset = 8;
inline constexpr std::size_t kBlobEpochOffset = 9;
inline constexpr std::size_t kBlobLengthOffset = 13;
// Bytes 0 to 20: magic, algorithm, epoch and plaintext length.
inline constexpr std::size_t kBlobAadSize = 21;
inline constexpr std::size_t kBlobNonceOffset = kBlobAadSize;
inline constexpr std::size_t kBlobNonceSize = 12;
inline constexpr std::size_t kBlobHeaderSize = kBlobNonceOffset + kBlobNonceSize;  // 33
inline constexpr std::size_t kBlobTagSize = 16;
inline constexpr std::size_t kBlobOverhead = kBlobHeaderSize + kBlobTagSize;  // 49

struct BlobHeader {
  std::uint32_t epoch = 0;
  std::uint64_t plaintext_length = 0;

  friend bool operator==(const BlobHeader&, const BlobHeader&) = default;
};

// The epoch and plaintext length of an encrypted blob, after these checks in order: fewer than
// 21 bytes or another magic: InvalidBlobHeader; an algorithm byte other than 1:
// UnsupportedAlgorithm with that byte; a length L for which L + 49 overflows or differs from the
// size of `bytes`: LengthMismatch. The ciphertext is not looked at.
std::expected<BlobHeader, CryptError> parse_blob_header(std::string_view bytes) noexcept;

// The plain blob of `bytes` under `key`: the header checks of parse_blob_header with the same
// errors, then AES-256-GCM-SIV decryption of bytes 33 to the end (ciphertext and tag) with the
// nonce of bytes 21 to 32 and bytes 0 to 20 as additional data. A tag that does not verify gives
// AuthenticationFailed, and no byte of the unverified plaintext is returned.
// REQUIRES: `key` has not been moved from.
std::expected<std::string, CryptError> decrypt_blob(const SecretKey& key, std::string_view bytes);

}  // namespace velsar::crypt
