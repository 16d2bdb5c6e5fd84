// SnapshotPublisher: publishes a growing database into a store incrementally, as a transactor
// does, and deletes the blobs no recent publication reaches.
//
// It keeps the four indexes as IndexSegments. A publication adds the datoms committed since the
// one before, cuts the changed segments again, writes the segments and index manifests whose
// bytes are new (blobs are content-addressed, so a blob the store already holds is not written
// again), then the metadata root and last the root record. A blob the new publication no longer
// reaches is deleted once two more publications have been made and the grace period has passed,
// so a peer still reading one of the previous two snapshots finds its blobs. A blob that the
// current root of another database in the same store reaches is never deleted.
//
// Opening reads what the store already holds for the database (the root record, the metadata
// root, the four indexes), so that a restarted transactor continues from its last publication
// without rewriting it; blobs of the store nothing reaches (`present` ones left behind by a
// crash) are deleted after the grace period as well.
//
// Thread-safe: every function may be called from any thread; one mutex serialises them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/datom.hpp"
#include "testing/index_segments.hpp"
#include "testing/store_writer.hpp"

namespace velsar::standin {

struct PublisherOptions {
  // A dropped blob stays at least this long, and for this many publications after the one that
  // dropped it.
  std::chrono::milliseconds grace = std::chrono::seconds(30);
  std::uint64_t grace_publications = 2;
};

// The snapshot a store held when the publisher opened it.
struct LoadedSnapshot {
  std::uint64_t basis_t = 0;
  std::string metadata;             // the metadata payload
  std::vector<core::Datom> datoms;  // in EAVT order
};

class SnapshotPublisher {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens over `writer` for `database`. `where` names the store in messages ("the store at
  // DIR"). Fails with a message naming the root or blob at fault: a malformed root record, a
  // storage format newer than 4, a missing metadata root or blob, a segment that cannot be read.
  static std::expected<std::unique_ptr<SnapshotPublisher>, std::string> open(
      std::unique_ptr<StoreWriter> writer, std::string database, std::string where,
      PublisherOptions options, std::span<const store::BlobId> present = {});

  // The snapshot found at open, or none when the store held none of this database. Released by
  // release_loaded.
  const std::optional<LoadedSnapshot>& loaded() const { return loaded_; }
  void release_loaded() { loaded_.reset(); }

  // Publishes the snapshot at `basis_t`: the datoms handed over so far, `datoms` (the datoms
  // committed since, in commit order, each handed over once) and the metadata payload
  // `metadata`. On failure the store's root stays what it was and the next publication writes
  // what this one could not, `datoms` included.
  std::expected<void, std::string> publish(std::span<const core::Datom> datoms,
                                           std::uint64_t basis_t, std::string_view metadata);

  // Deletes the dropped blobs whose grace is over at `now`; the number deleted.
  std::expected<std::size_t, std::string> collect(Clock::time_point now = Clock::now());

  std::uint64_t published_basis_t() const;
  // Blobs the last publication reaches, and blobs dropped but not deleted yet.
  std::size_t live_blobs() const;
  std::size_t dropped_blobs() const;

 private:
  struct Dropped {
    std::uint64_t publication = 0;  // the publication that dropped it
    Clock::time_point at;
  };

  SnapshotPublisher(std::unique_ptr<StoreWriter> writer, std::string database, std::string where,
                    PublisherOptions options)
      : writer_(std::move(writer)),
        database_(std::move(database)),
        where_(std::move(where)),
        options_(options) {}

  std::expected<void, std::string> load(std::span<const store::BlobId> present);
  // REQUIRES: mu_ held.
  std::expected<store::BlobId, std::string> put(std::string_view bytes);
  std::unordered_set<store::BlobId> reachable_from_other_databases() const;

  std::unique_ptr<StoreWriter> writer_;
  std::string database_;
  std::string where_;
  PublisherOptions options_;
  std::optional<LoadedSnapshot> loaded_;

  mutable std::mutex mu_;
  std::array<IndexSegments, 4> indexes_;
  std::uint64_t basis_t_ = 0;
  std::string metadata_;  // as last written
  std::uint64_t publications_ = 0;
  std::unordered_set<store::BlobId> stored_;  // blobs known to be in the store
  std::unordered_set<store::BlobId> live_;    // reached by the last publication
  std::unordered_map<store::BlobId, Dropped> dropped_;
};

}  // namespace velsar::standin
