/*
 * Converts the cache index between a map and text holding one line per blob: id, size, generation.
 * Parsing cuts off a line, splits it at white space, then checks each field, and the first bad
 * line discards the whole result. Appending writes single spaces and a line feed, which the parser
 * reads back to the same entry.
 */
#include "store/cache_index.hpp"

#include <charconv>
#include <vector>

namespace velsar::store {

namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The lead byte gives its low bits and each later byte six more: C2 A0 starts as 2, then (2 <<
  // 6) | 0x20 gives 0xA0, a no-break space.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len && pos + i < s.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

// Splits `line` at runs of white space; at most `limit` + 1 fields are collected, enough to tell
// a line with too many fields.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t here = pos;
    const bool space = is_white_space(next_code_point(line, pos));
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
      // Stops once a surplus field is closed; one that ends the line is added after the loop
      // instead, so the caller's count check sees both.
      if (fields.size() > limit) return fields;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One leading plus is accepted because from_chars would refuse it; "+7" gives 7, while "+",
  // "++7" and "-7" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the maximum and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::map<BlobId, CacheEntry>> parse_cache_index(std::string_view text) {
  std::map<BlobId, CacheEntry> entries;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = split_fields(line, 3);
    // A blank line has no fields and fails here too, but empty text never enters the loop and
    // gives an empty map.
    if (fields.size() != 3) return std::nullopt;
    std::optional<BlobId> id = BlobId::from_hex(fields[0]);
    std::optional<std::uint64_t> size = parse_u64(fields[1]);
    std::optional<std::uint64_t> generation = parse_u64(fields[2]);
    if (!id || !size || !generation) return std::nullopt;
    // When an id occurs twice, the later line wins.
    entries.insert_or_assign(std::move(*id), CacheEntry{*size, *generation});
  }
  return entries;
}

void append_cache_index_line(std::string& out, const BlobId& id, const CacheEntry& entry) {
  // A 64-bit unsigned value needs at most 20 digits, so to_chars has room and its error code is
  // not examined.
  char size[24];
  char generation[24];
  char* size_end = std::to_chars(size, size + sizeof size, entry.size).ptr;
  char* generation_end =
      std::to_chars(generation, generation + sizeof generation, entry.generation).ptr;
  out.append(id.text());
  out.push_back(' ');
  out.append(size, size_end);
  out.push_back(' ');
  out.append(generation, generation_end);
  out.push_back('\n');
}

}  // namespace velsar::store
