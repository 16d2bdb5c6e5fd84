#include "store/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velsar::store {

std::string FileError::message() const {
  if (not_regular()) return std::string(kNotRegularText);
  return std::generic_category().message(os_code);
}

std::expected<UniqueFd, FileError> open_regular_file(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open of a FIFO without a writer (or of a device) from waiting; it is
  // cleared again once the descriptor is known to be a regular file.
  UniqueFd fd{::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (!fd.valid()) return std::unexpected(FileError{errno});
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError{errno});
  // A directory fails as reading it would.
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(FileError{errno});
  }
  return fd;
}

std::expected<std::string, FileError> read_whole_file(int fd,
                                                      std::optional<std::uint64_t> expected_size) {
  if (!expected_size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(FileError{errno});
    expected_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // One byte more than expected lets the usual read see the end of the file without growing the
  // buffer.
  std::size_t capacity = static_cast<std::size_t>(*expected_size) + 1;
  std::string out;
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) capacity = capacity < 4096 ? 4096 : capacity * 2;
    int err = 0;
    bool eof = false;
    out.resize_and_overwrite(capacity, [&](char* p, std::size_t n) {
      while (used < n) {
        const ssize_t got = ::read(fd, p + used, n - used);
        if (got < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (got == 0) {
          eof = true;
          break;
        }
        used += static_cast<std::size_t>(got);
      }
      return used;
    });
    if (err != 0) return std::unexpected(FileError{err});
    if (eof) return out;
  }
}

std::expected<std::string, FileError> read_whole_file(const std::filesystem::path& path,
                                                      std::optional<std::uint64_t> expected_size) {
  auto fd = open_regular_file(AT_FDCWD, path.c_str());
  if (!fd) return std::unexpected(fd.error());
  return read_whole_file(fd->get(), expected_size);
}

}  // namespace velsar::store
