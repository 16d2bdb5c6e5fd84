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

std::unexpected<CacheIoError> file_error(const FileError& e) {
  if (e.not_regular()) {
    return std::unexpected(
        CacheIoError::custom(CacheIoError::Kind::InvalidData, std::string(FileError::kNotRegularText)));
  }
  return os_error(e.os_code);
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

Status flush(int fd) {
  if (::fsync(fd) != 0) return os_error();
  return {};
}

// Creates `name` in the directory `dir_fd` as a new file (never through a link, never an existing
// one), write-only, with `mode` before the file-creation mask.
std::expected<UniqueFd, CacheIoError> create_new_file(int dir_fd, const char* name, mode_t mode) {
  UniqueFd fd{::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (!fd.valid()) return os_error();
  return fd;
}

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ... never DT_UNKNOWN
};

// The entries of the directory open as `dir_fd` (which stays open), without "." and "..". Entry
// types are those of the entries themselves, never of what a link points to.
std::expected<std::vector<DirEntry>, CacheIoError> list_directory(int dir_fd) {
  UniqueFd dup{::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)};
  if (!dup.valid()) return os_error();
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

// The directory `name` in `at_fd`, opened without following a link at `name`.
std::expected<UniqueFd, CacheIoError> open_directory(int at_fd, const char* name) {
  UniqueFd fd{::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return os_error();
  return fd;
}

// The directory `name` in `at_fd`, created first (mode 0777 before the mask) when missing, opened
// without following a link and set to exactly 0700 through its descriptor.
std::expected<UniqueFd, CacheIoError> prepare_directory(int at_fd, const char* name) {
  if (::mkdirat(at_fd, name, 0777) != 0 && errno != EEXIST) return os_error();
  auto dir = open_directory(at_fd, name);
  if (!dir) return dir;
  if (::fchmod(dir->get(), 0700) != 0) return os_error();
  return dir;
}

// Deletes the regular file `name` in `dir_fd` (unlink never follows a link).
Status delete_file(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return os_error();
  return {};
}

// Deletes the object file of `id` in the objects directory `objects_fd` without following a link
// on the way (the prefix directory is opened with O_NOFOLLOW, and unlink never follows the last
// component). A missing file or prefix directory counts as deleted.
Status delete_object(int objects_fd, const BlobId& id) {
  const std::string prefix(id.text().substr(0, 2));
  const std::string rest(id.text().substr(2));
  UniqueFd dir{::openat(objects_fd, prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!dir.valid()) return errno == ENOENT ? Status() : os_error();
  if (::unlinkat(dir.get(), rest.c_str(), 0) != 0 && errno != ENOENT) return os_error();
  return {};
}

// True when `directory` may become a cache: missing, empty, or already holding LOCK or index, or
// only the objects and tmp directories of a cache interrupted before its first lock.
std::expected<bool, CacheIoError> may_take_over(const fs::path& directory) {
  UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) {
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

// The index file's entries; none when there is no index file; an error when it cannot be read
// (a link or a special file in its place included), is not UTF-8 or is malformed.
std::expected<std::optional<std::map<BlobId, CacheEntry>>, CacheIoError> read_index(int dir_fd) {
  auto fd = open_regular_file(dir_fd, "index");
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::nullopt;
    return file_error(fd.error());
  }
  auto text = read_whole_file(fd->get());
  if (!text) return file_error(text.error());
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(CacheIoError::custom(CacheIoError::Kind::InvalidData,
                                                "stream did not contain valid UTF-8"));
  }
  auto parsed = parse_cache_index(*text);
  if (!parsed) {
    return std::unexpected(
        CacheIoError::custom(CacheIoError::Kind::InvalidData, "malformed segment cache index"));
  }
  return parsed;
}

}  // namespace

std::uint64_t disk_charge(std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return size > max - kDiskEntryOverhead ? max : size + kDiskEntryOverhead;
}

DiskTier::DiskTier(SegmentCacheConfig config, Directories dirs)
    : config_(std::move(config)), dirs_(std::move(dirs)) {}

DiskTier::~DiskTier() {
  if (auto written = persist(); !written) {
    warn_segment_cache("segment cache could not flush access generations during shutdown",
                       written.error());
  }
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
  {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return os_error(ec.value() != 0 ? ec.value() : EIO);
  }
  Directories dirs;
  // D itself is the directory the caller named, so a link there is followed; below it nothing is.
  dirs.root = UniqueFd{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dirs.root.valid()) return os_error();
  for (const char* sub : {"objects", "tmp"}) {
    if (::mkdirat(dirs.root.get(), sub, 0777) != 0 && errno != EEXIST) return os_error();
  }
  if (::fchmod(dirs.root.get(), 0700) != 0) return os_error();
  auto objects = prepare_directory(dirs.root.get(), "objects");
  if (!objects) return std::unexpected(objects.error());
  dirs.objects = std::move(*objects);
  auto tmp = prepare_directory(dirs.root.get(), "tmp");
  if (!tmp) return std::unexpected(tmp.error());
  dirs.tmp = std::move(*tmp);

  dirs.lock = UniqueFd{::openat(dirs.root.get(), "LOCK",
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
  if (!dirs.lock.valid()) return os_error();
  struct stat st;
  if (::fstat(dirs.lock.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return file_error(FileError{S_ISDIR(st.st_mode) ? EISDIR : 0});
  if (::flock(dirs.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const CacheIoError cause = CacheIoError::from_errno(errno);
    return std::unexpected(CacheIoError::with_message(
        cause, "segment cache directory is already owned: " + cause.message()));
  }
  {
    auto entries = list_directory(dirs.tmp.get());
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries) {
      if (e.type != DT_REG) continue;
      if (auto gone = delete_file(dirs.tmp.get(), e.name); !gone) {
        return std::unexpected(gone.error());
      }
    }
  }
  std::unique_ptr<DiskTier> tier(new DiskTier(std::move(config), std::move(dirs)));
  if (auto done = tier->reconcile(); !done) return std::unexpected(done.error());
  EvictedEntries discarded;
  if (auto done = tier->evict_to_limit(tier->config_.capacity_bytes, discarded); !done) {
    return std::unexpected(done.error());
  }
  if (tier->changes_ != tier->written_changes_) {
    if (auto done = tier->persist(); !done) return std::unexpected(done.error());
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
  const int root = dirs_.root.get();
  std::map<BlobId, CacheEntry> previous;
  bool read = false;
  if (auto index = read_index(root); !index) {
    const std::string quarantine = "index.corrupt-" + std::to_string(nanos_since_epoch());
    if (::renameat(root, "index", root, quarantine.c_str()) != 0) {
      const CacheIoError failure = CacheIoError::from_errno(errno);
      return std::unexpected(CacheIoError::with_message(
          failure, "cannot quarantine corrupt cache index (" + index.error().message() +
                       "): " + failure.message()));
    }
  } else if (*index) {
    previous = std::move(**index);
    read = true;
  }

  // Whatever the file held, it is not known to match the rebuilt index until compared below.
  ++changes_;
  index_.clear();
  by_generation_.clear();
  used_bytes_ = 0;
  next_generation_ = 0;
  for (const auto& [id, entry] : previous) {
    next_generation_ = std::max(next_generation_, entry.generation);
  }

  const int objects = dirs_.objects.get();
  auto prefixes = list_directory(objects);
  if (!prefixes) return std::unexpected(prefixes.error());
  for (const DirEntry& prefix : *prefixes) {
    if (prefix.type != DT_DIR) continue;
    auto dir = open_directory(objects, prefix.name.c_str());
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
      std::uint64_t g = 0;
      if (old != previous.end()) {
        g = old->second.generation;
      } else {
        g = take_generation();
        // Adopted: its directory entry may not have been flushed before the crash that orphaned
        // it, so the index write that first names it flushes the directory first.
        unsynced_prefixes_.insert(prefix.name);
      }
      insert_entry(id, CacheEntry{static_cast<std::uint64_t>(st.st_size), g});
    }
  }
  if (read && previous == index_) written_changes_ = changes_;
  return {};
}

DiskTier::IndexWrite DiskTier::begin_index_write() {
  IndexWrite write;
  write.text.reserve(index_.size() * (BlobId::kLength + 24));
  write.as_of = changes_;
  return write;
}

std::optional<BlobId> DiskTier::append_index_lines(IndexWrite& write,
                                                   const std::optional<BlobId>& after,
                                                   std::size_t limit) const {
  auto it = after ? index_.upper_bound(*after) : index_.begin();
  std::optional<BlobId> last;
  for (std::size_t n = 0; n < limit && it != index_.end(); ++n, ++it) {
    append_cache_index_line(write.text, it->first, it->second);
    last = it->first;
  }
  return last;
}

void DiskTier::take_unsynced_prefixes(IndexWrite& write) {
  write.prefixes.merge(unsynced_prefixes_);
  unsynced_prefixes_.clear();
}

void DiskTier::end_index_write(IndexWrite write, bool written) {
  if (written) {
    written_changes_ = std::max(written_changes_, write.as_of);
  } else {
    unsynced_prefixes_.merge(write.prefixes);
  }
}

std::expected<void, CacheIoError> DiskTier::persist() {
  IndexWrite write = begin_index_write();
  append_index_lines(write, std::nullopt, index_.size());
  take_unsynced_prefixes(write);
  std::expected<void, CacheIoError> written = write_index(write);
  end_index_write(std::move(write), written.has_value());
  return written;
}

std::expected<void, CacheIoError> DiskTier::write_index(const IndexWrite& write) const {
  // The objects the new index names are in place for good before the index names them.
  for (const std::string& prefix : write.prefixes) {
    UniqueFd dir{::openat(dirs_.objects.get(), prefix.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir.valid()) {
      // Gone, or replaced by a link or a file: the objects there cannot be read through it
      // (reads do not follow links either), so there is nothing of ours to keep.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return os_error();
    }
    if (auto f = flush(dir.get()); !f) return f;
  }
  // A prefix directory made since the last write is an entry of D/objects.
  if (!write.prefixes.empty()) {
    if (auto f = flush(dirs_.objects.get()); !f) return f;
  }
  const std::string_view text = write.text;
  const int root = dirs_.root.get();
  // Whatever a crash left at index.tmp (or someone put there) goes, and is never written through.
  if (::unlinkat(root, "index.tmp", 0) != 0 && errno != ENOENT) return os_error();
  {
    auto fd = create_new_file(root, "index.tmp", 0666);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), text); !w) return w;
    if (auto f = flush(fd->get()); !f) return f;
  }
  if (::renameat(root, "index.tmp", root, "index") != 0) return os_error();
  return flush(root);
}

void DiskTier::insert_entry(const BlobId& id, const CacheEntry& entry) {
  index_.emplace(id, entry);
  by_generation_.emplace(entry.generation, id);
  add_charge(entry.size);
  ++changes_;
}

void DiskTier::erase_entry(std::map<BlobId, CacheEntry>::iterator it) {
  by_generation_.erase({it->second.generation, it->first});
  used_bytes_ -= disk_charge(it->second.size);
  index_.erase(it);
  ++changes_;
}

void DiskTier::add_charge(std::uint64_t size) {
  const std::uint64_t charge = disk_charge(size);
  used_bytes_ = used_bytes_ > std::numeric_limits<std::uint64_t>::max() - charge
                    ? std::numeric_limits<std::uint64_t>::max()
                    : used_bytes_ + charge;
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
    if (auto gone = delete_object(dirs_.objects.get(), id); !gone) return gone;
    auto it = index_.find(id);
    const std::uint64_t size = it->second.size;
    erase_entry(it);
    evicted.emplace_back(id, size);
  }
  return {};
}

std::expected<void, CacheIoError> DiskTier::remove_corrupt(const BlobId& id) {
  if (auto gone = delete_object(dirs_.objects.get(), id); !gone) return gone;
  if (auto it = index_.find(id); it != index_.end()) erase_entry(it);
  return {};
}

void DiskTier::set_generation(const BlobId& id, std::uint64_t g) {
  auto it = index_.find(id);
  if (it == index_.end()) {
    admitting_.at(id).generation = g;
    return;
  }
  by_generation_.erase({it->second.generation, id});
  it->second.generation = g;
  by_generation_.emplace(g, id);
  ++changes_;
}

void DiskTier::reserve(const BlobId& id, std::uint64_t size, std::uint64_t g) {
  admitting_.emplace(id, CacheEntry{size, g});
  add_charge(size);
}

void DiskTier::commit(const BlobId& id) {
  auto node = admitting_.extract(id);
  // The charge was counted by reserve.
  index_.emplace(id, node.mapped());
  by_generation_.emplace(node.mapped().generation, id);
  unsynced_prefixes_.emplace(id.text().substr(0, 2));
  ++changes_;
}

void DiskTier::abandon(const BlobId& id) {
  auto node = admitting_.extract(id);
  used_bytes_ -= disk_charge(node.mapped().size);
}

std::expected<void, CacheIoError> DiskTier::store_object(const BlobId& id, std::string_view bytes,
                                                         std::uint64_t g) const {
  const std::string prefix(id.text().substr(0, 2));
  const std::string rest(id.text().substr(2));
  auto dir = prepare_directory(dirs_.objects.get(), prefix.c_str());
  if (!dir) return std::unexpected(dir.error());
  const std::string t = std::string(id.text()) + "-" + std::to_string(g);
  {
    auto fd = create_new_file(dirs_.tmp.get(), t.c_str(), 0600);
    if (!fd) return std::unexpected(fd.error());
    // Set through its descriptor, so the object has its mode before it is in place.
    if (::fchmod(fd->get(), 0600) != 0) return os_error();
    if (auto w = write_all(fd->get(), bytes); !w) return w;
    if (auto f = flush(fd->get()); !f) return f;
  }
  if (::renameat(dirs_.tmp.get(), t.c_str(), dir->get(), rest.c_str()) != 0) return os_error();
  return {};
}

std::expected<std::string, FileError> DiskTier::read_object(const BlobId& id,
                                                            std::uint64_t size) const {
  const std::string prefix(id.text().substr(0, 2));
  const std::string rest(id.text().substr(2));
  UniqueFd dir{::openat(dirs_.objects.get(), prefix.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!dir.valid()) return std::unexpected(FileError{errno});
  auto fd = open_regular_file(dir.get(), rest.c_str());
  if (!fd) return std::unexpected(fd.error());
  return read_whole_file(fd->get(), size);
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
