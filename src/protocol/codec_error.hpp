// CodecError: the error of the wire-payload codec.
//
// A plain value: one of eight kinds and at most one argument (a tag byte, an intern reference, a
// keyword id, or the fixed name of a field). Its display text is fixed per kind. Copyable and
// safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velsar::protocol {

enum class CodecErrorKind : std::uint8_t {
  Truncated = 0,
  UnknownTag = 1,
  InvalidInternRef = 2,
  InvalidUtf8 = 3,
  KeywordNotInterned = 4,
  LengthOutOfRange = 5,
  TrailingBytes = 6,
  InvalidField = 7,
};

// The fixed field names carried by CodecErrorKind::InvalidField.
inline constexpr std::string_view kFieldValueType = "value type";
inline constexpr std::string_view kFieldCardinality = "cardinality";
inline constexpr std::string_view kFieldUnique = "unique";
inline constexpr std::string_view kFieldIdentKeyword = "ident keyword";
inline constexpr std::string_view kFieldInternerKeyword = "interner keyword";
// Reported when a payload nests collections or tagged values deeper than kMaxWireDepth.
inline constexpr std::string_view kFieldNestingDepth = "nesting depth";

class CodecError {
 public:
  static CodecError truncated() { return CodecError(CodecErrorKind::Truncated); }
  static CodecError unknown_tag(std::uint8_t tag) { return {CodecErrorKind::UnknownTag, tag}; }
  static CodecError invalid_intern_ref(std::uint64_t k) {
    return {CodecErrorKind::InvalidInternRef, k};
  }
  static CodecError invalid_utf8() { return CodecError(CodecErrorKind::InvalidUtf8); }
  static CodecError keyword_not_interned(std::uint64_t id) {
    return {CodecErrorKind::KeywordNotInterned, id};
  }
  static CodecError length_out_of_range() { return CodecError(CodecErrorKind::LengthOutOfRange); }
  static CodecError trailing_bytes() { return CodecError(CodecErrorKind::TrailingBytes); }
  // REQUIRES: `field` refers to storage that outlives every copy of the error (a string
  // literal, such as the kField* constants).
  static CodecError invalid_field(std::string_view field) {
    CodecError e(CodecErrorKind::InvalidField);
    e.field_ = field;
    return e;
  }

  CodecErrorKind kind() const { return kind_; }
  // The tag byte, intern reference or keyword id; 0 for the other kinds.
  std::uint64_t argument() const { return arg_; }
  // The field name of InvalidField; empty for the other kinds.
  std::string_view field() const { return field_; }

  // The display text, e.g. "unknown wire tag 0x7f". Never fails.
  std::string message() const;

  friend bool operator==(const CodecError& a, const CodecError& b) {
    return a.kind_ == b.kind_ && a.arg_ == b.arg_ && a.field_ == b.field_;
  }

 private:
  explicit CodecError(CodecErrorKind kind) : kind_(kind) {}
  CodecError(CodecErrorKind kind, std::uint64_t arg) : kind_(kind), arg_(arg) {}

  CodecErrorKind kind_;
  std::uint64_t arg_ = 0;
  std::string_view field_;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

}  // namespace velsar::protocol
