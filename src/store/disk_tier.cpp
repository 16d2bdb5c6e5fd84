#include "store/disk_tier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>

#include "core/utf8.hpp"
#include "store/cache_warning.hpp"

namespace velsar::store {

namespace {

namespace fs = std::filesystem;

using Status = std::expected<void, CacheIoError>;

std::unexpected<CacheIoError> os_error(int e = errno) {
  return std::unexpected(CacheIoError::from_errno(e));
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Status make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value() != 0 ? ec.value() : EIO);
  if (!fs::is_directory(dir, ec)) return os_error(ENOTDIR);
  return {};
}

Status set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return os_error();
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status flush_file(int fd) {
  if (::fsync(fd) != 0) return os_error();
  return {};
}

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ... never DT_UNKNOWN
};

// The entries of the directory open as `dir_fd` (which stays open), without "." and "..". Entry
// types are those of the entries themselves, never of what a link points to.
std::expected<std::vector<DirEntry>, CacheIoError> list_directory(int dir_fd) {
  Fd dup{::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)};
  if (dup.get() < 0) return os_error();
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr) return os_error();
  dup.release();
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = errno;
        break;
      }
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_FIFO;
    }
    out.push_back({std::string(name), type});
  }
  ::closedir(dir);
  if (failure != 0) return os_error(failure);
  return out;
}

std::expected<Fd, CacheIoError> open_directory(int at_fd, const char* path) {
  Fd fd{::openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return os_error();
  return fd;
}

// Deletes the regular file `name` in `dir_fd` (unlink never follows a link).
Status delete_file(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return os_error();
  return {};
}

// Deletes the object file of `id` under `objects` without following a link on the way (the
// prefix directory is opened with O_NOFOLLOW, and unlink never follows the last component). A
// missing file or prefix directory counts as deleted.
Status delete_object(const fs::path& objects, const BlobId& id) {
  const std::string prefix(id.text().substr(0, 2));
  const std::string rest(id.text().substr(2));
  Fd root{::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root.get() < 0) return os_error();
  Fd dir{::openat(root.get(), prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.get() < 0) return errno == ENOENT ? Status() : os_error();
  if (::unlinkat(dir.get(), rest.c_str(), 0) != 0 && errno != ENOENT) return os_error();
  return {};
}

// True when `directory` may become a cache: missing, empty, or already holding LOCK or index, or
// only the objects and tmp directories of a cache interrupted before its first lock.
std::expected<bool, CacheIoError> may_take_over(const fs::path& directory) {
  Fd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() < 0) {
    if (errno == ENOENT) return true;
    return os_error();
  }
  auto entries = list_directory(dir.get());
  if (!entries) return std::unexpected(entries.error());
  bool only_layout_dirs = true;
  for (const DirEntry& e : *entries) {
    if (e.name == "LOCK" || e.name == "index") return true;
    if (!((e.name == "objects" || e.name == "tmp") && e.type == DT_DIR)) only_layout_dirs = false;
  }
  return only_layout_dirs;
}

bool is_object_name(std::string_view prefix, std::string_view name) {
  return prefix.size() == 2 && name.size() == BlobId::kLength - 2 && is_hex_text(prefix) &&
         is_hex_text(name);
}

std::uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The whole file as text, or the error of reading it; invalid UTF-8 is a read failure.
std::expected<std::string, CacheIoError> read_text_file(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) return os_error();
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!core::is_valid_utf8(out)) {
    return std::unexpected(CacheIoError::custom(CacheIoError::Kind::InvalidData,
                                                "stream did not contain valid UTF-8"));
  }
  return out;
}

}  // namespace

std::uint64_t disk_charge(std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return size > max - kDiskEntryOverhead ? max : size + kDiskEntryOverhead;
}

std::expected<void, CacheIoError> sync_directory(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.get() < 0) return os_error();
  if (::fsync(fd.get()) != 0) return os_error();
  return {};
}

DiskTier::DiskTier(SegmentCacheConfig config, int lock_fd)
    : config_(std::move(config)), lock_fd_(lock_fd) {}

DiskTier::~DiskTier() {
  if (auto written = persist(); !written) {
    warn_segment_cache("segment cache could not flush access generations during shutdown",
                       written.error());
  }
  ::close(lock_fd_);
}

