#include "peer/snapshot_load.hpp"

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

  auto keys = co_await load_index_keys(*storage, (*root->roots)[0]);
  if (!keys) co_return std::unexpected(SnapshotError::store(std::move(keys.error())));
  auto datoms = datoms_from_eavt_keys(*keys);
  if (!datoms) co_return std::unexpected(SnapshotError::decode(datoms.error()));
  std::vector<std::string>().swap(*keys);

  co_return Result(db::Db::from_current_snapshot(root->basis_t, std::move(metadata->schema),
                                                 std::move(metadata->idents),
                                                 std::move(metadata->interner),
                                                 std::move(*datoms)));
}

}  // namespace velsar::peer
