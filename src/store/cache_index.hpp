// The segment cache's index file: its one text format, read and written here only.
//
// UTF-8 text, one line per entry: the id, a space, the size, a space, the generation, a line feed
// (numbers in decimal), lines in ascending byte order of the id; an empty cache is an empty file.
// Reading is more lenient than writing:
// - lines end at a line feed; a carriage return just before it is dropped; a last line without a
//   line feed counts;
// - fields are split at runs of white space (Unicode White_Space), leading and trailing white
//   space ignored;
// - a line has exactly three fields: an id of 64 characters of 0-9, a-f, A-F (kept as written),
//   then size and generation, each an unsigned 64-bit decimal with an optional leading "+";
// - any other line, an empty or blank one included, makes the whole file malformed;
// - a later line for an id replaces an earlier one.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/blob_id.hpp"

namespace velsar::store {

struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// The entries of `text`, or none when it is malformed.
// REQUIRES: `text` is valid UTF-8 (the caller checks, since invalid text is a read failure).
std::optional<std::map<BlobId, CacheEntry>> parse_cache_index(std::string_view text);

// Appends the line of one entry, line feed included, to `out`.
void append_cache_index_line(std::string& out, const BlobId& id, const CacheEntry& entry);

}  // namespace velsar::store
