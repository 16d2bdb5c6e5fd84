/*
 * Decodes index blobs in one forward pass each; a defect returns an error in place of the list
 * gathered so far. Manifests are read as text lines, segments by a byte position. The segment
 * bounds checks live in segment_key_views alone, and decode_segment_keys copies what it found.
 */
#include "store/snapshot.hpp"

#include <cstdint>

#include "core/sortable.hpp"
#include "core/utf8.hpp"
#include "store/text_lines.hpp"

namespace velsar::store::snapshot {

namespace {

StoreError malformed_manifest(std::string_view reason) {
  return StoreError::io(IoError::other("malformed index manifest: " + std::string(reason)));
}

}  // namespace

bool is_index_manifest(std::string_view bytes) {
  return bytes.starts_with(kIndexManifestMagic);
}

std::expected<std::vector<BlobId>, StoreError> decode_index_manifest(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::unexpected(malformed_manifest("not UTF-8"));
  TextLines lines(bytes);
  auto magic = lines.next();
  // The whole line must match, which is stricter than is_index_manifest: a first line with one
  // more character passes there and fails here.
  if (!magic || *magic != kIndexManifestMagic) {
    return std::unexpected(malformed_manifest("missing magic"));
  }
  std::vector<BlobId> children;
  while (auto line = lines.next()) {
    auto id = BlobId::from_hex(*line);
    if (!id) return std::unexpected(malformed_manifest("invalid child id"));
    children.push_back(std::move(*id));
  }
  return children;
}

std::expected<std::vector<std::string_view>, StoreError> segment_key_views(std::string_view bytes) {
  constexpr std::size_t kLengthWidth = 8;
  std::vector<std::string_view> keys;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Eleven bytes holding length 3 and "abc" leave 3 after the length field, so the key fits and
    // pos ends at 11; a length of 4 would be refused. Testing for eight bytes first keeps both the
    // read and the subtraction in range.
    const std::size_t left = bytes.size() - pos;
    // The length is compared with what remains, never added to the position, so a huge length
    // cannot wrap around.
    if (left < kLengthWidth ||
        core::read_u64_be(bytes.data() + pos) > left - kLengthWidth) {
      return std::unexpected(StoreError::io(IoError::other("truncated segment")));
    }
    const auto n = static_cast<std::size_t>(core::read_u64_be(bytes.data() + pos));
    pos += kLengthWidth;
    // A zero length gives an empty key, and pos has still moved on by eight, so the loop ends.
    keys.push_back(bytes.substr(pos, n));
    pos += n;
  }
  return keys;
}

std::expected<std::vector<std::string>, StoreError> decode_segment_keys(std::string_view bytes) {
  auto views = segment_key_views(bytes);
  if (!views) return std::unexpected(std::move(views.error()));
  return std::vector<std::string>(views->begin(), views->end());
}

}  // namespace velsar::store::snapshot
