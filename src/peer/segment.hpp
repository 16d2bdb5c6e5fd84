// Reading a published snapshot's index through the peer storage stack: the keys of an index root
// (a manifest and its segments, or a single segment) and their conversion into datoms.
//
// Plain functions; thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/datom.hpp"
#include "core/decode_error.hpp"
#include "db/snapshot_datoms.hpp"
#include "peer/peer_storage.hpp"
#include "store/blob_id.hpp"
#include "store/store_error.hpp"

namespace velsar::peer {

// One segment's keys in order, as views into `bytes`, which it owns. The bytes sit in a box of
// their own, so moving a SegmentKeys (to another thread, say) keeps the views valid; they are
// released with it.
struct SegmentKeys {
  std::unique_ptr<const std::string> bytes;
  std::vector<std::string_view> keys;
};

// The start of reading the index whose root blob is `root`: the root is either an index
// manifest, whose children are the index's segments in order, or itself the index's one
// segment, whose keys are then split out. An absent root is StoreError::MissingBlob with its id;
// a read error, a malformed manifest or a truncated segment is that error.
// REQUIRES: `storage` outlives the awaitable.
using IndexRoot = std::variant<std::vector<store::BlobId>, SegmentKeys>;
asio::awaitable<std::expected<IndexRoot, store::StoreError>> read_index_root(
    const PeerStorage& storage, store::BlobId root);

// The keys of the index segment `id` (a child of an index manifest). An absent blob is
// StoreError::MissingBlob with its id; a read error or a truncated segment is that error.
// REQUIRES: `storage` outlives the awaitable.
asio::awaitable<std::expected<SegmentKeys, store::StoreError>> read_index_segment(
    const PeerStorage& storage, store::BlobId id);

// Every key of the index whose root blob is `root`, in order. The root is either an index
// manifest, whose children are read one at a time in manifest order and their keys appended, or
// itself one segment. An absent blob is StoreError::MissingBlob with its id; a read error, a
// malformed manifest or a truncated segment ends the read with that error and nothing partial is
// returned. Each segment's bytes are released once its keys are copied out.
// REQUIRES: `storage` outlives the awaitable.
asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> load_index_keys(
    const PeerStorage& storage, store::BlobId root);

// The datoms that `keys` (full EAVT datom keys) describe, in the same order, or the first key's
// DecodeError. The datoms do not refer to `keys`.
std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys);
// The same, appending to `datoms` (which reserves room for them all first); on an error
// `datoms` holds those of the keys before the bad one.
std::expected<void, core::DecodeError> append_datoms_from_eavt_keys(
    std::span<const std::string_view> keys, db::SnapshotDatoms& datoms);

}  // namespace velsar::peer
