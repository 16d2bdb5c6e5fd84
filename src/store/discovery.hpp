// The storage a transactor names: what to open (DiscoveredStoreSpec), and the opened store
// (DiscoveredStore). Reading the transactor's description into a spec is storage discovery's part
// (ffi/storage_discovery.hpp); this file knows no wire message.
//
// Only a file-system directory and PostgreSQL can be reached from a peer process; every other
// backend is a refusal with its text. Storage named by the transactor belongs to it: opening a
// description creates nothing (no directory, no table).
//
// Plain values; a DiscoveredStore is shared by reference between tasks like the store it holds.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "store/blob_store.hpp"
#include "store/fs_store.hpp"
#include "store/postgres_store.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

inline constexpr std::string_view kMemoryRefusal =
    "memory storage is confined to the transactor process";
inline constexpr std::string_view kTursoRefusal = "this build lacks Turso direct-storage support";
inline constexpr std::string_view kS3Refusal = "this build lacks S3 direct-storage support";
// What the caller reports for an Unsupported case without a text.
inline constexpr std::string_view kNoBackendRefusal =
    "transactor returned no direct-storage backend";
// An opened discovered store: a file-system or a PostgreSQL store.
class DiscoveredStore final : public BlobStore, public RootStore {
 public:
  struct Filesystem {
    FsStore store;
  };
  struct Postgres {
    PostgresBlobStore store;
  };
  using Value = std::variant<Filesystem, Postgres>;

  explicit DiscoveredStore(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }

  // get and get_root of the store held, results and errors unchanged.
  asio::awaitable<ReadResult> get(BlobId id) const override;
  asio::awaitable<ReadResult> get_root(std::string name) const override;

 private:
  Value value_;
};

struct DiscoveredStoreSpec {
  struct Filesystem {
    std::filesystem::path root;  // the transactor's data_dir joined with "store"
    friend bool operator==(const Filesystem&, const Filesystem&) = default;
  };
  struct Postgres {
    // Holds credentials: never printed, logged or put into an error.
    std::string connection_string;
    friend bool operator==(const Postgres&, const Postgres&) = default;
  };
  struct Unsupported {
    std::optional<std::string> reason;  // none when the description names no backend
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  std::variant<Filesystem, Postgres, Unsupported> value;

  // Opens the store the description names, creating nothing. File system: as
  // open_existing_filesystem, run on the blocking pool. PostgreSQL:
  // PostgresBlobStore::connect_existing, which fails when no connection can be made
  // (StoreError::NativeCerts, PoolConfig or Pool).
  // Unsupported: nothing is opened and the result is StoreError::Io of the kind "other" with the
  // refusal text (kNoBackendRefusal when there is none); callers normally report the refusal
  // without calling this.
  asio::awaitable<std::expected<DiscoveredStore, StoreError>> open_existing() const;

  // The file-system case of open_existing, run on the calling thread: root/"blobs" and then
  // root/"roots" must each be an existing directory (symbolic links followed; a path that cannot
  // be examined counts as missing), else StoreError::LocalStorageUnreachable with the root.
  // Creates nothing.
  static std::expected<DiscoveredStore, StoreError> open_existing_filesystem(
      const std::filesystem::path& root);

  friend bool operator==(const DiscoveredStoreSpec&, const DiscoveredStoreSpec&) = default;
};

}  // namespace velsar::store
