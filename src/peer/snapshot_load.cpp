#include "peer/snapshot_load.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer/segment.hpp"
#include "protocol/codec.hpp"
#include "store/root_record.hpp"

namespace velsar::peer {

asio::awaitable<std::expected<std::optional<db::Db>, SnapshotError>> load_current_snapshot(
    std::shared_ptr<const PeerStorage> storage, std::string database) {
  using Result = std::expected<std::optional<db::Db>, SnapshotError>;
  auto root_bytes = co_await storage->get_peer_root(store::db_root_name(database));
  if (!root_bytes) co_return std::unexpected(SnapshotError::store(std::move(root_bytes.error())));
  if (!*root_bytes) co_return Result(std::nullopt);
  std::optional<store::DbRoot> root = store::DbRoot::decode(**root_bytes);
  if (!root) co_return std::unexpected(SnapshotError::malformed_root(std::move(database)));
  if (root->format > kSupportedStorageFormat) {
    co_return std::unexpected(SnapshotError::format_too_new(root->format));
  }
  if (!root->roots) co_return Result(std::nullopt);

  auto meta_bytes = co_await storage->get_peer_root(store::meta_root_name(database));
  if (!meta_bytes) co_return std::unexpected(SnapshotError::store(std::move(meta_bytes.error())));
  if (!*meta_bytes) {
    co_return std::unexpected(SnapshotError::missing_metadata_root(std::move(database)));
  }
  auto metadata = protocol::decode_metadata(**meta_bytes);
  if (!metadata) co_return std::unexpected(SnapshotError::codec(metadata.error()));
  meta_bytes->reset();

  // Each segment's keys are decoded straight from its bytes as it arrives, while they are in
  // cache, and the bytes are released before the next segment is read. The outcome is that of
  // reading every key first and decoding afterwards: a storage error anywhere in the index wins
  // over a key that does not decode, so once a key fails the rest of the index is still read,
  // only no longer decoded.
  std::vector<core::Datom> datoms;
  std::optional<core::DecodeError> bad_key;
  std::function<void(std::span<const std::string_view>)> decode =
      [&datoms, &bad_key](std::span<const std::string_view> keys) {
        if (bad_key) return;
        if (auto appended = append_datoms_from_eavt_keys(keys, datoms); !appended) {
          bad_key = appended.error();
          std::vector<core::Datom>().swap(datoms);
        }
      };
  auto read = co_await for_each_index_segment(*storage, (*root->roots)[0], std::move(decode));
  if (!read) co_return std::unexpected(SnapshotError::store(std::move(read.error())));
  if (bad_key) co_return std::unexpected(SnapshotError::decode(*bad_key));

  co_return Result(db::Db::from_current_snapshot(root->basis_t, std::move(metadata->schema),
                                                 std::move(metadata->idents),
                                                 std::move(metadata->interner),
                                                 std::move(datoms)));
}

}  // namespace velsar::peer
