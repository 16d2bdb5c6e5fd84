// Opening and reading regular files, for the stores and the segment cache, so that a file is what
// it seems: a symbolic link in place of the file is never followed, and a FIFO, a device or a
// socket is refused before anything waits on it (the open does not block, and the descriptor is
// checked before it is read).
//
// Thread safety: free functions with no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/unique_fd.hpp"

namespace velsar::store {

// Why a file could not be opened or read.
struct FileError {
  // The errno value of the failing call (ELOOP for a symbolic link, EISDIR for a directory), or 0
  // when the name holds a FIFO, a device or a socket.
  int os_code = 0;

  bool not_regular() const { return os_code == 0; }
  // The display text: the operating system's description, or kNotRegularText.
  std::string message() const;

  static constexpr std::string_view kNotRegularText = "not a regular file";
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Opens `name` relative to the directory open as `dir_fd` (or AT_FDCWD) for reading: without
// following a symbolic link at the last component, without waiting for a writer or a device, and
// only when it is a regular file. The descriptor it returns blocks as usual.
std::expected<UniqueFd, FileError> open_regular_file(int dir_fd, const char* name);

// The whole content of the regular file open as `fd`, read from its current offset. The buffer
// is first sized for `expected_size` bytes, or for the size the file has now; the file may change
// while it is read, so reading goes on until end of file and the buffer grows as needed. Only the
// bytes read are written (the buffer is not zero-filled first).
std::expected<std::string, FileError> read_whole_file(
    int fd, std::optional<std::uint64_t> expected_size = {});

// open_regular_file(AT_FDCWD, path), then read_whole_file of it. Directories on the way to the
// last component are resolved as usual.
std::expected<std::string, FileError> read_whole_file(
    const std::filesystem::path& path, std::optional<std::uint64_t> expected_size = {});

}  // namespace velsar::store
