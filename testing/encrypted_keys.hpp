// EncryptedKeys: the keys of an encrypted database, made for fixtures: plain storage keys for
// several epochs, the key manifest that lists them wrapped, and a stand-in key source that
// unwraps them again. A fixture publishes `write_key_manifest(manifest)` as the database's
// "keys:" root and encrypts each blob with `encrypt_blob` under one of `storage_keys`; a
// connection given `keyring` can then open the database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "crypt/key_id.hpp"
#include "store/key_manifest.hpp"
#include "crypt/secret_key.hpp"
#include "testing/stand_in_keyring.hpp"

namespace velsar::standin {

struct EncryptedKeys {
  store::KeyManifest manifest;
  // Knows the key-encryption key; shared with the code under test.
  std::shared_ptr<StandInKeyring> keyring;
  // The plain storage key of every epoch of the manifest.
  store::StorageKeys storage_keys;
};

// Fresh random storage keys for `epochs`, wrapped under a fresh random key-encryption key `kek`
// at `kek_epoch`, listed in the manifest in the order given with bases 10, 20, ...: the last
// epoch active, the earlier ones retired. The manifest is format 1 with no class keys; it is
// valid when `epochs` is non-empty and strictly ascending.
EncryptedKeys make_encrypted_keys(const crypt::KeyId& kek, std::uint32_t kek_epoch,
                                  const std::vector<std::uint32_t>& epochs);

}  // namespace velsar::standin