std::expected<std::unique_ptr<DiskTier>, CacheIoError> DiskTier::open(SegmentCacheConfig config) {
  const fs::path& d = config.directory;
  auto allowed = may_take_over(d);
  if (!allowed) return std::unexpected(allowed.error());
  if (!*allowed) {
    return std::unexpected(CacheIoError::custom(
        CacheIoError::Kind::InvalidInput,
        "segment cache directory " + d.string() +
            " is not empty and holds no segment cache (neither LOCK nor index)"));
  }
  for (const char* sub : {"objects", "tmp"}) {
    if (auto made = make_directories(d / sub); !made) return std::unexpected(made.error());
  }
  for (const fs::path& p : {d, d / "objects", d / "tmp"}) {
    if (auto set = set_mode(p, 0700); !set) return std::unexpected(set.error());
  }
  Fd lock{::open((d / "LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (lock.get() < 0) return os_error();
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const CacheIoError cause = CacheIoError::from_errno(errno);
    return std::unexpected(CacheIoError::with_message(
        cause, "segment cache directory is already owned: " + cause.message()));
  }
  {
    auto tmp = open_directory(AT_FDCWD, (d / "tmp").c_str());
    if (!tmp) return std::unexpected(tmp.error());
    auto entries = list_directory(tmp->get());
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries) {
      if (e.type != DT_REG) continue;
      if (auto gone = delete_file(tmp->get(), e.name); !gone) return std::unexpected(gone.error());
    }
  }
  std::unique_ptr<DiskTier> tier(new DiskTier(std::move(config), lock.release()));
  if (auto done = tier->reconcile(); !done) return std::unexpected(done.error());
  EvictedEntries discarded;
  if (auto done = tier->evict_to_limit(tier->config_.capacity_bytes, discarded); !done) {
    return std::unexpected(done.error());
  }
  return tier;
}

fs::path DiskTier::object_path(const BlobId& id) const {
  const std::string_view text = id.text();
  return config_.directory / "objects" / std::string(text.substr(0, 2)) /
         std::string(text.substr(2));
}

std::optional<CacheEntry> DiskTier::find(const BlobId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<BlobId, CacheEntry>> DiskTier::entries() const {
  return {index_.begin(), index_.end()};
}

std::expected<void, CacheIoError> DiskTier::reconcile() {
  const fs::path& d = config_.directory;
  std::map<BlobId, CacheEntry> previous;
  std::optional<CacheIoError> cause;
  if (auto text = read_text_file(d / "index"); text) {
    if (auto parsed = parse_cache_index(*text)) {
      previous = std::move(*parsed);
    } else {
      cause = CacheIoError::custom(CacheIoError::Kind::InvalidData,
                                   "malformed segment cache index");
    }
  } else if (text.error().kind() != CacheIoError::Kind::NotFound) {
    cause = text.error();
  }
  if (cause) {
    const fs::path quarantine = d / ("index.corrupt-" + std::to_string(nanos_since_epoch()));
    if (::rename((d / "index").c_str(), quarantine.c_str()) != 0) {
      const CacheIoError failure = CacheIoError::from_errno(errno);
      return std::unexpected(CacheIoError::with_message(
          failure, "cannot quarantine corrupt cache index (" + cause->message() +
                       "): " + failure.message()));
    }
  }

  index_.clear();
  by_generation_.clear();
  used_bytes_ = 0;
  next_generation_ = 0;
  for (const auto& [id, entry] : previous) {
    next_generation_ = std::max(next_generation_, entry.generation);
  }

  auto objects = open_directory(AT_FDCWD, (d / "objects").c_str());
  if (!objects) return std::unexpected(objects.error());
  auto prefixes = list_directory(objects->get());
  if (!prefixes) return std::unexpected(prefixes.error());
  for (const DirEntry& prefix : *prefixes) {
    if (prefix.type != DT_DIR) continue;
    auto dir = open_directory(objects->get(), prefix.name.c_str());
    if (!dir) return std::unexpected(dir.error());
    auto files = list_directory(dir->get());
    if (!files) return std::unexpected(files.error());
    for (const DirEntry& file : *files) {
      if (file.type != DT_REG) continue;
      if (!is_object_name(prefix.name, file.name)) {
        if (auto gone = delete_file(dir->get(), file.name); !gone) {
          return std::unexpected(gone.error());
        }
        continue;
      }
      struct stat st;
      if (::fstatat(dir->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return os_error();
      }
      BlobId id = *BlobId::from_hex(prefix.name + file.name);
      auto old = previous.find(id);
      const std::uint64_t g = old != previous.end() ? old->second.generation : take_generation();
      insert_entry(id, static_cast<std::uint64_t>(st.st_size), g);
    }
  }
  return persist();
}

std::expected<void, CacheIoError> DiskTier::persist() {
  const fs::path& d = config_.directory;
  std::string text;
  text.reserve(index_.size() * (BlobId::kLength + 24));
  for (const auto& [id, entry] : index_) append_cache_index_line(text, id, entry);
  const fs::path tmp = d / "index.tmp";
  {
    Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (fd.get() < 0) return os_error();
    if (auto w = write_all(fd.get(), text); !w) return w;
    if (auto f = flush_file(fd.get()); !f) return f;
  }
  if (::rename(tmp.c_str(), (d / "index").c_str()) != 0) return os_error();
  return sync_directory(d);
}

void DiskTier::erase_entry(std::map<BlobId, CacheEntry>::iterator it) {
  by_generation_.erase({it->second.generation, it->first});
  used_bytes_ -= disk_charge(it->second.size);
  index_.erase(it);
}

std::expected<void, CacheIoError> DiskTier::evict_to_limit(std::uint64_t limit,
                                                           EvictedEntries& evicted) {
  while (used_bytes_ > limit) {
    // Pinned entries are few (reads in progress), so skipping them keeps this cheap.
    auto victim = by_generation_.begin();
    while (victim != by_generation_.end() && readers_.contains(victim->second)) ++victim;
    if (victim == by_generation_.end()) {
      return std::unexpected(CacheIoError::custom(CacheIoError::Kind::WouldBlock,
                                                  "all cache eviction candidates are being read"));
    }
    const BlobId id = victim->second;
    if (auto gone = delete_object(config_.directory / "objects", id); !gone) return gone;
    auto it = index_.find(id);
    const std::uint64_t size = it->second.size;
    erase_entry(it);
    evicted.emplace_back(id, size);
  }
  return persist();
}

std::expected<void, CacheIoError> DiskTier::remove_corrupt(const BlobId& id) {
  if (auto gone = delete_object(config_.directory / "objects", id); !gone) return gone;
  if (auto it = index_.find(id); it != index_.end()) erase_entry(it);
  return persist();
}

void DiskTier::set_generation(const BlobId& id, std::uint64_t g) {
  auto it = index_.find(id);
  by_generation_.erase({it->second.generation, id});
  it->second.generation = g;
  by_generation_.emplace(g, id);
}

std::expected<void, CacheIoError> DiskTier::store_object(const BlobId& id, std::string_view bytes,
                                                         std::uint64_t g) {
  const fs::path p = object_path(id);
  const fs::path parent = p.parent_path();
  if (auto made = make_directories(parent); !made) return made;
  if (auto set = set_mode(parent, 0700); !set) return set;
  const fs::path t =
      config_.directory / "tmp" / (std::string(id.text()) + "-" + std::to_string(g));
  {
    Fd fd{::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (fd.get() < 0) return os_error();
    if (::fchmod(fd.get(), 0600) != 0) return os_error();
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    if (auto f = flush_file(fd.get()); !f) return f;
  }
  if (::rename(t.c_str(), p.c_str()) != 0) return os_error();
  if (auto s = sync_directory(parent); !s) return s;
  return set_mode(p, 0600);
}

void DiskTier::insert_entry(const BlobId& id, std::uint64_t size, std::uint64_t g) {
  index_.emplace(id, CacheEntry{size, g});
  by_generation_.emplace(g, id);
  const std::uint64_t charge = disk_charge(size);
  used_bytes_ = used_bytes_ > std::numeric_limits<std::uint64_t>::max() - charge
                    ? std::numeric_limits<std::uint64_t>::max()
                    : used_bytes_ + charge;
}

std::optional<std::uint64_t> DiskTier::pin(const BlobId& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  ++readers_[id];
  return it->second.size;
}

void DiskTier::unpin(const BlobId& id) {
  auto it = readers_.find(id);
  if (it == readers_.end()) return;
  if (--it->second == 0) readers_.erase(it);
}

}  // namespace velsar::store
