// load_current_snapshot: builds the database value a database's published snapshot holds, read
// straight from shared storage.
//
// Reads, strictly one after another: the root "db:<database>", the root "meta:<database>", then
// the EAVT index, its root and then segment by segment (read_index_root, read_index_segment);
// each segment is decoded on the run time's blocking pool as it arrives, several at once, while
// the reads go on. Thread-safe; the storage's own layers do their locking.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "db/db.hpp"
#include "peer/peer_storage.hpp"
#include "peer/snapshot_error.hpp"

namespace velsar::peer {

// The value of the snapshot published for `database`, or nullopt when none is published (no
// "db:" root, or a root record whose four roots are "-"). Errors, in the order of the reads:
// a storage error is SnapshotError::Store; a root record that does not decode, MalformedRoot; a
// format above kSupportedStorageFormat, FormatTooNew; no "meta:" root, MissingMetadataRoot; a
// metadata payload that does not decode, Codec; the index's first key that does not decode,
// Decode. A failure builds no value.
// REQUIRES: `storage` is not null.
asio::awaitable<std::expected<std::optional<db::Db>, SnapshotError>> load_current_snapshot(
    std::shared_ptr<const PeerStorage> storage, std::string database);

}  // namespace velsar::peer
