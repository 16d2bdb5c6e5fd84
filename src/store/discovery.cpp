/*
 * Turns a storage description into an opened store and forwards reads to it. Opening branches on
 * the description's case: a directory check on the blocking pool, a PostgreSQL connection, or a
 * refusal error. The opened store holds one of two backends, and each read picks the backend by
 * that case.
 */
#include "store/discovery.hpp"

#include <system_error>

#include "runtime/runtime.hpp"

namespace velsar::store {

namespace fs = std::filesystem;

std::expected<DiscoveredStore, StoreError> DiscoveredStoreSpec::open_existing_filesystem(
    const fs::path& root) {
  for (const char* dir : {"blobs", "roots"}) {
    std::error_code ec;
    // With an error_code argument a failed lookup gives false instead of throwing, so it ends in
    // the same error.
    if (!fs::is_directory(root / dir, ec)) {
      return std::unexpected(StoreError::local_storage_unreachable(root));
    }
  }
  return DiscoveredStore(DiscoveredStore::Filesystem{FsStore::attach(root)});
}

asio::awaitable<std::expected<DiscoveredStore, StoreError>> DiscoveredStoreSpec::open_existing()
    const {
  using Result = std::expected<DiscoveredStore, StoreError>;
  if (const auto* fs_spec = std::get_if<Filesystem>(&value)) {
    // A named closure: g++ 12 destroys a temporary one inside co_await twice.
    auto open = [root = fs_spec->root]() -> Result {
      try {
        return open_existing_filesystem(root);
      } catch (const std::exception& e) {
        // Turns a standard exception into an error value, so the caller handles one kind of
        // failure.
        return std::unexpected(StoreError::blocking_task(e.what()));
      }
    };
    co_return co_await runtime::run_blocking(std::move(open));
  }
  if (const auto* pg_spec = std::get_if<Postgres>(&value)) {
    auto store = co_await PostgresBlobStore::connect_existing(pg_spec->connection_string);
    if (!store) co_return std::unexpected(std::move(store.error()));
    co_return DiscoveredStore(DiscoveredStore::Postgres{std::move(*store)});
  }
  const auto& reason = std::get<Unsupported>(value).reason;
  co_return std::unexpected(
      StoreError::io(IoError::other(reason ? *reason : std::string(kNoBackendRefusal))));
}

asio::awaitable<ReadResult> DiscoveredStore::get(BlobId id) const {
  if (const auto* pg_case = std::get_if<Postgres>(&value_)) {
    // The pointer refers into this object, which must outlive the awaited read.
    co_return co_await pg_case->store.get(std::move(id));
  }
  co_return co_await std::get<Filesystem>(value_).store.get(std::move(id));
}

asio::awaitable<ReadResult> DiscoveredStore::get_root(std::string name) const {
  if (const auto* pg_case = std::get_if<Postgres>(&value_)) {
    co_return co_await pg_case->store.get_root(std::move(name));
  }
  // A third alternative in Value would need its own branch, or std::get would throw here.
  co_return co_await std::get<Filesystem>(value_).store.get_root(std::move(name));
}

}  // namespace velsar::store
