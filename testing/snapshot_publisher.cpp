/*
 * Keeps the published snapshot of one database in a store and replaces it step by step. open()
 * loads the current snapshot into IndexSegments, one per index; publish() adds datoms, writes the
 * blobs that are new and then switches the root record; collect() later deletes blobs that the
 * snapshot no longer uses. live_ holds the blobs of the current snapshot, stored_ those known to
 * be in the store, and dropped_ those waiting for deletion. publish(), collect() and the getters
 * take mu_; load() does not, as it runs before open() returns the object.
 */
#include "testing/snapshot_publisher.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "peer/snapshot_error.hpp"
#include "store/digest.hpp"
#include "store/root_record.hpp"
#include "store/snapshot.hpp"

namespace velsar::standin {

using store::BlobId;

namespace {

std::size_t index_number(core::Index index) { return static_cast<std::size_t>(index); }

}  // namespace

std::expected<std::unique_ptr<SnapshotPublisher>, std::string> SnapshotPublisher::open(
    std::unique_ptr<StoreWriter> writer, std::string database, std::string where,
    PublisherOptions options, std::span<const BlobId> present) {
  std::unique_ptr<SnapshotPublisher> p(
      new SnapshotPublisher(std::move(writer), std::move(database), std::move(where), options));
  if (auto r = p->load(present); !r) return std::unexpected(r.error());
  return p;
}

std::expected<void, std::string> SnapshotPublisher::load(std::span<const BlobId> present) {
  const std::string root_name = store::db_root_name(database_);
  auto fail = [&](const std::string& what) {
    return std::unexpected(where_ + ": " + what);
  };
  auto record_bytes = writer_->get_root(root_name);
  if (!record_bytes) return fail("cannot read the root " + core::quoted(root_name) + ": " +
                                 record_bytes.error().message());
  const auto now = Clock::now();
  // Takes in the blobs the caller names as present in the store. Those outside the live snapshot
  // start waiting for deletion as if dropped at publication 0, with their time counted from this
  // load. It must run after live_ is filled, or live blobs would be queued too.
  auto forget_present = [&] {
    for (const BlobId& id : present) {
      stored_.insert(id);
      if (!live_.contains(id)) dropped_.emplace(id, Dropped{0, now});
    }
  };
  if (!*record_bytes) {
    forget_present();
    return {};
  }
  auto record = store::DbRoot::decode(**record_bytes);
  if (!record) return fail("the root " + core::quoted(root_name) + " is malformed");
  if (record->format > peer::kSupportedStorageFormat)
    return fail("the root " + core::quoted(root_name) + " has storage format " +
                std::to_string(record->format) + ", newer than supported format " +
                std::to_string(peer::kSupportedStorageFormat));
  // A record without roots is treated like a missing one: there is no snapshot to load, and
  // loaded_ is not filled.
  if (!record->roots) {
    forget_present();
    return {};
  }
  const std::string meta_name = store::meta_root_name(database_);
  auto meta = writer_->get_root(meta_name);
  if (!meta) return fail("cannot read the root " + core::quoted(meta_name) + ": " + meta.error().message());
  if (!*meta) return fail("the snapshot has no metadata root " + core::quoted(meta_name));

  auto read_blob = [&](const BlobId& id) -> std::expected<std::string, std::string> {
    auto bytes = writer_->get_blob(id);
    if (!bytes) return std::unexpected(where_ + ": cannot read the blob " + std::string(id.text()) +
                                       ": " + bytes.error().message());
    if (!*bytes)
      return std::unexpected(where_ + ": the blob " + std::string(id.text()) + " is missing");
    return std::move(**bytes);
  };
  auto read_segment = [&](const BlobId& id) -> std::expected<IndexSegments::Segment, std::string> {
    auto bytes = read_blob(id);
    if (!bytes) return std::unexpected(bytes.error());
    auto keys = store::snapshot::decode_segment_keys(*bytes);
    if (!keys) return std::unexpected(where_ + ": the segment " + std::string(id.text()) +
                                      " cannot be read: " + keys.error().message());
    return IndexSegments::Segment{std::move(*keys), id};
  };
  for (core::Index index : core::kAllIndexes) {
    const BlobId& root = (*record->roots)[index_number(index)];
    auto bytes = read_blob(root);
    if (!bytes) return std::unexpected(bytes.error());
    live_.insert(root);
    std::vector<IndexSegments::Segment> segments;
    if (store::snapshot::is_index_manifest(*bytes)) {
      auto children = store::snapshot::decode_index_manifest(*bytes);
      if (!children) return fail("the index manifest " + std::string(root.text()) +
                                 " cannot be read: " + children.error().message());
      for (const BlobId& child : *children) {
        auto segment = read_segment(child);
        if (!segment) return std::unexpected(segment.error());
        live_.insert(child);
        // An empty segment is left out because IndexSegments looks at the first key of a segment
        // when it inserts; its blob still counts as live.
        if (!segment->keys.empty()) segments.push_back(std::move(*segment));
      }
    } else {
      auto segment = read_segment(root);
      if (!segment) return std::unexpected(segment.error());
      // A lone segment is rewritten under a manifest by the next publication.
      segment->id.reset();
      if (!segment->keys.empty()) segments.push_back(std::move(*segment));
    }
    indexes_[index_number(index)] = IndexSegments(std::move(segments));
  }
  stored_ = live_;

  LoadedSnapshot loaded;
  loaded.basis_t = record->basis_t;
  loaded.metadata = **meta;
  // One index is enough to rebuild the datoms, since publish() puts each datom in all of them.
  for (const auto& segment : indexes_[index_number(core::Index::Eavt)].segments()) {
    for (const std::string& key : segment.keys) {
      auto datom = core::Datom::from_key(core::Index::Eavt, key);
      if (!datom) return fail("a key of the EAVT index cannot be read: " + datom.error().message());
      loaded.datoms.push_back(std::move(*datom));
    }
  }
  basis_t_ = record->basis_t;
  metadata_ = **meta;
  loaded_ = std::move(loaded);
  forget_present();
  return {};
}

std::expected<BlobId, std::string> SnapshotPublisher::put(std::string_view bytes) {
  BlobId id = store::digest(bytes);
  // Equal bytes have equal ids, so a blob known to be stored is not sent again. This also spares
  // the write of a manifest whose children did not change.
  if (stored_.contains(id)) return id;
  auto r = writer_->put_blob(bytes);
  if (!r) return std::unexpected(where_ + ": cannot write a blob: " + r.error().message());
  stored_.insert(id);
  return id;
}

std::expected<void, std::string> SnapshotPublisher::publish(std::span<const core::Datom> datoms,
                                                            std::uint64_t basis_t,
                                                            std::string_view metadata) {
  std::lock_guard lock(mu_);
  // insert() clears the id of each segment it changes, and the missing id is what marks the
  // segment for writing below. The datoms must be new to the snapshot, as IndexSegments requires
  // distinct keys.
  for (core::Index index : core::kAllIndexes) {
    IndexSegments& segments = indexes_[index_number(index)];
    for (const core::Datom& d : datoms) segments.insert(d.key(index));
  }
  std::unordered_set<BlobId> live;
  std::vector<BlobId> roots;
  for (core::Index index : core::kAllIndexes) {
    IndexSegments& segments = indexes_[index_number(index)];
    segments.recut();
    std::vector<BlobId> children;
    for (IndexSegments::Segment& s : segments.segments()) {
      // If one datom falls into one of ten segments and recut() keeps that segment as one piece,
      // this index writes at most two blobs, the segment and the manifest; the other nine ids are
      // reused.
      if (!s.id) {
        auto id = put(encode_segment(s.keys));
        if (!id) return std::unexpected(id.error());
        s.id = *id;
      }
      children.push_back(*s.id);
      live.insert(*s.id);
    }
    auto manifest = put(encode_index_manifest(children));
    if (!manifest) return std::unexpected(manifest.error());
    roots.push_back(*manifest);
    live.insert(*manifest);
  }
  if (metadata != metadata_) {
    if (auto r = writer_->put_root(store::meta_root_name(database_), metadata); !r)
      return std::unexpected(where_ + ": cannot write the metadata root: " + r.error().message());
    metadata_ = std::string(metadata);
  }
  store::DbRoot record;
  record.format = peer::kSupportedStorageFormat;
  record.lead_number = 1;
  record.basis_t = basis_t;
  // load() picks a root by index_number(), so core::kAllIndexes must go through the indexes in the
  // order of those numbers.
  record.roots = std::array<BlobId, 4>{roots[0], roots[1], roots[2], roots[3]};
  // The root record is written last, once its blobs and metadata are in the store. A failure
  // before this point leaves the old record in place, and the blobs it names are still there.
  if (auto r = writer_->put_root(store::db_root_name(database_), encode_root_record(record)); !r)
    return std::unexpected(where_ + ": cannot write the root record: " + r.error().message());
  basis_t_ = basis_t;

  ++publications_;
  const auto now = Clock::now();
  // Blobs of the former snapshot that the new one does not use begin their wait here and are not
  // deleted yet, since a reader may still be following the old record.
  for (const BlobId& id : live_) {
    if (!live.contains(id)) dropped_.emplace(id, Dropped{publications_, now});
  }
  // A blob can come back: dropped at publication 3 and used again at 4, it must leave the queue,
  // or collect() would delete a live blob.
  for (const BlobId& id : live) dropped_.erase(id);
  live_ = std::move(live);
  return {};
}

std::unordered_set<BlobId> SnapshotPublisher::reachable_from_other_databases() const {
  std::unordered_set<BlobId> out;
  auto names = writer_->root_names();
  if (!names) return out;
  const std::string ours = store::db_root_name(database_);
  for (const std::string& name : *names) {
    if (!name.starts_with("db:") || name == ours) continue;
    auto bytes = writer_->get_root(name);
    if (!bytes || !*bytes) continue;
    auto record = store::DbRoot::decode(**bytes);
    if (!record || !record->roots) continue;
    for (const BlobId& root : *record->roots) {
      // The root itself is kept even when its blob cannot be read below. A lone segment has no
      // children to add.
      out.insert(root);
      auto blob = writer_->get_blob(root);
      if (!blob || !*blob || !store::snapshot::is_index_manifest(**blob)) continue;
      auto children = store::snapshot::decode_index_manifest(**blob);
      if (children) out.insert(children->begin(), children->end());
    }
  }
  return out;
}

std::expected<std::size_t, std::string> SnapshotPublisher::collect(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The ids are gathered first, because erasing from dropped_ while looping over it would
  // invalidate the loop's iterator.
  std::vector<BlobId> due;
  for (const auto& [id, d] : dropped_) {
    // Both waits must be over. With grace_publications at 2, a blob dropped at publication 5 is
    // due from publication 7 on, and then only once options_.grace has passed since the drop.
    if (publications_ >= d.publication + options_.grace_publications &&
        now - d.at >= options_.grace)
      due.push_back(id);
  }
  if (due.empty()) return 0;
  // Another database's snapshot may hold a blob with the same bytes.
  const auto elsewhere = reachable_from_other_databases();
  std::size_t deleted = 0;
  for (const BlobId& id : due) {
    dropped_.erase(id);
    if (elsewhere.contains(id)) continue;
    if (auto r = writer_->delete_blob(id); !r)
      return std::unexpected(where_ + ": cannot delete the blob " + std::string(id.text()) + ": " +
                             r.error().message());
    // Without this, put() would skip the write when a later publication needs the same bytes
    // again.
    stored_.erase(id);
    ++deleted;
  }
  return deleted;
}

std::uint64_t SnapshotPublisher::published_basis_t() const {
  std::lock_guard lock(mu_);
  return basis_t_;
}

std::size_t SnapshotPublisher::live_blobs() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t SnapshotPublisher::dropped_blobs() const {
  std::lock_guard lock(mu_);
  return dropped_.size();
}

}  // namespace velsar::standin
