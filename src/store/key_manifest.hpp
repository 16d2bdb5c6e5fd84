// KeyManifest: the decoded key manifest of an encrypted database.
//
// The manifest is a small text root named "keys:" followed by the database name. It names the
// key-encryption key, lists the storage keys (one per epoch, each wrapped under the
// key-encryption key) and the protection-class keys. Its text, line by line (a line ends at a
// line feed, optionally preceded by a carriage return; the last line needs no line feed):
//
//   velsar-keys-v<format>            format 0 or 1
//   <key-encryption key id>          the whole line, kept as written, not empty
//   <N>                              storage-key count
//   N lines: <epoch> <kek epoch> aes-256 <active|retiring|retired> <timestamp> <basis>
//            <live objects> <wrapped key in hex>      (fields split at every single space)
//   <M>                              class-key count
//   M lines: <class id> <epoch> <key id>   (split at the first two spaces; the id keeps the rest)
//
// Numbers are decimal with an optional "+" (the timestamp may also be negative) and must fit
// their field. Nothing may follow the class lines, not even an empty line. Decoding stops at the
// first fault with one error; nothing is repaired or skipped. The system only reads manifests.
//
// Everything here is a plain value or a pure function, safe to use from any thread, except
// unwrap_storage_keys, which asks a key source. The input is untrusted: counts from the text
// reserve nothing, every loop consumes a line. Errors are the storage error's key-manifest cases.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypt/key_id.hpp"
#include "crypt/keyring.hpp"
#include "crypt/secret_key.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

// "keys:" followed by `database`, plain concatenation.
std::string keys_root_name(std::string_view database);

enum class StorageKeyState : std::uint8_t {
  Active = 0,
  Retiring = 1,
  Retired = 2,
};

// "active", "retiring" or "retired".
std::string_view storage_key_state_text(StorageKeyState state);
// The state written exactly as `text` (byte for byte, case-sensitive, no surrounding spaces),
// or none.
std::optional<StorageKeyState> parse_storage_key_state(std::string_view text);

struct StorageKey {
  std::uint32_t epoch = 0;
  // The epoch of the key-encryption key that wraps this key.
  std::uint32_t kek_epoch = 0;
  StorageKeyState state = StorageKeyState::Active;
  // Carried, not read by the system.
  std::int64_t timestamp = 0;
  // A transaction number; never decreases along the manifest's storage keys.
  std::uint64_t basis = 0;
  // Carried, not read by the system.
  std::uint64_t live_objects = 0;
  // The storage key wrapped under the key-encryption key (not plain key material).
  std::string wrapped_key;

  friend bool operator==(const StorageKey&, const StorageKey&) = default;
};

struct ProtectionClassKey {
  std::uint64_t class_id = 0;
  std::uint32_t epoch = 0;
  crypt::KeyId key_id;

  friend bool operator==(const ProtectionClassKey&, const ProtectionClassKey&) = default;
};

// Plain storage keys by storage-key epoch, as the decrypting storage layer holds them.
using StorageKeys = std::map<std::uint32_t, crypt::SecretKey>;

struct KeyManifest {
  // The newest format this system reads.
  static constexpr std::uint32_t kSupportedFormat = 1;
  static constexpr std::string_view kHeaderPrefix = "velsar-keys-v";
  static constexpr std::string_view kAlgorithm = "aes-256";

  std::uint32_t format = kSupportedFormat;
  crypt::KeyId kek_id;
  // In manifest order; epochs strictly ascending once validated.
  std::vector<StorageKey> storage_keys;
  // In manifest order; class ids strictly ascending once validated.
  std::vector<ProtectionClassKey> class_keys;

  // Decodes the manifest text `bytes`, then validates it. Errors: StoreError::InvalidKeyManifest
  // with the fault's detail, KeyManifestTooNew for a format above 1, UnsupportedAlgorithm for an
  // algorithm other than "aes-256", Key holding KeyError::EmptyIdentity for an empty key id.
  static std::expected<KeyManifest, StoreError> decode(std::string_view bytes);

  // Checks, in order: neighbouring storage keys have strictly ascending epochs and bases that do
  // not decrease; neighbouring class keys have strictly ascending class ids; when there is a
  // storage key, exactly one is active. Errors are StoreError::InvalidKeyManifest.
  static std::expected<void, StoreError> validate(const KeyManifest& manifest);

  // The plain key of every storage key, filed under its epoch. `keyring` is asked for each
  // storage key in manifest order, one request at a time (each awaited before the next is made),
  // with `kek_id`, the key's kek_epoch and its wrapped key; a later key of an epoch already filed
  // replaces the earlier one. The first failure ends the unwrapping with StoreError::Key holding
  // the key source's KeyError; no later key is asked for and the keys unwrapped so far are wiped.
  // A manifest without storage keys gives an empty map and asks nothing.
  // REQUIRES: this manifest and `keyring` outlive the awaitable.
  asio::awaitable<std::expected<StorageKeys, StoreError>> unwrap_storage_keys(
      crypt::Keyring& keyring) const;

  friend bool operator==(const KeyManifest&, const KeyManifest&) = default;
};

}  // namespace velsar::store
