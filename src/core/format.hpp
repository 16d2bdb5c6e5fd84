// Shared text forms used by printed forms, debug forms and error messages.
//
// Every function here is pure and thread-safe. None of them fails: text that is not valid UTF-8
// is printed with U+FFFD in place of each invalid sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velsar::core {

// Appends the printed form of a double: the shortest digits that read back as the same number,
// in plain notation (at least one digit after the point) for magnitudes in [1e-4, 1e16) and for
// zero, in exponent notation otherwise (1e16, 1.5e-7); NaN, inf and -inf for the others.
void append_double(std::string& out, double d);
std::string format_double(double d);

// Appends `text` between double quotes, escaping the double quote and the backslash with a
// backslash, tab, carriage return, line feed and NUL as \t \r \n \0, and every other character
// that is not printable or that extends a grapheme as \u{hex}. This is both the printed form of
// an EDN string and the quoted ({:?}) form of a text in messages.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The {:#x} form: "0x" followed by lower-case hexadecimal digits without leading zeros.
std::string hex_prefixed(std::uint64_t v);

}  // namespace velsar::core
