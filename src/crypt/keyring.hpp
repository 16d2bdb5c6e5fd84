// Keyring: the interface of a key source, which unwraps the storage keys of an encrypted
// database.
//
// The system contains no key source and installs none; it only calls one that its user supplies.
// A keyring is held by shared reference and must be usable from any thread, with several calls
// running at once.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "crypt/key_error.hpp"
#include "crypt/key_id.hpp"
#include "crypt/secret_key.hpp"

namespace velsar::crypt {

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The plain storage key wrapped in `wrapped_key` under epoch `kek_epoch` of the key-encryption
  // key `kek_id`, or the KeyError that says why it cannot be had (kinds NoMaterial to Crypt).
  // Lazy like every awaitable: nothing happens until it is awaited. The arguments are taken by
  // value, so the awaitable owns everything it reads.
  virtual asio::awaitable<std::expected<SecretKey, KeyError>> unwrap_key(
      KeyId kek_id, std::uint32_t kek_epoch, std::string wrapped_key) = 0;
};

}  // namespace velsar::crypt
