// open_encrypted_storage: the storage bootstrap of a connection that reads a published snapshot.
// It decides from the database's key manifest whether the database's blobs are stored encrypted
// and, when they are, puts the decrypting layer over the storage.
//
// A plain function; the reads it makes are sequential and it keeps nothing once it returns.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "crypt/keyring.hpp"
#include "peer/peer_storage.hpp"
#include "store/store_error.hpp"

namespace velsar::peer {

// The storage to read `database`'s snapshot through. In order:
// - the root "keys:" followed by `database` is read from `storage` (a read error is returned);
// - absent: the database is not encrypted and `storage` itself is returned;
// - otherwise it is decoded as a key manifest (its StoreError is returned on failure);
// - a manifest without storage keys: `storage` itself;
// - storage keys but no `keyring`: StoreError::NoStorageKey with `database` and the manifest's
//   key-encryption key id, before anything else is read;
// - otherwise every storage key is unwrapped by `keyring` in manifest order, one request at a
//   time (the first failure is StoreError::Key with the key source's error), and the result is
//   a new EncryptedPeerStorage over `storage` holding the plain keys by epoch.
// The arguments are owned by the awaitable. REQUIRES: `storage` is not null.
asio::awaitable<std::expected<std::shared_ptr<const PeerStorage>, store::StoreError>>
open_encrypted_storage(std::shared_ptr<const PeerStorage> storage, std::string database,
                       std::shared_ptr<crypt::Keyring> keyring);

}  // namespace velsar::peer
