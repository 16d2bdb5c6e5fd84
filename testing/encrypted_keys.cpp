/*
 * Makes a consistent set of fixture keys: each storage key is drawn at random, wrapped by the
 * keyring for the manifest and also kept in plain form under its epoch.
 */
#include "testing/encrypted_keys.hpp"

#include <gcrypt.h>

#include <array>
#include <string.h>  // explicit_bzero

#include "crypt/gcrypt_init.hpp"

namespace velsar::standin {

namespace {

crypt::SecretKey random_key() {
  crypt::detail::ensure_gcrypt();
  std::array<std::uint8_t, crypt::kSecretKeySize> bytes;
  gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
  crypt::SecretKey key(bytes);
  // explicit_bzero is used because a plain memset of an array about to go out of scope may be
  // optimized away.
  explicit_bzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace

EncryptedKeys make_encrypted_keys(const crypt::KeyId& kek, std::uint32_t kek_epoch,
                                  const std::vector<std::uint32_t>& epochs) {
  EncryptedKeys keys{store::KeyManifest{1, kek, {}, {}}, std::make_shared<StandInKeyring>(), {}};
  // Added before the loop, which wraps every storage key under this same id and epoch.
  keys.keyring->add_kek(kek, kek_epoch, random_key());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    crypt::SecretKey key = random_key();
    store::StorageKey entry;
    entry.epoch = epochs[i];
    entry.kek_epoch = kek_epoch;
    // For epochs {3, 5, 9}, 9 becomes active with basis 30, while 3 and 5 are retired with bases
    // 10 and 20.
    entry.state = i + 1 == epochs.size() ? store::StorageKeyState::Active
                                         : store::StorageKeyState::Retired;
    entry.timestamp = 1700000000000 + static_cast<std::int64_t>(i);
    entry.basis = 10 * (i + 1);
    entry.live_objects = 0;
    entry.wrapped_key = keys.keyring->wrap(kek, kek_epoch, key);
    keys.manifest.storage_keys.push_back(std::move(entry));
    // Comes last because it moves from key, which wrap still needs above.
    keys.storage_keys.insert_or_assign(epochs[i], std::move(key));
  }
  return keys;
}

}  // namespace velsar::standin
