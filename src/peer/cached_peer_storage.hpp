// CachedPeerStorage: the PeerStorage layer that serves blobs through a segment cache and passes
// root reads straight to the wrapped storage.
//
// get_blob goes through SegmentCache::get_or_load with this layer as the origin (whose
// read_segment is the wrapped storage's get_blob, result unchanged) and hands its caller a fresh
// copy of the shared bytes; absence and errors pass unchanged. get_peer_root is never cached.
//
// Held by shared reference and called from tasks on several threads at once (the cache does its
// own locking). Owns the cache: when the last reference goes, the cache writes its disk index and
// releases its directory, and then `released()` is sent true, so that whoever must know when the
// directory is free (a closing peer) can wait for it without holding a reference. Must outlive
// the awaitables it returns.
#pragma once

#include <memory>
#include <string>

#include "peer/peer_storage.hpp"
#include "runtime/watch.hpp"
#include "store/segment_cache.hpp"

namespace velsar::peer {

class CachedPeerStorage final : public PeerStorage, public store::SegmentReader {
 public:
  // REQUIRES: `cache` and `inner` are not null.
  CachedPeerStorage(std::unique_ptr<store::SegmentCache> cache,
                    std::shared_ptr<const PeerStorage> inner)
      : cache_(std::move(cache)), inner_(std::move(inner)) {}
  // Destroys the cache (index written, directory released), then sends `released()` true.
  ~CachedPeerStorage() override;
  CachedPeerStorage(const CachedPeerStorage&) = delete;
  CachedPeerStorage& operator=(const CachedPeerStorage&) = delete;

  asio::awaitable<store::ReadResult> get_blob(store::BlobId id) const override;
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    return inner_->get_peer_root(std::move(name));
  }
  asio::awaitable<store::ReadResult> read_segment(store::BlobId id) const override {
    return inner_->get_blob(std::move(id));
  }

  store::SegmentCache& cache() const { return *cache_; }

  // False while this storage lives; sent true once its cache has been destroyed. The watch does
  // not keep the storage alive.
  runtime::Watch<bool> released() const { return released_; }

 private:
  std::unique_ptr<store::SegmentCache> cache_;
  std::shared_ptr<const PeerStorage> inner_;
  runtime::Watch<bool> released_{false};
};

}  // namespace velsar::peer
