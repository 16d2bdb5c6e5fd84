/*
 * Checks the text before the private, unchecked constructor turns it into a key id.
 */
#include "crypt/key_id.hpp"

#include "crypt/key_error.hpp"

namespace velsar::crypt {

std::expected<KeyId, KeyError> KeyId::create(std::string text) {
  if (text.empty()) return std::unexpected(KeyError::empty_identity());
  return KeyId(std::move(text));
}

}  // namespace velsar::crypt
