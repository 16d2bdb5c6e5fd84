// The transaction log as a file: a header naming the format and the database, then the framed
// records one after another.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "testing/tx_log.hpp"

namespace velsar::standin {
namespace {

namespace fs = std::filesystem;

// The first line of the file; the format number follows the prefix.
constexpr std::string_view kMagicPrefix = "velsar-tx-log-v";
constexpr unsigned kFormat = 1;

std::string os_text(int err) { return std::strerror(err); }

// For a database named "a" this is "velsar-tx-log-v1", a newline, "a" and a newline.
std::string header(std::string_view database) {
  std::string out = std::string(kMagicPrefix) + std::to_string(kFormat) + "\n";
  out += std::string(database);
  out += '\n';
  return out;
}

// write may take fewer bytes than offered, so the loop goes on from the first unwritten byte. A
// signal before any byte was written just repeats the call. err is set only when false is
// returned.
bool write_all(int fd, std::string_view bytes, int& err) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from the descriptor's current offset to the end of the file and leaves the offset there,
// which is why open_file_tx_log seeks before handing the descriptor on.
std::expected<std::string, std::string> read_whole(int fd, const std::string& where) {
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(where + ": cannot read: " + os_text(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Creates the file holding only the header: written to a temporary name, synced, renamed into
// place and the directory synced, so that a crash leaves either no log or a whole header.
std::expected<void, std::string> create_log(const fs::path& path, std::string_view database) {
  const std::string where = path.string();
  const fs::path temp = path.string() + ".new";
  // O_TRUNC lets a temporary file left by an interrupted attempt be reused; O_NOFOLLOW refuses a
  // symbolic link under that name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(where + ": cannot create: " + os_text(errno));
  int err = 0;
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete header. The later steps keep the first error, and the rename is skipped once there
  // is one.
  if (write_all(fd, header(database), err) && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) return std::unexpected(where + ": cannot create: " + os_text(err));
  // The rename is a change to the directory, so it is durable only after the directory is synced.
  // A bare file name has an empty parent path, hence ".".
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) err = errno;
  if (dir >= 0) ::close(dir);
  if (err != 0) return std::unexpected(where + ": cannot sync its directory: " + os_text(err));
  return {};
}

// Owns the descriptor. Between successful calls its offset equals size_, the end of the last whole
// record, and append relies on that because it writes at the current offset.
class FileTxLog final : public TxLog {
 public:
  FileTxLog(int fd, std::string where, std::size_t size)
      : fd_(fd), where_(std::move(where)), size_(size) {}
  ~FileTxLog() override { ::close(fd_); }

  // Reports success only once the frame is synced, and size_ grows only then. After a failure the
  // file is cut back to size_ and the offset moved back too: with size_ 100 and 15 bytes written,
  // the offset stands at 115, and without the seek the next record would leave a gap of zeros.
  std::expected<void, std::string> append(const LogRecord& record) override {
    const std::string frame = frame_log_record(record);
    int err = 0;
    if (write_all(fd_, frame, err) && ::fdatasync(fd_) == 0) {
      size_ += frame.size();
      return {};
    }
    // err is still 0 only when the write succeeded and the sync failed. errno is saved here
    // because the calls below may overwrite it.
    if (err == 0) err = errno;
    // Take back whatever part of the frame reached the file, so the next record follows the
    // last whole one.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0)
      return std::unexpected(where_ + ": cannot append a record (" + os_text(err) +
                             ") nor take it back: " + os_text(errno));
    return std::unexpected(where_ + ": cannot append a record: " + os_text(err));
  }

 private:
  int fd_;
  std::string where_;
  std::size_t size_;  // bytes of the header and the whole records
};

}  // namespace

// Opens the log, creating it if absent, checks its header, and replays the frames into
// out.records. On success the returned log owns the descriptor, positioned after the last whole
// record.
std::expected<OpenedTxLog, std::string> open_file_tx_log(const fs::path& path,
                                                         std::string_view database) {
  const std::string where = path.string();
  struct stat st{};
  // lstat looks at the name itself, so a dangling symbolic link counts as present and is then
  // refused by O_NOFOLLOW instead of being replaced by a new log.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(where + ": " + os_text(errno));
    if (auto r = create_log(path, database); !r) return std::unexpected(r.error());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(where + ": cannot open: " + os_text(errno));
  OpenedTxLog out;
  // Closes the descriptor on every failure until FileTxLog takes it over. The message is built
  // before the call, so an errno in it is read before close can change it.
  auto fail = [&](std::string message) -> std::expected<OpenedTxLog, std::string> {
    ::close(fd);
    return std::unexpected(std::move(message));
  };
  // Checks the file actually opened, not the name, which may have changed since lstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(where + ": not a regular file");
  auto bytes = read_whole(fd, where);
  if (!bytes) return fail(bytes.error());

  // The header: the magic line, then the database name line.
  const std::string_view all = *bytes;
  const std::size_t line1 = all.find('\n');
  if (!all.starts_with(kMagicPrefix) || line1 == std::string_view::npos)
    return fail(where + ": not a transaction log (its header is missing)");
  const std::string_view version = all.substr(kMagicPrefix.size(), line1 - kMagicPrefix.size());
  // The version is compared as text, so "01" is refused as unknown although its number is 1, while
  // "2" is reported as newer.
  if (version != std::to_string(kFormat)) {
    unsigned long n = 0;
    // At most nine digits, so that stoul cannot overflow and throw.
    bool digits = !version.empty() && version.size() < 10 &&
                  version.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) n = std::stoul(std::string(version));
    if (digits && n > kFormat)
      return fail(where + ": log format " + std::string(version) +
                  " is newer than supported format " + std::to_string(kFormat));
    return fail(where + ": not a transaction log (unknown format " +
                core::quoted(std::string(version)) + ")");
  }
  const std::size_t line2 = all.find('\n', line1 + 1);
  if (line2 == std::string_view::npos)
    return fail(where + ": not a transaction log (its header is missing)");
  const std::string_view owner = all.substr(line1 + 1, line2 - line1 - 1);
  if (owner != database)
    return fail(where + ": this is the log of database " + core::quoted(std::string(owner)) +
                ", not of " + core::quoted(std::string(database)));

  // Offsets into the text are also file offsets, as the file was read from its start. After the
  // loop, at is the end of the last whole record.
  std::size_t at = line2 + 1;
  while (at < all.size()) {
    auto frame = read_log_frame(all.substr(at));
    if (frame) {
      out.records.push_back(std::move(frame->record));
      at += frame->size;
      continue;
    }
    using Kind = LogFrameDefect::Kind;
    // A defect that reaches the end of the file is the last write, cut short by a crash: it was
    // never acknowledged. Anything else means the log has lost records it acknowledged.
    const bool reaches_end = frame.error().kind == Kind::Truncated ||
                             (frame.error().kind == Kind::Checksum &&
                              at + frame.error().frame_size == all.size());
    // Example: a bad checksum in a 50-byte frame at byte 200 is a torn write if the file ends at
    // 250, but damage if it ends at 400.
    if (!reaches_end)
      return fail(where + ": damaged record at byte " + std::to_string(at) +
                  (out.records.empty() ? std::string()
                                       : " (after t " + std::to_string(out.records.back().t) + ")") +
                  ": " + frame.error().text);
    out.warning = where + ": dropped a torn last record at byte " + std::to_string(at) + " (" +
                  std::to_string(all.size() - at) + " bytes): " + frame.error().text;
    // The torn bytes are removed before anything is appended, since a shorter new record would
    // otherwise be followed by their remains.
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fdatasync(fd) != 0)
      return fail(where + ": cannot drop the torn last record: " + os_text(errno));
    break;
  }
  if (auto order = check_log_order(out.records, where); !order) return fail(order.error());
  // Reading left the offset at the old end of the file, which lies beyond at when a torn record
  // was dropped.
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
    return fail(where + ": cannot seek: " + os_text(errno));
  out.log = std::make_unique<FileTxLog>(fd, where, at);
  return out;
}

}  // namespace velsar::standin
