// Writer: builds one wire payload.
//
// It holds the output bytes and the payload's intern table (text -> 1-based index). A Writer
// lives for one payload; it is a plain object with no internal locking, to be used by one thread
// at a time. Writing never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn.hpp"
#include "core/keyword.hpp"

namespace velsar::protocol {

// EDN tags; the datom-value tags that share a body with an EDN tag use the same byte.
namespace tag {
inline constexpr std::uint8_t kNil = 0x00;
inline constexpr std::uint8_t kBool = 0x10;
inline constexpr std::uint8_t kLong = 0x20;
inline constexpr std::uint8_t kDouble = 0x30;
inline constexpr std::uint8_t kInstant = 0x40;  // datom values only
inline constexpr std::uint8_t kUuid = 0x50;     // datom values only
inline constexpr std::uint8_t kKeyword = 0x61;
inline constexpr std::uint8_t kStr = 0x71;
inline constexpr std::uint8_t kBytes = 0x81;  // datom values only
inline constexpr std::uint8_t kRef = 0x90;    // datom values only
inline constexpr std::uint8_t kList = 0xA0;
inline constexpr std::uint8_t kVector = 0xA1;
inline constexpr std::uint8_t kMap = 0xA2;
inline constexpr std::uint8_t kSet = 0xA3;
inline constexpr std::uint8_t kTagged = 0xA4;
inline constexpr std::uint8_t kSymbol = 0xA5;
}  // namespace tag

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Appends `bytes` unchanged (no length, not interned).
  void raw(std::string_view bytes) { out_.append(bytes); }
  // Unsigned LEB128, shortest form.
  void varint(std::uint64_t v);
  // The varint of the zigzag form of `n`.
  void signed_int(std::int64_t n);
  // Eight bytes, big-endian, of the double's total-order key (core::TotalF64::order_key): every
  // bit pattern survives, and the keys compare bytewise in numeric order, -0.0 before +0.0.
  void f64(double d);
  // Four bytes, big-endian.
  void u32_be(std::uint32_t v);
  // A reference (the varint of its 1-based index) when the text already occurred in this
  // payload; otherwise 00, the varint byte length and the bytes, and the text joins the table.
  void intern(std::string_view text);
  // The keyword tag, then the interned text "ns/name", or the name alone without a namespace.
  void keyword(const core::Keyword& k);
  // The EDN value: tag and body. Collections are written in their stored order, neither sorted
  // nor deduplicated. Works without recursion, so any nesting depth is written.
  void edn(const core::Edn& value);

  // The bytes written so far. The view stays valid until the next write or take().
  std::string_view bytes() const { return out_; }
  // Moves the output out; the writer must not be used afterwards.
  std::string take() && { return std::move(out_); }

 private:
  // The intern table: open addressing over slots that locate each text's bytes where its new
  // entry was written in out_, so recording a text allocates nothing of its own.
  struct Slot {
    std::uint64_t index = 0;  // 1-based entry number; 0 marks an empty slot
    std::size_t hash = 0;
    std::size_t offset = 0;  // of the text's bytes in out_
    std::size_t length = 0;
  };
  void grow_table();

  std::string out_;
  std::vector<Slot> slots_;  // size is 0 or a power of two, at most 3/4 full
  std::uint64_t entries_ = 0;
  std::string scratch_;  // reused to build "ns/name"
};

}  // namespace velsar::protocol
