// Reader: reads one wire payload front to back.
//
// It holds the remaining input and the payload's intern table (a list of texts, 1-based). The
// input is untrusted: every length and count is checked against the bytes left before it is
// used, nothing is reserved from a count beyond what the remaining bytes could hold, and nesting
// is bounded by kMaxWireDepth. A Reader lives for one payload and borrows its input, which must
// outlive it; it is a plain object for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/value.hpp"
#include "protocol/codec_error.hpp"

namespace velsar::protocol {

// The deepest nesting of collections and tagged values a reader accepts; deeper payloads fail
// with CodecError::invalid_field(kFieldNestingDepth).
inline constexpr std::size_t kMaxWireDepth = core::kMaxEdnDepth;
// Upper bounds on what a count read from the wire may reserve before its elements arrive
// (schema attributes and datom lists; EDN collections reserve nothing in advance).
inline constexpr std::uint64_t kMaxPresizedItems = 4096;
inline constexpr std::uint64_t kMaxPresizedDatoms = 65536;

class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t remaining() const { return rest_.size(); }

  // Truncated when no byte is left.
  CodecResult<std::uint8_t> byte();
  // Unsigned LEB128 of at most ten bytes, not necessarily shortest. Of the tenth byte only bit 0
  // counts (it becomes bit 63); a tenth byte with bit 7 set is LengthOutOfRange. Truncated when
  // the input ends inside the varint.
  CodecResult<std::uint64_t> varint();
  // A zigzag varint.
  CodecResult<std::int64_t> signed_int();
  // Eight key bytes of a double.
  CodecResult<double> f64();
  // Four bytes, big-endian.
  CodecResult<std::uint32_t> u32_be();
  // The next `n` bytes, uninterpreted; Truncated when fewer remain. The view points into the
  // input.
  CodecResult<std::string_view> take(std::uint64_t n);
  // An interned text: a new entry (00, length, UTF-8 bytes), which joins the table, or a
  // 1-based reference to an earlier entry. The view points into the input.
  CodecResult<std::string_view> intern();
  // An interned text split into a keyword at its first inner slash.
  CodecResult<core::Keyword> keyword_text();
  // One EDN value: maps come back sorted by key (stable, equal keys kept), sets sorted with
  // adjacent equal items dropped. Collections and tagged values nested deeper than
  // kMaxWireDepth fail with InvalidField "nesting depth". Works without recursion and reserves
  // nothing from a count: a collection is built once its elements have arrived.
  CodecResult<core::Edn> edn();
  // One datom value; a keyword is interned into `interner` and the value holds its id.
  CodecResult<core::Value> value(core::KeywordInterner& interner);

  // TrailingBytes unless the whole input has been read.
  CodecResult<void> finish() const;

  // How many items a count may pre-size: the smaller of `count`, `cap` and the bytes left
  // divided by `min_item_bytes`, the fewest bytes one item can occupy.
  std::size_t presize(std::uint64_t count, std::uint64_t cap, std::size_t min_item_bytes) const;

 private:
  std::string_view rest_;
  std::vector<std::string_view> table_;
};

}  // namespace velsar::protocol
