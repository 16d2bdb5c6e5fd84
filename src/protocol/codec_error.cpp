/*
 * Turns a codec error into its fixed display text, chosen by kind; an unknown tag, an intern
 * reference and a keyword id also show the stored number, and an invalid field shows its name.
 */
#include "protocol/codec_error.hpp"

#include "core/format.hpp"

namespace velsar::protocol {

std::string CodecError::message() const {
  // There is no default case, so a compiler that checks enum switches can report a new kind
  // without a text.
  switch (kind_) {
    case CodecErrorKind::Truncated:
      return "truncated wire payload";
    case CodecErrorKind::UnknownTag:
      return "unknown wire tag " + core::hex_prefixed(arg_);
    case CodecErrorKind::InvalidInternRef:
      return "invalid intern reference " + std::to_string(arg_);
    case CodecErrorKind::InvalidUtf8:
      return "invalid UTF-8 string";
    case CodecErrorKind::KeywordNotInterned:
      return "keyword id " + std::to_string(arg_) + " is not interned";
    case CodecErrorKind::LengthOutOfRange:
      return "wire length out of range";
    case CodecErrorKind::TrailingBytes:
      return "trailing bytes after wire payload";
    case CodecErrorKind::InvalidField:
      return "invalid wire field: " + std::string(field_);
  }
  return "truncated wire payload";  // unreachable: every kind is handled above
}

}  // namespace velsar::protocol
