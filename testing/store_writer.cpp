/*
 * Turns datoms into the bytes of a published snapshot and puts them into a store, here a directory
 * with the subdirectories "blobs" and "roots". publish_snapshot drives the flow: per index it
 * sorts the keys, encodes them into segments, stores those, and stores a manifest of their ids
 * when keys are split. Only then does it write the metadata root and the root record, because each
 * level names the one below by digest. In the file-system writer, put_blob and put_root both go
 * through write_into, which fills a temporary file and renames it. A durable writer also syncs
 * files and directories in the order that keeps a root from outliving its blobs.
 */
#include "testing/store_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/sortable.hpp"
#include "db/index_key.hpp"
#include "store/digest.hpp"
#include "store/fs_store.hpp"
#include "store/snapshot.hpp"

namespace velsar::standin {

namespace fs = std::filesystem;
using store::BlobId;
using store::IoError;
using store::StoreError;

namespace {

// Writes in place, with no temporary file, rename or sync; put_blob_file alone uses it.
std::expected<void, StoreError> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, and a failure then shows in the stream state; left to the
  // destructor it would go unnoticed.
  if (out) out.close();
  if (!out) return std::unexpected(StoreError::io(IoError::other("cannot write " + path.string())));
  return {};
}

}  // namespace

std::string encode_segment(std::span<const std::string> keys) {
  // Eight bytes of length per key plus the key itself: keys of 3 and 5 bytes need 11 + 13 = 24.
  std::size_t total = 0;
  for (const auto& k : keys) total += 8 + k.size();
  std::string out;
  out.reserve(total);
  for (const auto& k : keys) {
    core::encode_into(static_cast<std::uint64_t>(k.size()), out);
    out += k;
  }
  return out;
}

std::string encode_index_manifest(std::span<const BlobId> children) {
  std::string out(store::snapshot::kIndexManifestMagic);
  out += '\n';
  for (const auto& id : children) {
    out += id.text();
    out += '\n';
  }
  return out;
}

// The record is read by line position, so a missing value still takes its line as "-". That gives
// 12 lines, or 13 with the header, whether or not the root has index ids.
std::string encode_root_record(const store::DbRoot& root, bool with_header) {
  auto text_field = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string out;
  if (with_header) out += std::string(store::kRootHeaderPrefix) + std::to_string(root.format) + "\n";
  out += std::to_string(root.lead_number) + "\n";
  out += std::to_string(root.basis_t) + "\n";
  for (int i = 0; i < 4; ++i) {
    out += root.roots ? std::string((*root.roots)[i].text()) : std::string("-");
    out += '\n';
  }
  out += text_field(root.extra_text_1) + "\n";
  out += std::to_string(root.extra_signed_1) + "\n";
  out += text_field(root.extra_text_2) + "\n";
  out += std::to_string(root.extra_unsigned_1) + "\n";
  out += std::to_string(root.extra_signed_2) + "\n";
  out += std::to_string(root.extra_unsigned_2) + "\n";
  return out;
}

std::vector<std::string> sorted_index_keys(std::span<const core::Datom> datoms,
                                           core::Index index) {
  std::vector<std::string> keys;
  keys.reserve(datoms.size());
  for (const auto& d : datoms) keys.push_back(d.key(index));
  // Segments are cut from this order, so it has to be the order of the database's own key
  // comparison. Equal keys are all kept.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return db::KeyLess::less(a, b);
  });
  return keys;
}

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

StoreError os_error(int err) { return StoreError::io(IoError::os(err)); }

// Syncs the directory `dir`, so that the renames into it survive a crash of the machine.
std::expected<void, StoreError> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int r = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(os_error(err));
  return {};
}

}  // namespace

std::expected<FsStoreWriter, StoreError> FsStoreWriter::create(fs::path root, bool durable) {
  for (const char* dir : {"blobs", "roots"}) {
    std::error_code ec;
    fs::create_directories(root / dir, ec);
    if (ec) return std::unexpected(StoreError::io(IoError::os(ec.value())));
    if (!durable) continue;
    // A crash between writing a temporary file and renaming it leaves the file behind.
    for (fs::directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kTempPrefix)) fs::remove(it->path(), ec);
    }
    if (ec) return std::unexpected(StoreError::io(IoError::os(ec.value())));
  }
  return FsStoreWriter(std::move(root), durable);
}

