/*
 * Writes one value as plain text in a form chosen by its type. Doubles take the longest path:
 * append_positional gets the shortest digits and the exponent from std::to_chars, then places the
 * decimal point itself. Strings come out without quotes or escapes.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/hex.hpp"
#include "query/functions/builtins.hpp"

namespace velsar::query {

using core::Value;
using core::ValueType;

namespace {

// Shortest round-trip digits of |d| laid out positionally, never in exponent form.
void append_positional(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  // NaN has already returned, so its sign is never printed. Testing the sign bit rather than d < 0
  // keeps the minus of -0.
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (std::isinf(d)) {
    out += "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "D[.DDD]e[+-]XX".
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  auto n = static_cast<int>(digits.size());
  // A whole number: 1500 is 1.5e+03, so digits is "15", n is 2, and 3 - 1 = 2 zeros follow.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 12.5 is 1.25e+01, so 1 + 1 = 2 digits precede it.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    // Below one: 0.05 is 5e-02, so 2 - 1 = 1 zero goes between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace

std::string value_to_display(const Value& v) {
  switch (v.type()) {
    case ValueType::Bool:
      return v.as_bool() ? "true" : "false";
    case ValueType::Long:
    case ValueType::Instant:
      return std::to_string(v.as_long());
    case ValueType::Double: {
      std::string out;
      append_positional(out, v.as_double());
      return out;
    }
    case ValueType::Uuid:
      return core::uuid_hex(v.as_uuid());
    case ValueType::Keyword:
      return ":kw" + std::to_string(v.as_keyword());
    case ValueType::Str:
      return std::string(v.as_str());
    case ValueType::Bytes: {
      std::string out = "[";
      bool first = true;
      for (unsigned char b : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        core::append_hex_byte(out, b);
      }
      out += ']';
      return out;
    }
    case ValueType::Ref:
      return std::to_string(v.as_ref());
  }
  return {};
}

}  // namespace velsar::query
