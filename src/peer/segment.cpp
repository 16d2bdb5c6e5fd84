#include "peer/segment.hpp"

#include "core/index.hpp"
#include "store/snapshot.hpp"

namespace velsar::peer {

std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys) {
  std::vector<core::Datom> datoms;
  datoms.reserve(keys.size());  // one datom per key the caller already holds
  for (const auto& key : keys) {
    auto datom = core::Datom::from_key(core::Index::Eavt, key);
    if (!datom) return std::unexpected(datom.error());
    datoms.push_back(std::move(*datom));
  }
  return datoms;
}

asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> load_index_keys(
    const PeerStorage& storage, store::BlobId root) {
  namespace snapshot = store::snapshot;
  auto root_blob = co_await storage.get_blob(root);
  if (!root_blob) co_return std::unexpected(std::move(root_blob.error()));
  if (!*root_blob) co_return std::unexpected(store::StoreError::missing_blob(std::move(root)));
  if (!snapshot::is_index_manifest(**root_blob)) {
    co_return snapshot::decode_segment_keys(**root_blob);
  }
  auto children = snapshot::decode_index_manifest(**root_blob);
  if (!children) co_return std::unexpected(std::move(children.error()));
  root_blob->reset();

  std::vector<std::string> keys;
  for (auto& child : *children) {
    auto bytes = co_await storage.get_blob(child);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return std::unexpected(store::StoreError::missing_blob(std::move(child)));
    auto segment = snapshot::decode_segment_keys(**bytes);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    if (keys.empty()) {
      keys = std::move(*segment);
    } else {
      keys.insert(keys.end(), std::make_move_iterator(segment->begin()),
                  std::make_move_iterator(segment->end()));
    }
  }
  co_return keys;
}

}  // namespace velsar::peer
