// radix_sort: stable sorting of small key records, the machinery shared by the sorts of rows
// (row.cpp) and of result tuples (run.cpp).
//
// A caller folds the one or two leading values of each item into 64-bit order keys
// (`leading_key`), puts them with the item's position into records, sorts the records here and
// then settles, by comparing the items themselves, only the runs of equal keys that the keys
// cannot decide. Records of few items are sorted by comparison; larger lists get LSD radix
// passes over just the key bits that vary between items. Every sort here is stable: records
// with equal keys keep their input order. Pure functions; no shared state.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace velsar::query::radix {

// True when equal leading keys of two values of variant t mean equal values.
inline bool key_is_exact(core::ValueType t) { return core::has_u64_order_key(t); }

// A 64-bit key of a value that never contradicts the order of values of its variant: key(a) <
// key(b) implies a < b. For the variants with a u64 order key it is that key, and equal keys mean
// equal values (the key is exact). For Str and Bytes it is the first eight bytes, big-endian and
// padded with zero bytes; for Uuid the high half. Equal inexact keys say nothing about the values.
inline std::uint64_t leading_key(const core::Value& v) {
  switch (v.type()) {
    case core::ValueType::Str:
    case core::ValueType::Bytes: {
      const core::SharedBytes& bytes = v.shared();
      unsigned char head[8] = {};
      std::memcpy(head, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof head));
      std::uint64_t key = 0;
      for (unsigned char c : head) key = key << 8 | c;
      return key;
    }
    case core::ValueType::Uuid:
      return static_cast<std::uint64_t>(v.as_uuid() >> 64);
    default:
      return core::u64_order_key(v);
  }
}

// An item's keys (key[0] major) and its position in the caller's list. When the bits in which
// the keys differ between items fit one word, both keys are packed into the key of a
// PackedRecord (`pack_keys`): smaller records and fewer radix passes.
struct KeyedRecord {
  std::uint64_t key[2];
  std::uint32_t index;
};
struct PackedRecord {
  std::uint64_t key[1];
  std::uint32_t index;
};

// Gathers the bits in which a set of keys differ.
class VaryingBits {
 public:
  void add(std::uint64_t key) {
    any_ |= key;
    all_ &= key;
  }
  // The bits set in some keys and clear in others; 0 when fewer than two keys differ.
  std::uint64_t bits() const { return any_ & ~all_; }

 private:
  std::uint64_t any_ = 0;
  std::uint64_t all_ = ~std::uint64_t{0};
};

// The bits [lo, lo + width) of a key: outside them, a key slot holds the same bits in every item.
struct KeyField {
  unsigned lo = 0;
  unsigned width = 0;

  explicit KeyField(std::uint64_t varying) {
    if (varying != 0) {
      lo = static_cast<unsigned>(std::countr_zero(varying));
      width = static_cast<unsigned>(std::bit_width(varying)) - lo;
    }
  }
  std::uint64_t of(std::uint64_t key) const {
    if (width == 0) return 0;
    const std::uint64_t bits = key >> lo;
    return width == 64 ? bits : bits & ((std::uint64_t{1} << width) - 1);
  }
};

// One radix pass: the bits (key[slot] >> shift) & mask.
struct Digit {
  std::size_t slot;
  unsigned shift;
  std::uint32_t mask;
};

// Below this many items a comparison sort of the keys beats setting up the radix passes.
inline constexpr std::size_t kRadixMinRows = 256;
// Wider digits (fewer passes) pay only when the items outnumber the buckets well.
inline constexpr std::size_t kWideDigitMinRows = 8192;

