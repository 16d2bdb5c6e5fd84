/*
 * Turns values into byte strings that sort as the values do, and reads them back. A tag byte
 * selects the layout: a fixed width for booleans, numbers and UUIDs, escaped content with a
 * terminator for text and bytes. Encoders append to the caller's buffer, so a key is built by
 * successive calls, and decoding reports the bytes it used, so a caller can step to the next part.
 */
#include "core/sortable.hpp"

#include "core/utf8.hpp"

namespace velsar::core {

namespace {

inline void put_tag(std::uint8_t tag, std::string& out) { out.push_back(static_cast<char>(tag)); }

inline void put_tagged_u64(std::uint8_t tag, std::uint64_t n, std::string& out) {
  char b[9];
  b[0] = static_cast<char>(tag);
  // On a little-endian machine the swap puts the most significant byte first, so that bytewise
  // order is numeric order: 1 ends in 00 01 and 256 in 01 00, whereas unswapped 256 would sort
  // below 1.
  std::uint64_t be = __builtin_bswap64(n);
  std::memcpy(b + 1, &be, 8);
  out.append(b, 9);
}

// Decodes the escaped content that starts at input[1] (after the tag). On success `used` is the
// whole encoding's length, tag and terminator included.
std::expected<DecodedValue, DecodeError> decode_escaped(std::string_view input, bool is_str) {
  const char* base = input.data();
  const std::size_t n = input.size();
  std::size_t pos = 1;
  // Content between escapes is copied run by run; `content` stays empty while no escape was
  // seen, since the content is then a plain slice of the input.
  std::string content;
  bool escaped = false;
  std::size_t run_start = pos;
  for (;;) {
    if (pos >= n) return std::unexpected(DecodeError::truncated());
    // A zero byte in escaped content starts either an escape or the terminator, so everything
    // before the next zero is literal.
    const void* z = std::memchr(base + pos, 0, n - pos);
    if (z == nullptr) return std::unexpected(DecodeError::truncated());
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(z) - base);
    // A zero in the last position has no partner byte and counts as an invalid escape; input that
    // runs out without a zero counts as truncated.
    if (i + 1 >= n) return std::unexpected(DecodeError::invalid_escape());
    auto next = static_cast<unsigned char>(base[i + 1]);
    if (next == 0x00) {
      std::string_view bytes;
      if (escaped) {
        content.append(base + run_start, i - run_start);
        bytes = content;
      } else {
        bytes = std::string_view(base + run_start, i - run_start);
      }
      // The check needs the unescaped content, because the 0xFF of an escape is never valid in
      // UTF-8.
      if (is_str && !is_valid_utf8(bytes)) return std::unexpected(DecodeError::invalid_utf8());
      SharedBytes payload(bytes);
      // For 70 61 00 FF 62 00 00 the content is 61 00 62; the terminator starts at index 5, so 7
      // bytes are used.
      return DecodedValue{is_str ? Value::of_str(std::move(payload)) : Value::of_bytes(std::move(payload)),
                          i + 2};
    }
    if (next != 0xFF) return std::unexpected(DecodeError::invalid_escape());
    // 0x00 0xFF: one content byte 0x00. The content is never longer than the input.
    escaped = true;
    content.append(base + run_start, i - run_start);
    content.push_back('\0');
    pos = i + 2;
    run_start = pos;
  }
}

}  // namespace

void encode_escaped(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const void* z = std::memchr(p, 0, left);
    if (z == nullptr) {
      out.append(p, left);
      break;
    }
    std::size_t run = static_cast<std::size_t>(static_cast<const char*>(z) - p);
    out.append(p, run);
    out.push_back('\0');
    out.push_back('\xFF');
    p += run + 1;
    left -= run + 1;
  }
  // The terminator sorts below an escaped zero and below any nonzero byte, which puts a string
  // before its extensions: 61 encodes as 61 00 00, and 61 00 as 61 00 FF 00 00.
  out.push_back('\0');
  out.push_back('\0');
}

void encode_into(const Value& v, std::string& out) {
  switch (v.type()) {
    case ValueType::Bool: {
      char b[2] = {static_cast<char>(kTagBool), static_cast<char>(v.as_bool() ? 1 : 0)};
      out.append(b, 2);
      return;
    }
    case ValueType::Long:
      put_tagged_u64(kTagLong, long_order_key(v.as_long()), out);
      return;
    case ValueType::Double:
      put_tagged_u64(kTagDouble, v.as_total_f64().order_key(), out);
      return;
    case ValueType::Instant:
      put_tagged_u64(kTagInstant, long_order_key(v.as_instant()), out);
      return;
    case ValueType::Uuid: {
      Uuid u = v.as_uuid();
      char b[17];
      b[0] = static_cast<char>(kTagUuid);
      // The high half goes first, each half big-endian, so the 16 bytes compare as one 128-bit
      // number.
      std::uint64_t hi = __builtin_bswap64(static_cast<std::uint64_t>(u >> 64));
      std::uint64_t lo = __builtin_bswap64(static_cast<std::uint64_t>(u));
      std::memcpy(b + 1, &hi, 8);
      std::memcpy(b + 9, &lo, 8);
      out.append(b, 17);
      return;
    }
    case ValueType::Keyword:
      put_tagged_u64(kTagKeyword, v.as_keyword(), out);
      return;
    case ValueType::Str:
      put_tag(kTagStr, out);
      encode_escaped(v.as_str(), out);
      return;
    case ValueType::Bytes:
      put_tag(kTagBytes, out);
      encode_escaped(v.as_bytes(), out);
      return;
    case ValueType::Ref:
      put_tagged_u64(kTagRef, v.as_ref(), out);
      return;
  }
}

std::expected<DecodedValue, DecodeError> decode_value(std::string_view input) {
  if (input.empty()) return std::unexpected(DecodeError::truncated());
  const auto tag = static_cast<std::uint8_t>(input[0]);
  const std::size_t n = input.size();
  const char* p = input.data() + 1;
  switch (tag) {
    case kTagBool:
      if (n < 2) return std::unexpected(DecodeError::truncated());
      return DecodedValue{Value::of_bool(p[0] != 0), 2};
    case kTagLong:
    case kTagInstant:
    case kTagDouble:
    case kTagKeyword:
    case kTagRef: {
      // The length must be checked first, since read_u64_be reads eight bytes unconditionally.
      if (n < 9) return std::unexpected(DecodeError::truncated());
      std::uint64_t k = read_u64_be(p);
      Value v;
      switch (tag) {
        case kTagLong: v = Value::of_long(long_from_order_key(k)); break;
        case kTagInstant: v = Value::of_instant(long_from_order_key(k)); break;
        case kTagDouble: v = Value::of_double(TotalF64::from_order_key(k)); break;
        case kTagKeyword: v = Value::of_keyword(k); break;
        // Only kTagRef can get here, as the outer case admits just these five tags.
        default: v = Value::of_ref(k); break;
      }
      return DecodedValue{std::move(v), 9};
    }
    case kTagUuid: {
      if (n < 17) return std::unexpected(DecodeError::truncated());
      // The high half is widened to 128 bits before the shift; shifting a 64-bit number by 64 is
      // undefined.
      Uuid u = (Uuid{read_u64_be(p)} << 64) | read_u64_be(p + 8);
      return DecodedValue{Value::of_uuid(u), 17};
    }
    case kTagStr:
      return decode_escaped(input, true);
    case kTagBytes:
      return decode_escaped(input, false);
    default:
      return std::unexpected(DecodeError::unknown_tag(tag));
  }
}

}  // namespace velsar::core
