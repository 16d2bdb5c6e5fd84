/*
 * Reads primitive wire items by taking bytes off the front of rest_, with the intern table as the
 * other state carried from call to call. A fixed-size read checks the length before it removes
 * anything, but a varint or an interned text may fail with part of its bytes already consumed.
 * After an error the position is therefore no place to resume from.
 */
#include "protocol/reader.hpp"

#include <algorithm>
#include <bit>

#include "core/utf8.hpp"
#include "core/value.hpp"
#include "protocol/writer.hpp"

namespace velsar::protocol {

CodecResult<std::uint8_t> Reader::byte() {
  if (rest_.empty()) return std::unexpected(CodecError::truncated());
  auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

CodecResult<std::uint64_t> Reader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (rest_.empty()) return std::unexpected(CodecError::truncated());
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    // Nine bytes fill bits 0 to 62, which leaves room for a single bit from the tenth.
    if (i == 9) {
      if (b & 0x80) return std::unexpected(CodecError::length_out_of_range());
      return v | (static_cast<std::uint64_t>(b & 0x01) << 63);
    }
    // Each byte adds seven bits, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // unreachable: the tenth byte always returns
}

CodecResult<std::int64_t> Reader::signed_int() {
  auto m = varint();
  if (!m) return std::unexpected(m.error());
  // The low bit becomes a mask of all zeros or all ones: 4 gives 2, and 3 gives 1 with every bit
  // flipped, which is -2. The unsigned subtraction wraps by definition.
  std::uint64_t u = (*m >> 1) ^ (std::uint64_t{0} - (*m & 1));
  return std::bit_cast<std::int64_t>(u);
}

CodecResult<double> Reader::f64() {
  if (rest_.size() < 8) return std::unexpected(CodecError::truncated());
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | static_cast<std::uint8_t>(rest_[i]);
  rest_.remove_prefix(8);
  return core::TotalF64::from_order_key(k).value;
}

CodecResult<std::uint32_t> Reader::u32_be() {
  if (rest_.size() < 4) return std::unexpected(CodecError::truncated());
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

CodecResult<std::string_view> Reader::take(std::uint64_t n) {
  // The comparison uses the full 64-bit length, so the casts below cannot cut off high bits.
  if (n > rest_.size()) return std::unexpected(CodecError::truncated());
  auto out = rest_.substr(0, static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  return out;
}

CodecResult<std::string_view> Reader::intern() {
  auto k = varint();
  if (!k) return std::unexpected(k.error());
  // Zero announces a new text and k refers to table_[k - 1], so the first text read is later
  // written as 1.
  if (*k != 0) {
    if (*k > table_.size()) return std::unexpected(CodecError::invalid_intern_ref(*k));
    return table_[static_cast<std::size_t>(*k - 1)];
  }
  auto len = varint();
  if (!len) return std::unexpected(len.error());
  auto text = take(*len);
  if (!text) return text;
  if (!core::is_valid_utf8(*text)) return std::unexpected(CodecError::invalid_utf8());
  // A text joins the table after its UTF-8 check, so references to it need no second one.
  table_.push_back(*text);
  return text;
}

CodecResult<core::Keyword> Reader::keyword_text() {
  auto text = intern();
  if (!text) return std::unexpected(text.error());
  return core::Keyword::parse(*text);
}

CodecResult<void> Reader::finish() const {
  if (!rest_.empty()) return std::unexpected(CodecError::trailing_bytes());
  return {};
}

std::size_t Reader::presize(std::uint64_t count, std::uint64_t cap,
                            std::size_t min_item_bytes) const {
  // With a count of 1000000, a cap of 4096, 50 bytes left and 5 bytes per item, the result is 10.
  // The max with 1 prevents a division by zero.
  std::uint64_t fit = rest_.size() / std::max<std::size_t>(min_item_bytes, 1);
  return static_cast<std::size_t>(std::min({count, cap, fit}));
}

}  // namespace velsar::protocol
