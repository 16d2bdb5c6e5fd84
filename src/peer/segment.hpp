// Reading a published snapshot's index through the peer storage stack: the keys of an index root
// (a manifest and its segments, or a single segment) and their conversion into datoms.
//
// Plain functions; thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/datom.hpp"
#include "core/decode_error.hpp"
#include "peer/peer_storage.hpp"
#include "store/blob_id.hpp"
#include "store/store_error.hpp"

namespace velsar::peer {

// Reads the index whose root blob is `root` segment by segment, as load_index_keys does, and
// hands each segment's keys to `take` as soon as they are split out, in index order, as views
// into the segment's bytes that stay valid during that call only; the bytes are released after
// it. Ends with the first error load_index_keys would give; segments handed over before it stay
// handed over. REQUIRES: `storage` outlives the awaitable.
asio::awaitable<std::expected<void, store::StoreError>> for_each_index_segment(
    const PeerStorage& storage, store::BlobId root,
    std::function<void(std::span<const std::string_view>)> take);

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
// The same, appending to `datoms`; on an error `datoms` holds those of the keys before the bad one.
std::expected<void, core::DecodeError> append_datoms_from_eavt_keys(
    std::span<const std::string_view> keys, std::vector<core::Datom>& datoms);

}  // namespace velsar::peer
