#include "peer/segment.hpp"

#include <algorithm>

#include "core/index.hpp"
#include "store/snapshot.hpp"

namespace velsar::peer {

namespace {

template <class Keys>
std::expected<void, core::DecodeError> append_datoms(const Keys& keys,
                                                     std::vector<core::Datom>& datoms) {
  // One datom per key the caller already holds. Grown geometrically: appending segment after
  // segment must not reallocate for every one.
  const std::size_t needed = datoms.size() + keys.size();
  if (needed > datoms.capacity()) datoms.reserve(std::max(needed, 2 * datoms.capacity()));
  for (const auto& key : keys) {
    auto datom = core::Datom::from_key(core::Index::Eavt, key);
    if (!datom) return std::unexpected(datom.error());
    datoms.push_back(std::move(*datom));
  }
  return {};
}

}  // namespace

std::expected<void, core::DecodeError> append_datoms_from_eavt_keys(
    std::span<const std::string_view> keys, std::vector<core::Datom>& datoms) {
  return append_datoms(keys, datoms);
}

std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys) {
  std::vector<core::Datom> datoms;
  if (auto appended = append_datoms(keys, datoms); !appended) {
    return std::unexpected(appended.error());
  }
  return datoms;
}

asio::awaitable<std::expected<void, store::StoreError>> for_each_index_segment(
    const PeerStorage& storage, store::BlobId root,
    std::function<void(std::span<const std::string_view>)> take) {
  namespace snapshot = store::snapshot;
  auto root_blob = co_await storage.get_blob(root);
  if (!root_blob) co_return std::unexpected(std::move(root_blob.error()));
  if (!*root_blob) co_return std::unexpected(store::StoreError::missing_blob(std::move(root)));
  if (!snapshot::is_index_manifest(**root_blob)) {
    auto keys = snapshot::segment_key_views(**root_blob);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    take(*keys);
    co_return std::expected<void, store::StoreError>();
  }
  auto children = snapshot::decode_index_manifest(**root_blob);
  if (!children) co_return std::unexpected(std::move(children.error()));
  root_blob->reset();

  for (auto& child : *children) {
    auto bytes = co_await storage.get_blob(child);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return std::unexpected(store::StoreError::missing_blob(std::move(child)));
    auto keys = snapshot::segment_key_views(**bytes);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    take(*keys);
  }
  co_return std::expected<void, store::StoreError>();
}

asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> load_index_keys(
    const PeerStorage& storage, store::BlobId root) {
  std::vector<std::string> keys;
  std::function<void(std::span<const std::string_view>)> gather =
      [&keys](std::span<const std::string_view> segment) {
        keys.insert(keys.end(), segment.begin(), segment.end());
      };
  auto read = co_await for_each_index_segment(storage, std::move(root), std::move(gather));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return keys;
}

}  // namespace velsar::peer
