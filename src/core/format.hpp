// Shared text forms used by printed forms, debug forms and error messages.
//
// Every function here is pure and thread-safe. None of them fails: text that is not valid UTF-8
// is printed with U+FFFD in place of each invalid sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

// Builds the debug form of a record, `Name { a: x, b: y }`: the name, then each field as given.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) { out_ += " { "; }
  DebugStruct& field(std::string_view name, std::string_view value) {
    if (fields_++ > 0) out_ += ", ";
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  DebugStruct& field(std::string_view name, bool value) {
    return field(name, value ? std::string_view("true") : std::string_view("false"));
  }
  // The finished form; the builder is spent.
  std::string finish() {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  int fields_ = 0;
};

// The debug form of a sequence: `open`, the text `text` gives each element in iteration order,
// separated by ", ", then `close`.
template <class Range, class Text>
std::string debug_list(const Range& items, char open, char close, Text&& text) {
  std::string out(1, open);
  bool first = true;
  for (auto&& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text(item);
  }
  out += close;
  return out;
}

// The {:#x} form: "0x" followed by lower-case hexadecimal digits without leading zeros.
std::string hex_prefixed(std::uint64_t v);

}  // namespace velsar::core
