// PeerStorage: the interface through which a peer reads shared storage, and
// DiscoveredPeerStorage, its bottom layer over the store the transactor described.
//
// Layers stack on each other (decrypting, caching, discovered) and every one keeps this contract:
// - absence is an empty result, never an error;
// - get_blob yields bytes only when the bytes that left storage match the id's digest;
// - get_peer_root yields a root's bytes exactly as stored (no layer caches, decrypts or checks
//   roots);
// - errors pass up unchanged unless a layer says otherwise.
//
// Held by shared reference (std::shared_ptr<const PeerStorage>) and called from tasks on several
// threads at once. Operations take their arguments by value; the storage must outlive the
// awaitables it returns.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "store/blob_id.hpp"
#include "store/blob_store.hpp"
#include "store/discovery.hpp"

namespace velsar::peer {

class PeerStorage {
 public:
  virtual ~PeerStorage() = default;
  virtual asio::awaitable<store::ReadResult> get_blob(store::BlobId id) const = 0;
  virtual asio::awaitable<store::ReadResult> get_peer_root(std::string name) const = 0;
};

// The bottom layer: get_blob is the store's get, get_peer_root its get_root, results unchanged.
// Holds the store and nothing else; adds no lock.
class DiscoveredPeerStorage final : public PeerStorage {
 public:
  explicit DiscoveredPeerStorage(store::DiscoveredStore store) : store_(std::move(store)) {}

  asio::awaitable<store::ReadResult> get_blob(store::BlobId id) const override {
    return store_.get(std::move(id));
  }
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    return store_.get_root(std::move(name));
  }

  const store::DiscoveredStore& store() const { return store_; }

 private:
  store::DiscoveredStore store_;
};

}  // namespace velsar::peer
