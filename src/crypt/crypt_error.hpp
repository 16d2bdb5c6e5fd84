// CryptError: the error of reading an encrypted blob.
//
// A plain value: one of nine kinds, and for UnsupportedAlgorithm the algorithm byte that was
// found. Its display text is fixed per kind. Copyable and safe to share between threads.
//
// Only the header check (InvalidBlobHeader, UnsupportedAlgorithm, LengthMismatch) and the
// decryption (AuthenticationFailed) produce errors in this system; the other kinds belong to the
// type so that key sources and a later writer speak the same vocabulary.
#pragma once

#include <cstdint>
#include <string>

namespace velsar::crypt {

enum class CryptErrorKind : std::uint8_t {
  KeySize = 0,
  Randomness = 1,
  InvalidBlobHeader = 2,
  InvalidLogRecordHeader = 3,
  UnsupportedAlgorithm = 4,
  LengthMismatch = 5,
  EncryptionFailed = 6,
  AuthenticationFailed = 7,
  PlaintextTooLarge = 8,
};

class CryptError {
 public:
  static CryptError key_size() { return CryptError(CryptErrorKind::KeySize); }
  static CryptError randomness() { return CryptError(CryptErrorKind::Randomness); }
  static CryptError invalid_blob_header() { return CryptError(CryptErrorKind::InvalidBlobHeader); }
  static CryptError invalid_log_record_header() {
    return CryptError(CryptErrorKind::InvalidLogRecordHeader);
  }
  static CryptError unsupported_algorithm(std::uint8_t algorithm) {
    CryptError e(CryptErrorKind::UnsupportedAlgorithm);
    e.algorithm_ = algorithm;
    return e;
  }
  static CryptError length_mismatch() { return CryptError(CryptErrorKind::LengthMismatch); }
  static CryptError encryption_failed() { return CryptError(CryptErrorKind::EncryptionFailed); }
  static CryptError authentication_failed() {
    return CryptError(CryptErrorKind::AuthenticationFailed);
  }
  static CryptError plaintext_too_large() {
    return CryptError(CryptErrorKind::PlaintextTooLarge);
  }

  CryptErrorKind kind() const { return kind_; }
  // The algorithm byte of UnsupportedAlgorithm; 0 for the other kinds.
  std::uint8_t algorithm() const { return algorithm_; }

  // The display text, e.g. "unsupported encrypted blob algorithm 2". Never fails.
  std::string message() const;

  friend bool operator==(const CryptError&, const CryptError&) = default;

 private:
  explicit CryptError(CryptErrorKind kind) : kind_(kind) {}

  CryptErrorKind kind_;
  std::uint8_t algorithm_ = 0;
};

}  // namespace velsar::crypt
