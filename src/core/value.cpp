/*
 * Orders, compares and prints values. Each operation looks at the type before the payload, because
 * the type decides whether the union holds plain words or a shared byte block. Debug text is the
 * type name with the payload in parentheses.
 */
#include "core/value.hpp"

#include "core/format.hpp"

namespace velsar::core {

namespace {

std::string u128_decimal(Uuid u) {
  // The loop below writes no digit for zero.
  if (u == 0) return "0";
  // The largest 128-bit number has 39 decimal digits, so 40 chars suffice. Digits come out lowest
  // first and are therefore written from the end backwards.
  char buf[40];
  int pos = sizeof(buf);
  while (u != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  return std::string(buf + pos, sizeof(buf) - pos);
}

}  // namespace

std::string debug_entity_id(EntityId e) { return "EntityId(" + std::to_string(e) + ")"; }

std::string debug(TotalF64 d) { return "TotalF64(" + format_double(d.value) + ")"; }

std::string_view type_name(ValueType t) {
  static constexpr std::string_view names[] = {"Bool", "Long",    "Double", "Instant", "Uuid",
                                               "Keyword", "Str", "Bytes",  "Ref"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(names) ? names[i] : std::string_view("?");
}

std::strong_ordering operator<=>(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return a.type_ <=> b.type_;
  switch (a.type_) {
    case ValueType::Bool:
    case ValueType::Keyword:
    case ValueType::Ref:
      return a.words_[0] <=> b.words_[0];
    case ValueType::Long:
    case ValueType::Instant:
      // The stored words are unsigned; compared directly, -1 would sort above 1.
      return a.as_long() <=> b.as_long();
    case ValueType::Double:
      return a.as_total_f64() <=> b.as_total_f64();
    case ValueType::Uuid:
      if (auto c = a.words_[0] <=> b.words_[0]; c != 0) return c;
      return a.words_[1] <=> b.words_[1];
    case ValueType::Str:
    case ValueType::Bytes:
      return a.shared_ <=> b.shared_;
  }
  return std::strong_ordering::equal;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  if (a.has_shared()) return a.shared_ == b.shared_;
  // The second word is zero for scalars other than a UUID, so comparing both works for each of
  // them. Doubles compare by bits: 0.0 and -0.0 differ, while a NaN equals one with the same bits.
  return a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1];
}

std::string debug(const Value& v) {
  std::string out(type_name(v.type()));
  out += '(';
  switch (v.type()) {
    case ValueType::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case ValueType::Long:
    case ValueType::Instant:
      out += std::to_string(v.as_long());
      break;
    case ValueType::Double:
      out += debug(v.as_total_f64());
      break;
    case ValueType::Uuid:
      out += u128_decimal(v.as_uuid());
      break;
    case ValueType::Keyword:
      out += std::to_string(v.as_keyword());
      break;
    case ValueType::Str:
      append_quoted(out, v.as_str());
      break;
    case ValueType::Bytes: {
      out += '[';
      bool first = true;
      // Reading as unsigned char prints the byte 0xFF as 255, not -1, where char is signed.
      for (unsigned char c : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(c));
      }
      out += ']';
      break;
    }
    case ValueType::Ref:
      out += debug_entity_id(v.as_ref());
      break;
  }
  out += ')';
  return out;
}

}  // namespace velsar::core
