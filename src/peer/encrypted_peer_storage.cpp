/*
 * Turns a stored blob into plain bytes in one pass: fetch from the layer below, digest check,
 * header parse, key lookup, decryption. The first step that fails ends the read with its own
 * error, so plain bytes exist only after all of them succeed.
 */
#include "peer/encrypted_peer_storage.hpp"

#include <optional>
#include <utility>

#include "crypt/encrypted_blob.hpp"
#include "store/digest.hpp"

namespace velsar::peer {

asio::awaitable<store::ReadResult> EncryptedPeerStorage::get_blob(store::BlobId id) const {
  store::ReadResult read = co_await inner_->get_blob(id);
  if (!read || !*read) co_return read;
  // A reference into `read`, not a copy; `read` must stay alive and unmodified until decrypt_blob
  // has used these bytes.
  const std::string& stored = **read;
  // Tampered or misnamed bytes are caught here, before any of them reaches the cipher.
  if (!store::digest_matches(id, stored)) {
    co_return std::unexpected(store::StoreError::digest_mismatch(std::move(id)));
  }
  auto header = crypt::parse_blob_header(stored);
  if (!header) co_return std::unexpected(store::StoreError::crypt(header.error()));
  const auto key = keys_.find(header->epoch);
  if (key == keys_.end()) {
    co_return std::unexpected(store::StoreError::unavailable_epoch(header->epoch));
  }
  auto plain = crypt::decrypt_blob(key->second, stored);
  if (!plain) co_return std::unexpected(store::StoreError::crypt(plain.error()));
  co_return std::optional<std::string>(std::move(*plain));
}

}  // namespace velsar::peer
