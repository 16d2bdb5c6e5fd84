/*
 * Wraps and unwraps 256-bit storage keys with AES key wrap through libgcrypt, under key-encryption
 * keys held in a map. Wrapping and unwrapping look up the same pair of key id text and epoch, and
 * each call opens a cipher handle of its own, so concurrent calls share only the map they read.
 * Unwrapping reports a missing key or bad wrapped bytes as an error, while a failing encryption or
 * cipher set-up aborts the process.
 */
#include "testing/stand_in_keyring.hpp"

#include <gcrypt.h>

#include <cstdlib>
#include <optional>
#include <string.h>  // explicit_bzero

#include "crypt/gcrypt_init.hpp"

namespace velsar::standin {

namespace {

// Key wrap adds one 8-byte integrity block: 32 + 8 = 40 bytes.
constexpr std::size_t kWrappedSize = crypt::kSecretKeySize + 8;

// An AES-256 key-wrap cipher keyed with `kek`; closed (and wiped by libgcrypt) when it goes.
struct WrapCipher {
  gcry_cipher_hd_t hd = nullptr;
  explicit WrapCipher(const crypt::SecretKey& kek) {
    crypt::detail::ensure_gcrypt();
    if (gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_AESWRAP, 0) != 0 ||
        gcry_cipher_setkey(hd, kek.bytes().data(), kek.bytes().size()) != 0) {
      std::abort();  // a broken test set-up, not a case to handle
    }
  }
  ~WrapCipher() { gcry_cipher_close(hd); }
};

}  // namespace

void StandInKeyring::add_kek(const crypt::KeyId& kek, std::uint32_t epoch,
                             const crypt::SecretKey& material) {
  keks_.insert_or_assign({kek.text(), epoch}, crypt::SecretKey(material.bytes()));
}

std::string StandInKeyring::wrap(const crypt::KeyId& kek, std::uint32_t epoch,
                                 const crypt::SecretKey& key) const {
  // at() throws std::out_of_range for a pair that was never added.
  WrapCipher cipher(keks_.at({kek.text(), epoch}));
  std::string out(kWrappedSize, '\0');
  if (gcry_cipher_encrypt(cipher.hd, out.data(), out.size(), key.bytes().data(),
                          key.bytes().size()) != 0) {
    std::abort();
  }
  return out;
}

asio::awaitable<std::expected<crypt::SecretKey, crypt::KeyError>> StandInKeyring::unwrap_key(
    crypt::KeyId kek_id, std::uint32_t kek_epoch, std::string wrapped_key) {
  auto found = keks_.find({kek_id.text(), kek_epoch});
  if (found == keks_.end()) {
    co_return std::unexpected(crypt::KeyError::no_material(std::move(kek_id), kek_epoch));
  }
  // Checked first because `plain` below has room for exactly 8 bytes less than this size.
  if (wrapped_key.size() != kWrappedSize) {
    co_return std::unexpected(crypt::KeyError::not_a_256_bit_key());
  }
  WrapCipher cipher(found->second);
  std::array<std::uint8_t, crypt::kSecretKeySize> plain;
  const bool ok = gcry_cipher_decrypt(cipher.hd, plain.data(), plain.size(), wrapped_key.data(),
                                      wrapped_key.size()) == 0;
  std::optional<crypt::SecretKey> key;
  if (ok) key.emplace(plain);
  // Wiped on failure too, and only after `key` has been built from it; explicit_bzero is not
  // optimised away as a dead store.
  explicit_bzero(plain.data(), plain.size());
  if (!key) co_return std::unexpected(crypt::KeyError::not_a_256_bit_key());
  co_return std::move(*key);
}

}  // namespace velsar::standin
