// Writers that publish a database into a file-system store (or, with pg_store_writer.hpp, a
// PostgreSQL store) exactly as the transactor does: blobs
// named by their digest, segments of length-prefixed index keys, index manifests, root records and
// the metadata root. Test stand-ins (the development transactor, snapshot-load and cache tests,
// benchmarks) use them to make what the system reads.
//
// The byte formats come from the same places the readers use (key encoding of core::Datom, the
// magic and header constants of velsar_store), so writers and readers cannot drift apart.
// Plain functions, and a writer object that holds only its root path; a writer is not meant to
// be shared between threads while it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "core/index.hpp"
#include "store/blob_id.hpp"
#include "store/root_record.hpp"
#include "store/store_error.hpp"

namespace velsar::standin {

// A segment holding `keys` in order: each an eight-byte big-endian length and the key bytes.
std::string encode_segment(std::span<const std::string> keys);

// An index manifest listing `children` in order, each id on its own line after the magic line,
// every line ended by a line feed.
std::string encode_index_manifest(std::span<const store::BlobId> children);

// The text of a root record holding every field of `root`: the header line (when `with_header`),
// lead_number, basis_t, the four ids or four lines "-", then the six trailing fields (an empty
// text written as "-"). Decoding the text gives `root` back; without the header, its format is 1.
std::string encode_root_record(const store::DbRoot& root, bool with_header = true);

// The full keys of `datoms` in `index` order, sorted bytewise as the index holds them.
std::vector<std::string> sorted_index_keys(std::span<const core::Datom> datoms, core::Index index);

// Where publish_snapshot writes: a store that takes blobs and roots. The reads, the listing of
// roots and the deletion serve a transactor that publishes incrementally and collects the blobs
// it no longer reaches (snapshot_publisher.hpp).
class StoreWriter {
 public:
  using ReadResult = std::expected<std::optional<std::string>, store::StoreError>;

  virtual ~StoreWriter() = default;
  // Stores `bytes` under their digest and returns it; an existing blob is left as it is.
  virtual std::expected<store::BlobId, store::StoreError> put_blob(std::string_view bytes) const = 0;
  // Writes (or replaces) the root `name`. A durable writer makes every blob put before it
  // durable first, so a root never names a blob a crash could lose.
  virtual std::expected<void, store::StoreError> put_root(std::string_view name,
                                                          std::string_view bytes) const = 0;
  // The blob `id` (digest checked) or the root `name`, absent when the store has none.
  virtual ReadResult get_blob(const store::BlobId& id) const = 0;
  virtual ReadResult get_root(std::string_view name) const = 0;
  // The names of every root, in no particular order.
  virtual std::expected<std::vector<std::string>, store::StoreError> root_names() const = 0;
  // Deletes the blob `id`; a blob already gone is no failure.
  virtual std::expected<void, store::StoreError> delete_blob(const store::BlobId& id) const = 0;
};

class FsStoreWriter final : public StoreWriter {
 public:
  // Writes into the store at `root`, creating root/"blobs" and root/"roots" when missing. Blobs
  // and roots are written to a temporary file (a name beginning with ".tmp-", which no reader
  // looks up) and renamed into place, so a reader or a crash never meets half a file. With
  // `durable`, the files and the renames are also synced to disk before put_root returns, and
  // temporary files a crash left behind are removed here.
  static std::expected<FsStoreWriter, store::StoreError> create(std::filesystem::path root,
                                                                bool durable = false);

  const std::filesystem::path& root() const { return root_; }

  // Stores `bytes` under their digest and returns it; an existing blob is left as it is.
  std::expected<store::BlobId, store::StoreError> put_blob(std::string_view bytes) const override;
  // Stores `bytes` under the file name `name` in "blobs", whatever their digest (for tests of
  // corrupt or misnamed blobs).
  std::expected<void, store::StoreError> put_blob_file(std::string_view name,
                                                       std::string_view bytes) const;
  // Writes (or replaces) the root `name`. REQUIRES: `name` is a single path component.
  std::expected<void, store::StoreError> put_root(std::string_view name,
                                                  std::string_view bytes) const override;
  ReadResult get_blob(const store::BlobId& id) const override;
  ReadResult get_root(std::string_view name) const override;
  std::expected<std::vector<std::string>, store::StoreError> root_names() const override;
  std::expected<void, store::StoreError> delete_blob(const store::BlobId& id) const override;
  // The ids of every blob file (names that are not blob ids are left out).
  std::expected<std::vector<store::BlobId>, store::StoreError> blob_ids() const;

 private:
  FsStoreWriter(std::filesystem::path root, bool durable)
      : root_(std::move(root)), durable_(durable) {}
  std::expected<void, store::StoreError> write_into(const char* dir, std::string_view name,
                                                    std::string_view bytes) const;

  std::filesystem::path root_;
  bool durable_ = false;
};

struct PublishOptions {
  // Keys per segment; 0 writes each index as one segment blob named by the root record directly
  // (no manifest).
  std::size_t keys_per_segment = 4096;
  std::uint32_t format = 4;
  std::uint64_t lead_number = 1;
  // The stored form of each blob (segments and index manifests, in the order they are written),
  // e.g. an encrypted blob; empty: blobs are stored as they are. Roots are always stored as they
  // are.
  std::function<std::string(std::string_view blob)> seal = nullptr;
};

struct PublishedSnapshot {
  store::DbRoot root;                        // the record written under db_root_name
  std::vector<store::BlobId> eavt_segments;  // the EAVT segments in manifest order, as stored
  std::vector<std::string> eavt_keys;        // every EAVT key in order
};

// Publishes `datoms` as the snapshot of `database` with basis `basis_t`: the four indexes (keys
// sorted, cut into segments, each listed by a manifest unless keys_per_segment is 0), the
// metadata root (`metadata_payload` as given, a wire-codec metadata payload) and, last, the root
// record naming the four index roots in the order EAVT, AEVT, AVET, VAET.
std::expected<PublishedSnapshot, store::StoreError> publish_snapshot(
    const StoreWriter& writer, std::string_view database, std::span<const core::Datom> datoms,
    std::uint64_t basis_t, std::string_view metadata_payload, const PublishOptions& options = {});

}  // namespace velsar::standin
