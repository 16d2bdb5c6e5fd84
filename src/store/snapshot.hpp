// The two blob formats of a published snapshot's index: the index manifest and the segment.
//
// Index manifest (UTF-8 text, see TextLines for the line rule): the line
// "velsar-index-manifest-v1", then one child segment id a line (64 hexadecimal characters, either
// case, kept unchanged). The index's keys are those of the children in manifest order; an id may
// repeat. Segment (binary): records of an eight-byte big-endian length N followed by N key bytes,
// with nothing between or after them; an empty blob is a segment with no keys.
//
// Decoders of stored bytes, which are outside input: they never allocate from a length they have
// not compared with the bytes left, and return the first defect, never a partial result.
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/blob_id.hpp"
#include "store/store_error.hpp"

namespace velsar::store::snapshot {

inline constexpr std::string_view kIndexManifestMagic = "velsar-index-manifest-v1";

// True when `bytes` has at least 24 bytes and begins with the magic; looks at nothing else.
bool is_index_manifest(std::string_view bytes);

// The child ids in manifest order. A defect is StoreError::Io of the kind "other" whose message
// is "malformed index manifest: " followed by "not UTF-8", "missing magic" or "invalid child id".
std::expected<std::vector<BlobId>, StoreError> decode_index_manifest(std::string_view bytes);

// The keys in order, each copied into its own string (so `bytes` may be released afterwards).
// A record whose length field is cut short or announces more bytes than remain is StoreError::Io
// of the kind "other" with the message "truncated segment".
std::expected<std::vector<std::string>, StoreError> decode_segment_keys(std::string_view bytes);
// The same keys as views into `bytes`, valid while `bytes` is; the same errors.
std::expected<std::vector<std::string_view>, StoreError> segment_key_views(std::string_view bytes);

}  // namespace velsar::store::snapshot
