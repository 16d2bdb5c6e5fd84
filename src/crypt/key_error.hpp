// KeyError: the error of finding, reading or unwrapping a key.
//
// A plain value: one of nine kinds with its payload (a key id, epochs, a message text, or a
// CryptError). Its display text is fixed per kind; a key id prints as its text. Copyable and safe
// to share between threads.
//
// This system itself produces only EmptyIdentity (KeyId::create); the other kinds are the
// vocabulary in which a key source (Keyring) reports its failures. No payload is key material, and
// a key source must not put key material into the message of Unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypt/crypt_error.hpp"
#include "crypt/key_id.hpp"

namespace velsar::crypt {

enum class KeyErrorKind : std::uint8_t {
  EmptyIdentity = 0,
  NoMaterial = 1,
  NoCurrentEpoch = 2,
  NotA256BitKey = 3,
  UnresolvableSource = 4,
  Unreadable = 5,
  WrongKeySize = 6,
  EpochMismatch = 7,
  Crypt = 8,
};

class KeyError {
 public:
  static KeyError empty_identity() { return KeyError(KeyErrorKind::EmptyIdentity); }
  static KeyError no_material(KeyId key, std::uint32_t epoch) {
    KeyError e(KeyErrorKind::NoMaterial, std::move(key));
    e.epoch_ = epoch;
    return e;
  }
  static KeyError no_current_epoch(KeyId key) {
    return KeyError(KeyErrorKind::NoCurrentEpoch, std::move(key));
  }
  static KeyError not_a_256_bit_key() { return KeyError(KeyErrorKind::NotA256BitKey); }
  static KeyError unresolvable_source(KeyId key) {
    return KeyError(KeyErrorKind::UnresolvableSource, std::move(key));
  }
  static KeyError unreadable(KeyId key, std::string message) {
    KeyError e(KeyErrorKind::Unreadable, std::move(key));
    e.text_ = std::move(message);
    return e;
  }
  static KeyError wrong_key_size(KeyId key) {
    return KeyError(KeyErrorKind::WrongKeySize, std::move(key));
  }
  // `found`: the epoch the wrapped key says it uses; `expected`: the epoch that was asked for.
  static KeyError epoch_mismatch(std::uint32_t found, std::uint32_t expected) {
    KeyError e(KeyErrorKind::EpochMismatch);
    e.epoch_ = found;
    e.expected_epoch_ = expected;
    return e;
  }
  static KeyError crypt(CryptError error) {
    KeyError e(KeyErrorKind::Crypt);
    e.crypt_ = error;
    return e;
  }

  KeyErrorKind kind() const { return kind_; }
  // The key id of NoMaterial, NoCurrentEpoch, UnresolvableSource, Unreadable and WrongKeySize.
  const std::optional<KeyId>& key() const { return key_; }
  // The epoch of NoMaterial, the found epoch of EpochMismatch; 0 otherwise.
  std::uint32_t epoch() const { return epoch_; }
  // The expected epoch of EpochMismatch; 0 otherwise.
  std::uint32_t expected_epoch() const { return expected_epoch_; }
  // The message of Unreadable; empty otherwise.
  const std::string& text() const { return text_; }
  // The CryptError of Crypt.
  const std::optional<CryptError>& crypt_error() const { return crypt_; }

  // The display text, e.g. "key kek-a has no material for epoch 3". Never fails.
  std::string message() const;

  friend bool operator==(const KeyError&, const KeyError&) = default;

 private:
  explicit KeyError(KeyErrorKind kind) : kind_(kind) {}
  KeyError(KeyErrorKind kind, KeyId key) : kind_(kind), key_(std::move(key)) {}

  KeyErrorKind kind_;
  std::optional<KeyId> key_;
  std::uint32_t epoch_ = 0;
  std::uint32_t expected_epoch_ = 0;
  std::string text_;
  std::optional<CryptError> crypt_;
};

}  // namespace velsar::crypt
