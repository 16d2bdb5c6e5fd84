#include "peer/snapshot_load.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "peer/segment.hpp"
#include "protocol/codec.hpp"
#include "runtime/runtime.hpp"
#include "store/root_record.hpp"

namespace velsar::peer {

namespace {

// What the decoding of one load shares between its segments: the index of the first segment
// found to hold a bad key (none yet: the largest index). Later segments need no decoding.
struct DecodeRun {
  std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
};

// One segment on its way from keys to datoms. The decoding task alone touches it until its
// handle is joined; the join orders its writes before the loader's reads.
struct DecodedSegment {
  std::size_t index = 0;
  SegmentKeys keys;
  std::vector<core::Datom> datoms;
  std::optional<core::DecodeError> bad_key;
  std::exception_ptr failure;  // what decoding threw (an allocation failure, say)
};

void decode_segment(DecodeRun& run, DecodedSegment& segment) {
  if (segment.index <= run.first_bad.load(std::memory_order_relaxed)) {
    auto appended = append_datoms_from_eavt_keys(segment.keys.keys, segment.datoms);
    if (!appended) {
      segment.bad_key = appended.error();
      std::vector<core::Datom>().swap(segment.datoms);
      std::size_t seen = run.first_bad.load(std::memory_order_relaxed);
      while (segment.index < seen &&
             !run.first_bad.compare_exchange_weak(seen, segment.index,
                                                  std::memory_order_relaxed)) {
      }
    }
  }
  segment.keys = SegmentKeys();
}

// Holds its own references: a load that is cancelled or fails leaves its tasks to finish alone.
// An exception is kept for the loader to rethrow (a spawned task would drop it, and the segment
// would look decoded with no datoms).
asio::awaitable<void> decode_on_pool(std::shared_ptr<DecodeRun> run,
                                     std::shared_ptr<DecodedSegment> segment) {
  auto work = [&run, &segment] { decode_segment(*run, *segment); };
  try {
    co_await runtime::run_blocking(std::move(work));
  } catch (...) {
    segment->failure = std::current_exception();
  }
}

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
  auto decoding = std::make_shared<DecodeRun>();
  std::vector<std::shared_ptr<DecodedSegment>> segments;
  std::vector<runtime::TaskHandle> tasks;
  std::function<void(SegmentKeys)> take = [&](SegmentKeys keys) {
    auto segment = std::make_shared<DecodedSegment>();
    segment->index = segments.size();
    segments.push_back(segment);
    if (segment->index > decoding->first_bad.load(std::memory_order_relaxed)) return;
    segment->keys = std::move(keys);
    tasks.push_back(runtime::spawn(decode_on_pool(decoding, std::move(segment))));
  };
  auto read = co_await for_each_index_segment(*storage, (*root->roots)[0], std::move(take));
  if (!read) {
    decoding->first_bad.store(0, std::memory_order_relaxed);  // nothing left is worth decoding
    co_return std::unexpected(SnapshotError::store(std::move(read.error())));
  }
  for (const runtime::TaskHandle& task : tasks) {
    bool joined = co_await task.join();
    if (!joined) throw asio::system_error(asio::error::operation_aborted);
  }

  std::size_t total = 0;
  for (const auto& segment : segments) {
    if (segment->failure) std::rethrow_exception(segment->failure);
    if (segment->bad_key) co_return std::unexpected(SnapshotError::decode(*segment->bad_key));
    total += segment->datoms.size();
  }
  std::vector<core::Datom> datoms;
  datoms.reserve(total);
  for (auto& segment : segments) {
    std::move(segment->datoms.begin(), segment->datoms.end(), std::back_inserter(datoms));
    segment.reset();
  }

  co_return Result(db::Db::from_current_snapshot(root->basis_t, std::move(metadata->schema),
                                                 std::move(metadata->idents),
                                                 std::move(metadata->interner),
                                                 std::move(datoms)));
}

}  // namespace velsar::peer
