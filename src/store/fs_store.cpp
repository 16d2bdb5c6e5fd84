#include "store/fs_store.hpp"

#include <cerrno>
#include <system_error>

#include "runtime/runtime.hpp"
#include "store/digest.hpp"
#include "store/regular_file.hpp"

namespace velsar::store {

namespace {

namespace fs = std::filesystem;

std::expected<void, IoError> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::os(ec.value() != 0 ? ec.value() : EIO));
  // create_directories reports success for an existing non-directory on some library versions.
  if (!fs::is_directory(dir, ec)) return std::unexpected(IoError::os(ENOTDIR));
  return {};
}

// Runs `read` on the blocking pool. Exceptions (an allocation that fails for a huge file) do not
// cross the pool: they become StoreError::BlockingTask with their text.
//
// g++ 12 destroys a lambda passed as a temporary to a coroutine inside co_await twice, so every
// closure handed to a coroutine here is a named local moved in.
template <class Read>
asio::awaitable<ReadResult> on_blocking_pool(Read read) {
  auto task = [read = std::move(read)]() -> ReadResult {
    try {
      return read();
    } catch (const std::exception& e) {
      return std::unexpected(StoreError::blocking_task(e.what()));
    } catch (...) {
      return std::unexpected(StoreError::blocking_task("unknown failure"));
    }
  };
  co_return co_await runtime::run_blocking(std::move(task));
}

// A NUL byte is refused too: the operating system would end the path there and so read another
// root than the one named.
std::expected<fs::path, StoreError> checked_root_path(const fs::path& root, std::string_view name) {
  const bool refused = name.empty() || name == "." || name == ".." ||
                       name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (refused) return std::unexpected(StoreError::invalid_root_name(std::string(name)));
  return root / "roots" / fs::path(std::string(name));
}

StoreError io_error(const FileError& e) {
  return StoreError::io(e.not_regular() ? IoError::other(std::string(FileError::kNotRegularText))
                                        : IoError::os(e.os_code));
}

}  // namespace

std::expected<FsStore, StoreError> FsStore::open(fs::path root) {
  if (auto r = make_directories(root / "blobs"); !r) {
    return std::unexpected(StoreError::io(r.error()));
  }
  if (auto r = make_directories(root / "roots"); !r) {
    return std::unexpected(StoreError::io(r.error()));
  }
  return FsStore(std::move(root));
}

std::expected<fs::path, StoreError> FsStore::root_path(std::string_view name) const {
  return checked_root_path(root_, name);
}

ReadResult FsStore::read_blob(const fs::path& root, const BlobId& id) {
  const fs::path path = root / "blobs" / fs::path(std::string(id.text()));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  if (!digest_matches(id, *bytes)) return std::unexpected(StoreError::digest_mismatch(id));
  return std::optional<std::string>(std::move(*bytes));
}

ReadResult FsStore::read_root(const fs::path& root, std::string_view name) {
  auto path = checked_root_path(root, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole_file(*path);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

asio::awaitable<ReadResult> FsStore::get(BlobId id) const {
  auto read = [root = root_, id = std::move(id)] { return read_blob(root, id); };
  co_return co_await on_blocking_pool(std::move(read));
}

asio::awaitable<ReadResult> FsStore::get_root(std::string name) const {
  auto read = [root = root_, name = std::move(name)] { return read_root(root, name); };
  co_return co_await on_blocking_pool(std::move(read));
}

}  // namespace velsar::store
