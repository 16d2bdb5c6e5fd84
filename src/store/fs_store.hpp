// FsStore: the blobs and roots that the transactor publishes into a directory tree.
//
// Layout under the store root: "blobs"/<blob id> holds a blob's bytes (the id text used unchanged
// as the file name), "roots"/<root name> a root's bytes. The store looks at nothing else. It only
// reads: no call writes, moves or deletes a blob or a root. It opens only regular files, without
// following a symbolic link in place of a blob or a root, so a read never waits on a FIFO or a
// device.
//
// Thread safety: the store holds nothing but its root path, so any number of reads may run at
// once from any thread. The file reads themselves are the plain functions read_blob and read_root;
// the asynchronous get and get_root run them on the run time's blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/blob_id.hpp"
#include "store/blob_store.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

class FsStore final : public BlobStore, public RootStore {
 public:
  // Creates root/"blobs" and then root/"roots", each with every missing parent (permission bits
  // 0777 before the file-creation mask); directories already there are accepted. The first
  // failure is StoreError::Io, and "roots" is not attempted when "blobs" failed.
  static std::expected<FsStore, StoreError> open(std::filesystem::path root);

  // A store over `root` as it is, creating nothing: what is missing reads as absent. Used for a
  // store that another process owns and that must be opened, never created.
  static FsStore attach(std::filesystem::path root) { return FsStore(std::move(root)); }

  const std::filesystem::path& root() const { return root_; }

  // read_blob of a copy of the root path and `id`, as one task on the run time's blocking pool.
  // A task that fails instead of returning is StoreError::BlockingTask with its text.
  asio::awaitable<ReadResult> get(BlobId id) const override;
  // read_root of a copy of the root path and `name`, as one task on the blocking pool.
  asio::awaitable<ReadResult> get_root(std::string name) const override;

  // root/"roots"/name, or StoreError::InvalidRootName (a copy of the name) for the empty name,
  // ".", "..", and every name holding "/", a backslash or a NUL byte. Every other name is
  // accepted unchanged (colons, spaces, leading dots, non-ASCII).
  std::expected<std::filesystem::path, StoreError> root_path(std::string_view name) const;

  // The blob read, run on the calling thread. Absent when the file's metadata cannot be read
  // (missing file, missing "blobs", permission, dangling link; the metadata check follows links);
  // StoreError::Io when the file is there but cannot be read: a directory, a symbolic link (never
  // followed when the file is opened), a FIFO, a device or a socket (refused before anything
  // waits on them); StoreError::DigestMismatch (the requested id) when its bytes do not hash to
  // `id`.
  static ReadResult read_blob(
      const std::filesystem::path& root, const BlobId& id);

  // The root read, run on the calling thread. StoreError::InvalidRootName for a refused name;
  // absent when the file does not exist; StoreError::Io for every other failure, a symbolic
  // link, a FIFO or another special file in place of the root included; otherwise the bytes,
  // unchecked.
  static ReadResult read_root(
      const std::filesystem::path& root, std::string_view name);

 private:
  explicit FsStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

}  // namespace velsar::store
