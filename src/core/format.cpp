#include "core/format.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

namespace velsar::core {
namespace {

// The shortest digits that read back as a finite, positive double, and the decimal exponent of
// the first one: the number is d1.d2...dn * 10^exp.
struct Decimal {
  char digits[24];
  std::size_t count = 0;
  int exp = 0;
};

Decimal decompose(double magnitude) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  // The shortest scientific form is d[.ddd]e(+|-)xx; the buffer is large enough for any double.
  Decimal dec;
  const char* p = buf;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.digits[dec.count++] = *p;
  }
  // p points at 'e'; parse the exponent with its sign.
  ++p;
  bool negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p != res.ptr; ++p) exp = exp * 10 + (*p - '0');
  dec.exp = negative ? -exp : exp;
  return dec;
}

void append_plain(std::string& out, const Decimal& dec) {
  if (dec.exp >= 0) {
    auto int_digits = static_cast<std::size_t>(dec.exp) + 1;
    if (dec.count <= int_digits) {
      out.append(dec.digits, dec.count);
      out.append(int_digits - dec.count, '0');
      out += ".0";
    } else {
      out.append(dec.digits, int_digits);
      out += '.';
      out.append(dec.digits + int_digits, dec.count - int_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.exp - 1), '0');
    out.append(dec.digits, dec.count);
  }
}

void append_exponent(std::string& out, const Decimal& dec) {
  out += dec.digits[0];
  if (dec.count > 1) {
    out += '.';
    out.append(dec.digits + 1, dec.count - 1);
  }
  out += 'e';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, dec.exp);
  out.append(buf, res.ptr);
}

// Printable means: not a control, format, separator (other than the ASCII space), private-use,
// surrogate or unassigned code point.
bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

void append_hex(std::string& out, std::uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

void append_code_point_escape(std::string& out, UChar32 c) {
  out += "\\u{";
  append_hex(out, static_cast<std::uint64_t>(c));
  out += '}';
}

// True for the bytes an ASCII run copies unchanged.
bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != '\\'; }

}  // namespace

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::signbit(d)) out += '-';
  double magnitude = std::fabs(d);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  Decimal dec = decompose(magnitude);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    append_plain(out, dec);
  } else {
    append_exponent(out, dec);
  }
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    // Copy the longest run of ASCII that needs no escape in one go.
    std::size_t run = i;
    while (run < length && is_plain_ascii(s[run])) ++run;
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == length) break;
    }
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      // An ill-formed sequence (its maximal subpart was consumed) reads as U+FFFD, which is
      // printable.
      out += "\xEF\xBF\xBD";
    } else if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      append_code_point_escape(out, c);
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string hex_prefixed(std::uint64_t v) {
  std::string out = "0x";
  append_hex(out, v);
  return out;
}

}  // namespace velsar::core
