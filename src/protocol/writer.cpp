/*
 * Encodes integers, doubles and interned texts into one growing byte string. The intern table
 * keeps only offsets into that output, so bytes already written must stay where they are.
 */
#include "protocol/writer.hpp"

#include "core/value.hpp"

namespace velsar::protocol {

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, with the high bit meaning more follow: 300 becomes AC 02.
    byte(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  byte(static_cast<std::uint8_t>(v));
}

void Writer::signed_int(std::int64_t n) {
  auto u = static_cast<std::uint64_t>(n);
  // Small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
  varint((u << 1) ^ static_cast<std::uint64_t>(n >> 63));
}

void Writer::f64(double d) {
  std::uint64_t k = core::TotalF64{d}.order_key();
  for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(k >> shift));
}

void Writer::u32_be(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(v >> shift));
}

void Writer::intern(std::string_view text) {
  const std::size_t hash = std::hash<std::string_view>{}(text);
  if (slots_.empty()) grow_table();
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].index != 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == hash && std::string_view(out_).substr(s.offset, s.length) == text) {
      varint(s.index);
      return;
    }
  }
  // Indexes start at 1, so no reference begins with a zero byte.
  byte(0);
  varint(text.size());
  // Recorded after the length and before the text, so the offset is where the text starts.
  slots_[i] = Slot{++entries_, hash, out_.size(), text.size()};
  raw(text);
  // With 64 slots, the 49th entry triggers growth; free slots are what end the probe loop.
  if (entries_ * 4 > slots_.size() * 3) grow_table();
}

void Writer::grow_table() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    // The mask changed, so every entry is placed anew from its stored hash.
    std::size_t i = s.hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void Writer::keyword(const core::Keyword& k) {
  byte(tag::kKeyword);
  if (!k.ns) {
    intern(k.name);
    return;
  }
  scratch_.clear();
  scratch_.append(*k.ns);
  scratch_.push_back('/');
  scratch_.append(k.name);
  intern(scratch_);
}

}  // namespace velsar::protocol
