#include "store/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velsar::store {

namespace {

// Closes a descriptor on every path out of a read.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::optional<std::uint64_t> expected_size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  if (!expected_size) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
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
        const ssize_t got = ::read(f.fd, p + used, n - used);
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
    if (err != 0) return std::unexpected(err);
    if (eof) return out;
  }
}

}  // namespace velsar::store
