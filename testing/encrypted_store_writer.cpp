/*
 * Stores the key manifest root first, then hands the snapshot to publish_snapshot with a seal
 * callback that encrypts each blob; if the root cannot be written, no snapshot is published.
 */
#include "testing/encrypted_store_writer.hpp"

#include <cstdlib>
#include <string>

#include "store/key_manifest.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/key_manifest_writer.hpp"

namespace velsar::standin {

std::expected<PublishedSnapshot, store::StoreError> publish_encrypted_snapshot(
    const FsStoreWriter& writer, std::string_view database, const EncryptedKeys& keys,
    std::span<const core::Datom> datoms, std::uint64_t basis_t, std::string_view metadata_payload,
    PublishOptions options) {
  if (keys.storage_keys.empty()) std::abort();
  if (auto r = writer.put_root(store::keys_root_name(database), write_key_manifest(keys.manifest));
      !r) {
    return std::unexpected(r.error());
  }
  auto next = keys.storage_keys.begin();
  // The callback carries its own position in the key map, advanced on each call: with epochs 1 and
  // 2, successive blobs get 1, 2, 1. It refers to keys, which must outlive its use.
  options.seal = [&keys, next](std::string_view blob) mutable {
    const auto& [epoch, key] = *next;
    if (++next == keys.storage_keys.end()) next = keys.storage_keys.begin();
    return encrypt_blob(key, epoch, blob);
  };
  return publish_snapshot(writer, database, datoms, basis_t, metadata_payload, options);
}

}  // namespace velsar::standin
