// The sortable byte encoding of entity ids and values.
//
// Encodings compare bytewise (unsigned, a proper prefix first) exactly as the encoded things
// compare: entity ids and other unsigned 64-bit numbers as numbers, values in the total order of
// Value. Every encoding is self-delimiting, so a concatenation of encodings compares as the tuple
// of its parts, and the encoding of any leading run of parts is a byte prefix of every longer
// concatenation that begins with them. The format is shared with index segments that other
// programs write and must not change.
//
//   Bool     0x10, one byte 0 or 1
//   Long     0x20, 8 bytes big-endian of v XOR 2^63
//   Double   0x30, 8 bytes big-endian of TotalF64::order_key()
//   Instant  0x40, as Long
//   Uuid     0x50, 16 bytes big-endian
//   Keyword  0x60, 8 bytes big-endian of the interner id
//   Str      0x70, escaped UTF-8 bytes, then 0x00 0x00
//   Bytes    0x80, escaped bytes, then 0x00 0x00
//   Ref      0x90, 8 bytes big-endian of the entity id
//
// Escaping writes 0x00 as 0x00 0xFF and every other byte unchanged; 0x00 0x00 ends the content.
//
// All functions are pure and thread-safe. Encoding never fails and allocates only by growing the
// caller's buffer. Decoding reads untrusted bytes: it never reads past the end of its input and
// allocates no more than the input's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "core/decode_error.hpp"
#include "core/value.hpp"

namespace velsar::core {

// The tag byte of each value variant.
inline constexpr std::uint8_t kTagBool = 0x10;
inline constexpr std::uint8_t kTagLong = 0x20;
inline constexpr std::uint8_t kTagDouble = 0x30;
inline constexpr std::uint8_t kTagInstant = 0x40;
inline constexpr std::uint8_t kTagUuid = 0x50;
inline constexpr std::uint8_t kTagKeyword = 0x60;
inline constexpr std::uint8_t kTagStr = 0x70;
inline constexpr std::uint8_t kTagBytes = 0x80;
inline constexpr std::uint8_t kTagRef = 0x90;

// Appends the eight big-endian bytes of `n`. Used for entity ids, attribute ids and the
// transaction suffix of a key.
inline void encode_into(std::uint64_t n, std::string& out) {
  char b[8];
  std::uint64_t be = __builtin_bswap64(n);
  std::memcpy(b, &be, 8);
  out.append(b, 8);
}

// Appends the tagged sortable encoding of `v`.
void encode_into(const Value& v, std::string& out);

// Appends `bytes` escaped (0x00 as 0x00 0xFF), then the terminator 0x00 0x00.
void encode_escaped(std::string_view bytes, std::string& out);

// Reads eight bytes big-endian. REQUIRES: p points at 8 readable bytes.
inline std::uint64_t read_u64_be(const char* p) {
  std::uint64_t be;
  std::memcpy(&be, p, 8);
  return __builtin_bswap64(be);
}

struct DecodedValue {
  Value value;
  std::size_t used = 0;  // bytes the encoding occupied at the front of the input
};

// Decodes the value encoded at the front of `input`; bytes after it are left alone. On success
// the result owns its text or bytes (a new shared block) and does not refer to `input`.
std::expected<DecodedValue, DecodeError> decode_value(std::string_view input);

}  // namespace velsar::core
