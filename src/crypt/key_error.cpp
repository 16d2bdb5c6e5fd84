/*
 * Builds the display text of a KeyError from its kind and the payload its factory stored. The key
 * id's text is fetched once, ahead of the switch, and the cases add epochs, a message or the
 * nested CryptError's text.
 */
#include "crypt/key_error.hpp"

namespace velsar::crypt {

std::string KeyError::message() const {
  // Every kind that carries a key id got one from its factory.
  const std::string key = key_ ? key_->text() : std::string();
  switch (kind_) {
    case KeyErrorKind::EmptyIdentity:
      return "key identity must not be empty";
    case KeyErrorKind::NoMaterial:
      return "key " + key + " has no material for epoch " + std::to_string(epoch_);
    case KeyErrorKind::NoCurrentEpoch:
      return "key " + key + " has no current epoch";
    case KeyErrorKind::NotA256BitKey:
      return "wrapped key did not contain a 256-bit key";
    case KeyErrorKind::UnresolvableSource:
      return "key " + key +
             " names a key source this build cannot resolve; file: and env: are always available";
    case KeyErrorKind::Unreadable:
      return "key " + key + " could not be read: " + text_;
    case KeyErrorKind::WrongKeySize:
      return "key " + key +
             " does not hold 32 bytes of key material (raw or 64 hex characters)";
    case KeyErrorKind::EpochMismatch:
      // epoch_ holds the found epoch here, so epoch_mismatch(2, 3) gives "wrapped key uses epoch
      // 2, expected 3".
      return "wrapped key uses epoch " + std::to_string(epoch_) + ", expected " +
             std::to_string(expected_epoch_);
    case KeyErrorKind::Crypt:
      // The nested text is passed on without a prefix; the test keeps an unset optional from being
      // dereferenced.
      return crypt_ ? crypt_->message() : std::string();
  }
  return "key identity must not be empty";  // unreachable: every kind is handled above
}

}  // namespace velsar::crypt