// Appends the digits of one key slot: its varying bits cut into the fewest digits of at most
// `max_bits`, of equal width, least significant first; a digit no item changes is left out.
inline void plan_digits(std::uint64_t varying, std::size_t slot, unsigned max_bits,
                        std::vector<Digit>& digits) {
  if (varying == 0) return;
  const KeyField field(varying);
  const unsigned passes = (field.width + max_bits - 1) / max_bits;
  const unsigned width = (field.width + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  for (unsigned shift = field.lo; shift < field.lo + field.width; shift += width) {
    if ((varying >> shift & mask) != 0) digits.push_back({slot, shift, mask});
  }
}

// True when a and b have equal keys in their first `slots` slots.
template <class Rec>
bool same_keys(const Rec& a, const Rec& b, std::size_t slots) {
  for (std::size_t s = 0; s < slots; ++s) {
    if (a.key[s] != b.key[s]) return false;
  }
  return true;
}

// Sorts `recs` by key[0], then key[1] when `slots` is 2, keeping the input order (the order of
// `index`) of equal keys.
// REQUIRES: `recs` holds fewer than 2^32 records, in ascending `index` order; `varying[s]` has
// every bit set in which key[s] differs between two records (more bits only cost passes).
template <class Rec>
void sort_keys(std::vector<Rec>& recs, std::size_t slots, const std::uint64_t* varying) {
  const std::size_t n = recs.size();
  if (n < kRadixMinRows) {
    std::sort(recs.begin(), recs.end(), [slots](const Rec& a, const Rec& b) {
      for (std::size_t s = 0; s < slots; ++s) {
        if (a.key[s] != b.key[s]) return a.key[s] < b.key[s];
      }
      return a.index < b.index;
    });
    return;
  }
  // Least significant digit first (the minor slot's digits, then the major's); each pass is a
  // stable counting sort by one digit.
  const unsigned max_bits = n >= kWideDigitMinRows ? 11 : 8;
  std::vector<Digit> digits;
  for (std::size_t s = slots; s-- > 0;) plan_digits(varying[s], s, max_bits, digits);
  if (digits.empty()) return;
  // Every digit's histogram in one read of the keys. Counts fit: fewer than 2^32 records.
  const std::size_t buckets = std::size_t{1} << max_bits;
  std::vector<std::uint32_t> counts(digits.size() * buckets, 0);
  for (const Rec& r : recs) {
    std::uint32_t* c = counts.data();
    for (const Digit& d : digits) {
      ++c[r.key[d.slot] >> d.shift & d.mask];
      c += buckets;
    }
  }
  std::vector<Rec> spare(n);
  Rec* from = recs.data();
  Rec* to = spare.data();
  std::vector<std::uint32_t> offset(buckets);
  for (std::size_t p = 0; p < digits.size(); ++p) {
    const std::uint32_t* c = counts.data() + p * buckets;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b <= digits[p].mask; ++b) {
      offset[b] = sum;
      sum += c[b];
    }
    const Digit d = digits[p];
    for (std::size_t i = 0; i < n; ++i) {
      const Rec& r = from[i];
      to[offset[r.key[d.slot] >> d.shift & d.mask]++] = r;
    }
    std::swap(from, to);
  }
  if (from != recs.data()) recs.swap(spare);
}

// True when the varying bits of both key slots fit one word together, so `pack_keys` applies.
inline bool keys_fit_one_word(const std::uint64_t varying[2]) {
  return KeyField(varying[0]).width + KeyField(varying[1]).width <= 64;
}

// The records of `recs` in the same order, each with its two keys packed into one word: the
// varying bits of key[0] above those of key[1]. Equal words mean equal key pairs and the order
// of words is the order of key pairs, since every other bit is the same in all records. Sets
// `packed_varying` to the varying bits of the packed words.
// REQUIRES: keys_fit_one_word(varying), with `varying` as for sort_keys over both slots.
inline std::vector<PackedRecord> pack_keys(const std::vector<KeyedRecord>& recs,
                                           const std::uint64_t varying[2],
                                           std::uint64_t& packed_varying) {
  const KeyField major(varying[0]);
  const KeyField minor(varying[1]);
  std::vector<PackedRecord> packed(recs.size());
  VaryingBits bits;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::uint64_t high = minor.width == 64 ? 0 : major.of(recs[i].key[0]) << minor.width;
    const std::uint64_t key = high | minor.of(recs[i].key[1]);
    packed[i] = {{key}, recs[i].index};
    bits.add(key);
  }
  packed_varying = bits.bits();
  return packed;
}

}  // namespace velsar::query::radix
