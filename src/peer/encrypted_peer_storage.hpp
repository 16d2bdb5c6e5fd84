// EncryptedPeerStorage: the decrypting layer, the top of a peer's storage stack for a database
// whose blobs are stored encrypted.
//
// Every blob it reads from the storage below is checked against its id on the bytes as stored,
// then decrypted with the storage key of the epoch its header names; only the plain bytes leave
// the layer. It never passes stored bytes through: a blob that is not an encrypted blob fails.
// Roots pass through untouched (neither decrypted nor checked).
//
// The storage below and the keys are fixed at construction; the layer never changes afterwards,
// so any number of reads may run at once on any threads, without a lock. Decryption runs on the
// reading task. The keys are wiped when the layer is destroyed (with its last shared reference).
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "peer/peer_storage.hpp"
#include "store/blob_id.hpp"
#include "store/blob_store.hpp"
#include "store/key_manifest.hpp"

namespace velsar::peer {

class EncryptedPeerStorage final : public PeerStorage {
 public:
  // REQUIRES: `inner` is not null.
  EncryptedPeerStorage(std::shared_ptr<const PeerStorage> inner, store::StorageKeys keys)
      : inner_(std::move(inner)), keys_(std::move(keys)) {}

  EncryptedPeerStorage(const EncryptedPeerStorage&) = delete;
  EncryptedPeerStorage& operator=(const EncryptedPeerStorage&) = delete;

  // The plain blob `id` names. In order: the read of `inner` (its error unchanged; absent stays
  // absent); the digest check of the stored bytes against `id` (StoreError::DigestMismatch with
  // `id`); the header check (StoreError::Crypt with the CryptError); the key of the header's
  // epoch (StoreError::UnavailableEpoch with the epoch when there is none); decryption
  // (StoreError::Crypt, AuthenticationFailed when the tag does not verify).
  asio::awaitable<store::ReadResult> get_blob(store::BlobId id) const override;

  // get_peer_root of `inner`, result unchanged.
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    return inner_->get_peer_root(std::move(name));
  }

  const std::shared_ptr<const PeerStorage>& inner() const { return inner_; }

 private:
  std::shared_ptr<const PeerStorage> inner_;
  store::StorageKeys keys_;
};

}  // namespace velsar::peer
