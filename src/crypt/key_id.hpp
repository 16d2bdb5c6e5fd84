// KeyId: the identity of a key (a key-encryption key or a protection-class key).
//
// A non-empty text kept exactly as written: no trimming, any characters. The only way to build
// one is KeyId::create, so every KeyId is non-empty. Its printed form is the text unchanged. A
// KeyId names a key; it is not secret. An immutable value, copyable and safe to share between
// threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velsar::crypt {

class KeyError;  // crypt/key_error.hpp; include it to call create.

class KeyId {
 public:
  // The id of `text`, or KeyError::empty_identity() when `text` is empty.
  static std::expected<KeyId, KeyError> create(std::string text);

  const std::string& text() const { return text_; }

  friend bool operator==(const KeyId&, const KeyId&) = default;

 private:
  explicit KeyId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace velsar::crypt
