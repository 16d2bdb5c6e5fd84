// BlobStore and RootStore: the two read interfaces every store implements.
//
// BlobStore reads content-addressed blobs: bytes it returns always hash to the id asked for, and a
// store that finds other bytes returns StoreError::DigestMismatch instead. RootStore reads small
// mutable records by name, unchecked. Absence is an empty result, never an error.
//
// Stores are shared by reference between tasks on several threads; several reads may run at
// once. The operations take their arguments by value, so the awaitable owns everything it needs
// and may be awaited after the caller's variables are gone; the store itself must outlive it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "store/blob_id.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

// A read's outcome: the bytes, none when absent, or the store's error.
using ReadResult = std::expected<std::optional<std::string>, StoreError>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The blob named `id`, looked up as written (an upper-case id never finds lower-case files).
  virtual asio::awaitable<ReadResult> get(BlobId id) const = 0;
};

class RootStore {
 public:
  virtual ~RootStore() = default;
  // The root named `name`, its bytes as stored.
  virtual asio::awaitable<ReadResult> get_root(std::string name) const = 0;
};

}  // namespace velsar::store
