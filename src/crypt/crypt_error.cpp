/*
 * Turns a CryptError into display text by switching on its kind. Each text is a constant except
 * that of UnsupportedAlgorithm, which appends the stored algorithm byte.
 */
#include "crypt/crypt_error.hpp"

namespace velsar::crypt {

std::string CryptError::message() const {
  switch (kind_) {
    case CryptErrorKind::KeySize:
      return "secret key must be exactly 32 bytes";
    case CryptErrorKind::Randomness:
      return "cryptographic randomness is unavailable";
    case CryptErrorKind::InvalidBlobHeader:
      return "invalid encrypted blob header";
    case CryptErrorKind::InvalidLogRecordHeader:
      return "invalid encrypted log record header";
    case CryptErrorKind::UnsupportedAlgorithm:
      // std::to_string receives the byte promoted to int, so algorithm 2 prints as the digit 2,
      // not as the character with code 2.
      return "unsupported encrypted blob algorithm " + std::to_string(algorithm_);
    case CryptErrorKind::LengthMismatch:
      return "encrypted blob length does not match its header";
    case CryptErrorKind::EncryptionFailed:
      return "encryption failed";
    case CryptErrorKind::AuthenticationFailed:
      return "authentication failed";
    case CryptErrorKind::PlaintextTooLarge:
      return "plaintext is too large to encrypt";
  }
  return "invalid encrypted blob header";  // unreachable: every kind is handled above
}

}  // namespace velsar::crypt
