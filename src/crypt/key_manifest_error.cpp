/*
 * Renders a KeyManifestError as text, with text_ serving as the detail of one kind and the
 * algorithm of another.
 */
#include "crypt/key_manifest_error.hpp"

#include "core/format.hpp"

namespace velsar::crypt {

std::string KeyManifestError::message() const {
  switch (kind_) {
    case KeyManifestErrorKind::InvalidKeyManifest:
      return "invalid key manifest: " + text_;
    case KeyManifestErrorKind::KeyManifestTooNew:
      return "key manifest format " + std::to_string(found_) + " is newer than supported format " +
             std::to_string(supported_);
    case KeyManifestErrorKind::UnsupportedAlgorithm:
      return "unsupported storage encryption algorithm " + core::quoted(text_);
    case KeyManifestErrorKind::Key:
      // The nested message follows the prefix, so a KeyError from empty_identity() gives "storage
      // key unavailable: key identity must not be empty".
      return "storage key unavailable: " + (key_error_ ? key_error_->message() : std::string());
  }
  return "invalid key manifest: " + text_;  // unreachable: every kind is handled above
}

}  // namespace velsar::crypt
