// StandInKeyring: a key source for tests of encrypted databases. The system ships no key source;
// tests that open an encrypted database hand it this one.
//
// It holds key-encryption keys by (key id, epoch) and wraps storage keys under them with AES key
// wrap (RFC 3394, AES-256), so a fixture writer can put real wrapped keys into a key manifest and
// the connection can unwrap them again. Failures use the key-source vocabulary of KeyError:
// NoMaterial for an unknown key or epoch, NotA256BitKey for wrapped bytes that do not unwrap to
// 32 bytes under that key.
//
// Thread safety: add every key before the keyring is shared; after that it is only read, and
// unwrap_key may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "crypt/keyring.hpp"
#include "crypt/secret_key.hpp"

namespace velsar::standin {

class StandInKeyring final : public crypt::Keyring {
 public:
  // Makes `material` the key-encryption key `kek` at `epoch`, replacing an earlier one.
  void add_kek(const crypt::KeyId& kek, std::uint32_t epoch, const crypt::SecretKey& material);

  // The 40-byte RFC 3394 wrap of `key` under the key-encryption key `kek` at `epoch`.
  // REQUIRES: that key-encryption key was added.
  std::string wrap(const crypt::KeyId& kek, std::uint32_t epoch, const crypt::SecretKey& key) const;

  asio::awaitable<std::expected<crypt::SecretKey, crypt::KeyError>> unwrap_key(
      crypt::KeyId kek_id, std::uint32_t kek_epoch, std::string wrapped_key) override;

 private:
  std::map<std::pair<std::string, std::uint32_t>, crypt::SecretKey> keks_;
};

}  // namespace velsar::standin
