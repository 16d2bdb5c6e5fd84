#include "testing/store_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/sortable.hpp"
#include "db/index_key.hpp"
#include "store/digest.hpp"
#include "store/snapshot.hpp"

namespace velsar::testing {

namespace fs = std::filesystem;
using store::BlobId;
using store::IoError;
using store::StoreError;

namespace {

std::expected<void, StoreError> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return std::unexpected(StoreError::io(IoError::other("cannot write " + path.string())));
  return {};
}

}  // namespace

std::string encode_segment(std::span<const std::string> keys) {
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
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return db::KeyLess::less(a, b);
  });
  return keys;
}

std::expected<FsStoreWriter, StoreError> FsStoreWriter::create(fs::path root) {
  for (const char* dir : {"blobs", "roots"}) {
    std::error_code ec;
    fs::create_directories(root / dir, ec);
    if (ec) return std::unexpected(StoreError::io(IoError::os(ec.value())));
  }
  return FsStoreWriter(std::move(root));
}

std::expected<BlobId, StoreError> FsStoreWriter::put_blob(std::string_view bytes) const {
  BlobId id = store::digest(bytes);
  const fs::path path = root_ / "blobs" / std::string(id.text());
  std::error_code ec;
  if (fs::exists(path, ec)) return id;
  if (auto r = write_file(path, bytes); !r) return std::unexpected(r.error());
  return id;
}

std::expected<void, StoreError> FsStoreWriter::put_blob_file(std::string_view name,
                                                             std::string_view bytes) const {
  return write_file(root_ / "blobs" / std::string(name), bytes);
}

std::expected<void, StoreError> FsStoreWriter::put_root(std::string_view name,
                                                        std::string_view bytes) const {
  return write_file(root_ / "roots" / std::string(name), bytes);
}

std::expected<PublishedSnapshot, StoreError> publish_snapshot(const StoreWriter& writer,
                                                              std::string_view database,
                                                              std::span<const core::Datom> datoms,
                                                              std::uint64_t basis_t,
                                                              std::string_view metadata_payload,
                                                              const PublishOptions& options) {
  PublishedSnapshot published;
  auto put = [&](std::string blob) {
    return writer.put_blob(options.seal ? options.seal(blob) : blob);
  };
  std::vector<BlobId> index_roots;
  for (core::Index index : core::kAllIndexes) {
    std::vector<std::string> keys = sorted_index_keys(datoms, index);
    std::vector<BlobId> segments;
    if (options.keys_per_segment == 0) {
      auto id = put(encode_segment(keys));
      if (!id) return std::unexpected(id.error());
      segments.push_back(*id);
      index_roots.push_back(*id);
    } else {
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
  published.root.roots =
      std::array<BlobId, 4>{index_roots[0], index_roots[1], index_roots[2], index_roots[3]};
  if (auto r = writer.put_root(store::db_root_name(database),
                               encode_root_record(published.root, options.format != 1));
      !r) {
    return std::unexpected(r.error());
  }
  return published;
}

}  // namespace velsar::testing