// The temporary file lies in the target directory because a rename is atomic only within one file
// system. Process id and counter make its name, such as ".tmp-4711-0" and then ".tmp-4711-1"; the
// counter is shared by every writer in the process. O_EXCL makes a name already taken an error
// instead of overwriting it.
std::expected<void, StoreError> FsStoreWriter::write_into(const char* dir, std::string_view name,
                                                          std::string_view bytes) const {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path directory = root_ / dir;
  const fs::path temp = directory / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter++));
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = 0;
  // write may take fewer bytes than asked: of 10 bytes it may take 6, and the next round sends the
  // other 4 from offset 6. An interrupted call leaves both `at` and `err` unchanged and is
  // repeated.
  for (std::size_t at = 0; at < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (err == 0 && durable_ && ::fdatasync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), (directory / std::string(name)).c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<BlobId, StoreError> FsStoreWriter::put_blob(std::string_view bytes) const {
  BlobId id = store::digest(bytes);
  const fs::path path = root_ / "blobs" / std::string(id.text());
  std::error_code ec;
  // The name is the digest of the contents, so an existing file is taken as already holding these
  // bytes. If the check itself fails, the blob is written again under the same name.
  if (fs::exists(path, ec)) return id;
  if (auto r = write_into("blobs", id.text(), bytes); !r) return std::unexpected(r.error());
  return id;
}

std::expected<void, StoreError> FsStoreWriter::put_blob_file(std::string_view name,
                                                             std::string_view bytes) const {
  return write_file(root_ / "blobs" / std::string(name), bytes);
}

std::expected<void, StoreError> FsStoreWriter::put_root(std::string_view name,
                                                        std::string_view bytes) const {
  if (durable_) {
    // write_into synced each blob's contents but not its directory entry. One sync here covers the
    // renames of all blobs put so far, before a root can name them.
    if (auto r = sync_directory(root_ / "blobs"); !r) return r;
  }
  if (auto r = write_into("roots", name, bytes); !r) return r;
  if (durable_) return sync_directory(root_ / "roots");
  return {};
}

StoreWriter::ReadResult FsStoreWriter::get_blob(const BlobId& id) const {
  return store::FsStore::read_blob(root_, id);
}

StoreWriter::ReadResult FsStoreWriter::get_root(std::string_view name) const {
  return store::FsStore::read_root(root_, name);
}

std::expected<std::vector<std::string>, StoreError> FsStoreWriter::root_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "roots", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) names.push_back(std::move(name));
  }
  // A failed open and a failed step both end the loop, so the check comes after it; a partial
  // listing is returned as an error, never as a shorter list.
  if (ec) return std::unexpected(os_error(ec.value()));
  return names;
}

std::expected<std::vector<BlobId>, StoreError> FsStoreWriter::blob_ids() const {
  std::vector<BlobId> ids;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "blobs", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto id = BlobId::from_hex(it->path().filename().string())) ids.push_back(std::move(*id));
  }
  if (ec) return std::unexpected(os_error(ec.value()));
  return ids;
}

std::expected<void, StoreError> FsStoreWriter::delete_blob(const BlobId& id) const {
  const fs::path path = root_ / "blobs" / std::string(id.text());
  // The directory is not synced, so a deleted blob may reappear after a crash; deleting it again
  // is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

std::expected<PublishedSnapshot, StoreError> publish_snapshot(const StoreWriter& writer,
                                                              std::string_view database,
                                                              std::span<const core::Datom> datoms,
                                                              std::uint64_t basis_t,
                                                              std::string_view metadata_payload,
                                                              const PublishOptions& options) {
  PublishedSnapshot published;
  // Sealing comes before the digest, so segment and manifest ids name the stored form, not the
  // plain one.
  auto put = [&](std::string blob) {
    return writer.put_blob(options.seal ? options.seal(blob) : blob);
  };
  std::vector<BlobId> index_roots;
  for (core::Index index : core::kAllIndexes) {
    std::vector<std::string> keys = sorted_index_keys(datoms, index);
    std::vector<BlobId> segments;
    // The segment itself serves as the index root, and an index without keys still gets one,
    // empty, segment.
    if (options.keys_per_segment == 0) {
      auto id = put(encode_segment(keys));
      if (!id) return std::unexpected(id.error());
      segments.push_back(*id);
      index_roots.push_back(*id);
    } else {
      // With 10,000 keys and 4096 per segment, the segments hold 4096, 4096 and 1808 keys. Without
      // keys no segment is written, and the manifest is just its magic line.
      for (std::size_t at = 0; at < keys.size(); at += options.keys_per_segment) {
        const std::size_t n = std::min(options.keys_per_segment, keys.size() - at);
        auto id = put(encode_segment(std::span(keys).subspan(at, n)));
        if (!id) return std::unexpected(id.error());
        segments.push_back(*id);
      }
      auto id = put(encode_index_manifest(segments));
      if (!id) return std::unexpected(id.error());
      index_roots.push_back(*id);
    }
    if (index == core::Index::Eavt) {
      published.eavt_segments = std::move(segments);
      published.eavt_keys = std::move(keys);
    }
  }
  if (auto r = writer.put_root(store::meta_root_name(database), metadata_payload); !r) {
    return std::unexpected(r.error());
  }
  published.root.format = options.format;
  published.root.lead_number = options.lead_number;
  published.root.basis_t = basis_t;
  // Taken by position, so kAllIndexes must yield the four indexes in the order the root record
  // lists them.
  published.root.roots =
      std::array<BlobId, 4>{index_roots[0], index_roots[1], index_roots[2], index_roots[3]};
  // Replacing this record is what makes the new snapshot current. A failure before it leaves the
  // previous record in place, with the new blobs stored but not named by it. Format 1 is the one
  // written without a header line.
  if (auto r = writer.put_root(store::db_root_name(database),
                               encode_root_record(published.root, options.format != 1));
      !r) {
    return std::unexpected(r.error());
  }
  return published;
}

}  // namespace velsar::standin
