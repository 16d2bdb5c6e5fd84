/*
 * Chooses the storage stack for a database by reading its key manifest: the given storage comes
 * back as it is when there is nothing to decrypt, otherwise wrapped in a decrypting layer.
 */
#include "peer/open_encrypted_storage.hpp"

#include <utility>

#include "peer/encrypted_peer_storage.hpp"
#include "store/key_manifest.hpp"

namespace velsar::peer {

asio::awaitable<std::expected<std::shared_ptr<const PeerStorage>, store::StoreError>>
open_encrypted_storage(std::shared_ptr<const PeerStorage> storage, std::string database,
                       std::shared_ptr<crypt::Keyring> keyring) {
  store::ReadResult root = co_await storage->get_peer_root(store::keys_root_name(database));
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!*root) co_return storage;
  auto manifest = store::KeyManifest::decode(**root);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  if (manifest->storage_keys.empty()) co_return storage;
  // Must precede the unwrapping, which dereferences `keyring`. A null keyring is accepted for
  // databases that returned above.
  if (!keyring) {
    co_return std::unexpected(
        store::StoreError::no_storage_key(std::move(database), manifest->kek_id.text()));
  }
  auto keys = co_await manifest->unwrap_storage_keys(*keyring);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // `storage` is moved only here, as the earlier returns still hand it back.
  co_return std::make_shared<const EncryptedPeerStorage>(std::move(storage), std::move(*keys));
}

}  // namespace velsar::peer
