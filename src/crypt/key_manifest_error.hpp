// KeyManifestError: why a key manifest was refused.
//
// A plain value holding exactly one of the four storage-error cases that decoding and validating
// a key manifest can give, with that case's payload and display text:
//
//   kind                   payload                       text
//   InvalidKeyManifest     detail text                   "invalid key manifest: {detail}"
//   KeyManifestTooNew      found and supported format    "key manifest format {} is newer than
//                                                         supported format {}"
//   UnsupportedAlgorithm   the algorithm field as written "unsupported storage encryption
//                                                         algorithm {:?}"
//   Key                    a KeyError                    "storage key unavailable: {}"
//
// Each kind is the storage error case of the same name with the same payload, so converting to
// the storage error is one case per kind with nothing lost. Copyable and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypt/key_error.hpp"

namespace velsar::crypt {

enum class KeyManifestErrorKind : std::uint8_t {
  InvalidKeyManifest,
  KeyManifestTooNew,
  UnsupportedAlgorithm,
  Key,
};

class KeyManifestError {
 public:
  // InvalidKeyManifest holding a copy of `detail`, e.g. "missing entry count".
  static KeyManifestError invalid(std::string detail) {
    KeyManifestError e(KeyManifestErrorKind::InvalidKeyManifest);
    e.text_ = std::move(detail);
    return e;
  }
  static KeyManifestError too_new(std::uint32_t found, std::uint32_t supported) {
    KeyManifestError e(KeyManifestErrorKind::KeyManifestTooNew);
    e.found_ = found;
    e.supported_ = supported;
    return e;
  }
  static KeyManifestError unsupported_algorithm(std::string algorithm) {
    KeyManifestError e(KeyManifestErrorKind::UnsupportedAlgorithm);
    e.text_ = std::move(algorithm);
    return e;
  }
  static KeyManifestError key(KeyError error) {
    KeyManifestError e(KeyManifestErrorKind::Key);
    e.key_error_ = std::move(error);
    return e;
  }

  KeyManifestErrorKind kind() const { return kind_; }
  // The detail of InvalidKeyManifest or the algorithm of UnsupportedAlgorithm; empty otherwise.
  const std::string& text() const { return text_; }
  // The formats of KeyManifestTooNew; 0 otherwise.
  std::uint32_t found_format() const { return found_; }
  std::uint32_t supported_format() const { return supported_; }
  // The KeyError of Key.
  const std::optional<KeyError>& key_error() const { return key_error_; }

  // The display text of the storage error case, e.g. "invalid key manifest: missing entry
  // count". Never fails.
  std::string message() const;

  friend bool operator==(const KeyManifestError&, const KeyManifestError&) = default;

 private:
  explicit KeyManifestError(KeyManifestErrorKind kind) : kind_(kind) {}

  KeyManifestErrorKind kind_;
  std::string text_;
  std::uint32_t found_ = 0;
  std::uint32_t supported_ = 0;
  std::optional<KeyError> key_error_;
};

}  // namespace velsar::crypt
