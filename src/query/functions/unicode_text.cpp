#include "query/functions/unicode_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace velsar::query {

namespace {

// The byte offset just past the next character at byte offset `i`.
std::size_t next_char(std::string_view text, std::size_t i) {
  // U8_NEXT takes int32 offsets; step through at most the next four bytes so that long texts
  // never overflow them.
  std::size_t window = text.size() - i < 4 ? text.size() - i : 4;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  std::int32_t pos = 0;
  UChar32 c;
  U8_NEXT(s, pos, static_cast<std::int32_t>(window), c);
  (void)c;
  return i + static_cast<std::size_t>(pos);
}

template <typename Map>
std::string map_case(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // CaseMap takes int32 lengths: map longer texts in pieces that end on character boundaries.
  // Final sigma looks at neighbouring characters, so pieces are large and split rarely.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.size();
    if (end - at > kPiece) {
      end = at;
      while (end - at < kPiece) end = next_char(text, end);
    }
    err = U_ZERO_ERROR;
    map(icu::StringPiece(text.data() + at, static_cast<std::int32_t>(end - at)), sink, err);
    if (U_FAILURE(err)) {
      // Unreachable for in-memory mapping; keep the text rather than lose it.
      out.append(text.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i = next_char(text, i)) ++n;
  return n;
}

std::string_view char_range(std::string_view text, std::size_t start, std::size_t end) {
  if (end <= start) return {};
  std::size_t i = 0;
  std::size_t index = 0;
  while (index < start && i < text.size()) {
    i = next_char(text, i);
    ++index;
  }
  if (index < start || i >= text.size()) return {};
  std::size_t j = i;
  while (index < end && j < text.size()) {
    j = next_char(text, j);
    ++index;
  }
  return text.substr(i, j - i);
}

std::string upper_case(std::string_view text) {
  return map_case(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err);
  });
}

std::string lower_case(std::string_view text) {
  return map_case(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err);
  });
}

}  // namespace velsar::query
