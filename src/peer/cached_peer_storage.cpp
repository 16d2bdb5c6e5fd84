/*
 * Serves blobs through the cache, with this object as the origin for misses.
 */
#include "peer/cached_peer_storage.hpp"

namespace velsar::peer {

CachedPeerStorage::~CachedPeerStorage() {
  // Reset explicitly, since members are destroyed only after this body and the signal would
  // otherwise precede the cache's release.
  cache_.reset();
  released_.send(true);
}

asio::awaitable<store::ReadResult> CachedPeerStorage::get_blob(store::BlobId id) const {
  store::CachedRead read = co_await cache_->get_or_load(std::move(id), *this);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string((*read)->view()));
}

}  // namespace velsar::peer
