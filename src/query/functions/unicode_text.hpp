// Unicode text operations of the string built-ins, over UTF-8 text.
//
// Characters are Unicode scalar values; an ill-formed byte sequence counts as one character and
// is passed through unchanged. Case mapping is the Unicode default full case mapping (no locale
// rules), done by ICU. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velsar::query {

// The number of characters of `text`.
std::size_t char_count(std::string_view text);

// The characters with index in [start, end) of `text`; `end` is clamped to the character count,
// and an empty text results when start is at or beyond that count or end is below start.
std::string_view char_range(std::string_view text, std::size_t start, std::size_t end);

// Full upper- and lower-case mappings; lower-casing applies the final-sigma rule. The result may
// be longer or shorter than the input.
std::string upper_case(std::string_view text);
std::string lower_case(std::string_view text);

}  // namespace velsar::query
