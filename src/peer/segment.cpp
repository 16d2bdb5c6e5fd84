/*
 * Fetches index blobs from peer storage, splits segments into key views and decodes EAVT keys into
 * datoms. read_index_root tells a manifest from a lone segment; for a manifest, the caller passes
 * the child ids to read_index_segment one by one. load_index_keys runs that whole sequence itself
 * and returns owned strings. Both datom functions share one decoding loop, which stops at the
 * first bad key.
 */
#include "peer/segment.hpp"

#include <utility>
#include <variant>

#include "core/index.hpp"
#include "store/snapshot.hpp"

namespace velsar::peer {

namespace {

// Appends the datom of each key to `datoms`, which already has room for them.
template <class Keys, class Datoms>
std::expected<void, core::DecodeError> append_datoms(const Keys& keys, Datoms& datoms) {
  for (const auto& key : keys) {
    auto datom = core::Datom::from_key(core::Index::Eavt, key);
    if (!datom) return std::unexpected(datom.error());
    datoms.push_back(std::move(*datom));
  }
  return {};
}

// Boxes a segment's bytes and splits out its keys as views into the box.
std::expected<SegmentKeys, store::StoreError> split_segment(std::string bytes) {
  // The bytes must be in their box before the split: views taken from a short string could point
  // inside the string object itself and dangle once it is moved.
  SegmentKeys segment{std::make_unique<const std::string>(std::move(bytes)), {}};
  auto keys = store::snapshot::segment_key_views(*segment.bytes);
  if (!keys) return std::unexpected(std::move(keys.error()));
  segment.keys = std::move(*keys);
  return segment;
}

}  // namespace

std::expected<void, core::DecodeError> append_datoms_from_eavt_keys(
    std::span<const std::string_view> keys, db::SnapshotDatoms& datoms) {
  // Counts the datoms already there, since this call appends: 10 held and 5 keys ask for room for
  // 15.
  datoms.reserve(datoms.size() + keys.size());
  return append_datoms(keys, datoms);
}

std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys) {
  std::vector<core::Datom> datoms;
  datoms.reserve(keys.size());
  if (auto appended = append_datoms(keys, datoms); !appended) {
    // The datoms decoded before the bad key are dropped with the local vector.
    return std::unexpected(appended.error());
  }
  return datoms;
}

asio::awaitable<std::expected<IndexRoot, store::StoreError>> read_index_root(
    const PeerStorage& storage, store::BlobId root) {
  namespace snapshot = store::snapshot;
  auto root_blob = co_await storage.get_blob(root);
  if (!root_blob) co_return std::unexpected(std::move(root_blob.error()));
  // The outer result reports a failed read; an empty optional inside it means the read worked but
  // found no blob.
  if (!*root_blob) co_return std::unexpected(store::StoreError::missing_blob(std::move(root)));
  if (!snapshot::is_index_manifest(**root_blob)) {
    auto segment = split_segment(std::move(**root_blob));
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    co_return IndexRoot(std::move(*segment));
  }
  auto children = snapshot::decode_index_manifest(**root_blob);
  if (!children) co_return std::unexpected(std::move(children.error()));
  co_return IndexRoot(std::move(*children));
}

asio::awaitable<std::expected<SegmentKeys, store::StoreError>> read_index_segment(
    const PeerStorage& storage, store::BlobId id) {
  auto bytes = co_await storage.get_blob(id);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!*bytes) co_return std::unexpected(store::StoreError::missing_blob(std::move(id)));
  co_return split_segment(std::move(**bytes));
}

asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> load_index_keys(
    const PeerStorage& storage, store::BlobId root) {
  std::vector<std::string> keys;
  const auto gather = [&keys](const SegmentKeys& segment) {
    // Copies each view into a string of its own, because the views die with the segment's bytes.
    keys.insert(keys.end(), segment.keys.begin(), segment.keys.end());
  };
  auto index = co_await read_index_root(storage, std::move(root));
  if (!index) co_return std::unexpected(std::move(index.error()));
  // A lone segment arrives with its keys already split, so nothing more is read.
  if (const auto* only = std::get_if<SegmentKeys>(&*index)) {
    gather(*only);
    co_return keys;
  }
  for (store::BlobId& child : std::get<std::vector<store::BlobId>>(*index)) {
    auto segment = co_await read_index_segment(storage, std::move(child));
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    gather(*segment);
  }
  co_return keys;
}

}  // namespace velsar::peer
