// Publishing an encrypted database into a file-system store, as the transactor does for a
// database with storage keys: the key manifest root, then the snapshot with every blob stored
// as an encrypted blob. Connection and snapshot-load tests read it back with the keyring of the
// same EncryptedKeys.
//
// A plain function; like the other writers, not meant to run on one store from two threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/datom.hpp"
#include "store/store_error.hpp"
#include "testing/encrypted_keys.hpp"
#include "testing/store_writer.hpp"

namespace velsar::standin {

// Writes the manifest of `keys` as the root "keys:" followed by `database`, then publishes the
// snapshot as publish_snapshot does, every blob (segments and index manifests) encrypted with a
// fresh random nonce under the storage keys of `keys` taken in turn in ascending epoch order
// (the first blob under the lowest epoch, the next under the next one, and round again), so a
// snapshot of several blobs uses several epochs. The metadata and root records stay plain, as
// roots always are. Any `seal` in `options` is replaced.
// REQUIRES: `keys.storage_keys` is not empty.
std::expected<PublishedSnapshot, store::StoreError> publish_encrypted_snapshot(
    const FsStoreWriter& writer, std::string_view database, const EncryptedKeys& keys,
    std::span<const core::Datom> datoms, std::uint64_t basis_t, std::string_view metadata_payload,
    PublishOptions options = {});

}  // namespace velsar::standin
