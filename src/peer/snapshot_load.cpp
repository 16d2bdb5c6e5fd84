#include "peer/snapshot_load.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "peer/segment.hpp"
#include "protocol/codec.hpp"
#include "runtime/runtime.hpp"
#include "store/root_record.hpp"

namespace velsar::peer {

namespace {

// What the decoding tasks of one load share. Each task writes only its own segment's slot; the
// loader reads a slot only after joining its task, and the join orders the writes before the
// reads.
struct LoadRun {
  struct Slot {
    db::SnapshotDatoms datoms;
    std::optional<core::DecodeError> bad_key;
    std::exception_ptr decode_failure;  // what decoding threw (an allocation failure, say)
  };

  explicit LoadRun(std::size_t segments) : slots(segments) {}

  // The index of the first segment found to hold a bad key (none yet: the largest index). Later
  // segments need no decoding; a load that has failed sets it to 0 to stop all decoding.
  std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
  std::vector<Slot> slots;
};

// Runs on the blocking pool: the datoms of segment `index` into its slot, unless a segment
// before it already holds a bad key.
void decode_segment(LoadRun& run, std::size_t index, const SegmentKeys& keys) {
  if (index > run.first_bad.load(std::memory_order_relaxed)) return;
  LoadRun::Slot& slot = run.slots[index];
  auto appended = append_datoms_from_eavt_keys(keys.keys, slot.datoms);
  if (appended) return;
  slot.bad_key = appended.error();
  slot.datoms = db::SnapshotDatoms();
  std::size_t seen = run.first_bad.load(std::memory_order_relaxed);
  while (index < seen &&
         !run.first_bad.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
  }
}

// Decodes segment `index` on the blocking pool. What decoding throws is kept in the slot for the
// loader to rethrow (a spawned task would drop it, and the segment would look decoded with no
// datoms). The segment's bytes are released on the pool thread that decoded them.
asio::awaitable<void> decode_on_pool(std::shared_ptr<LoadRun> run, std::size_t index,
                                     SegmentKeys keys) {
  auto work = [&run, index, &keys] {
    decode_segment(*run, index, keys);
    keys = SegmentKeys();
  };
  try {
    co_await runtime::run_blocking(std::move(work));
  } catch (...) {
    run->slots[index].decode_failure = std::current_exception();
  }
}

// Stops the decoding of a load that ends early (an error, an exception, a cancellation): its
// tasks still running then end without decoding.
struct StopDecodingUnlessDone {
  LoadRun& run;
  bool done = false;
  ~StopDecodingUnlessDone() {
    if (!done) run.first_bad.store(0, std::memory_order_relaxed);
  }
};

}  // namespace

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

  // The segments are read one after another, in index order, and each is decoded on the
  // blocking pool as soon as it arrives, while the next ones are read. The outcome is that of
  // reading every key first and decoding afterwards: a storage error anywhere in the index wins
  // over a key that does not decode, and of several bad keys the first in index order is
  // reported. Once a segment is known to hold a bad key, the ones after it are still read but no
  // longer decoded (an earlier one may still be).
  auto index = co_await read_index_root(*storage, (*root->roots)[0]);
  if (!index) co_return std::unexpected(SnapshotError::store(std::move(index.error())));
  std::shared_ptr<LoadRun> run;
  if (auto* only = std::get_if<SegmentKeys>(&*index)) {
    run = std::make_shared<LoadRun>(1);
    co_await decode_on_pool(run, 0, std::move(*only));
  } else {
    std::vector<store::BlobId>& children = std::get<std::vector<store::BlobId>>(*index);
    const std::size_t n = children.size();
    run = std::make_shared<LoadRun>(n);
    StopDecodingUnlessDone stop{*run};
    std::vector<runtime::TaskHandle> tasks(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto keys = co_await read_index_segment(*storage, std::move(children[i]));
      if (!keys) co_return std::unexpected(SnapshotError::store(std::move(keys.error())));
      if (i > run->first_bad.load(std::memory_order_relaxed)) continue;
      tasks[i] = runtime::spawn(decode_on_pool(run, i, std::move(*keys)));
    }
    for (const runtime::TaskHandle& task : tasks) {
      const bool finished = co_await task.join();
      if (!finished) throw asio::system_error(asio::error::operation_aborted);
    }
    stop.done = true;
  }

  std::vector<db::SnapshotDatoms> runs;
  runs.reserve(run->slots.size());
  for (LoadRun::Slot& slot : run->slots) {
    if (slot.decode_failure) std::rethrow_exception(slot.decode_failure);
    if (slot.bad_key) co_return std::unexpected(SnapshotError::decode(*slot.bad_key));
    runs.push_back(std::move(slot.datoms));
  }
  run.reset();

  co_return Result(db::Db::from_current_snapshot(root->basis_t, std::move(metadata->schema),
                                                 std::move(metadata->idents),
                                                 std::move(metadata->interner),
                                                 runs));
}

}  // namespace velsar::peer
