// FlatIndex: finds items that are kept elsewhere, numbered 0, 1, 2, ..., by a hash of their
// content: an open-addressing table of (item number, 32 bits of hash) with linear probing, so a
// look-up reads one or two adjacent slots instead of following list nodes, and an index of n
// items costs one allocation of at most 16n bytes.
//
// The index never sees the items: find() asks the caller whether a candidate equals what is
// looked for, and the hash bits it keeps are enough to place items again when it grows. Items are
// only ever added. Not thread-safe; a plain value.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "query/eval/large_buffer.hpp"

namespace velsar::query {

class FlatIndex {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // The number of an item with hash `hash` for which `same(number)` holds, or kNone.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return kNone;
    const std::uint32_t h = fold(hash);
    for (std::size_t at = h & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.item == kNone) return kNone;
      if (s.hash == h && same(s.item)) return s.item;
    }
  }

  // Asks for the slot where a search for `hash` begins, ahead of the search.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[fold(hash) & mask()]);
  }

  // The first item whose kept hash bits agree with `hash`, which find() would offer `same`
  // first, or kNone.
  std::uint32_t first_candidate(std::uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const std::uint32_t h = fold(hash);
    for (std::size_t at = h & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.item == kNone || s.hash == h) return s.item;
    }
  }

  // Adds item `item` with hash `hash`. REQUIRES: item < kNone, and find gives kNone for it.
  void insert(std::uint64_t hash, std::uint32_t item) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(Slot{item, fold(hash)});
    ++count_;
  }

  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint32_t item = kNone;
    std::uint32_t hash = 0;
  };

  static std::uint32_t fold(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot s) {
    std::size_t at = s.hash & mask();
    while (slots_[at].item != kNone) at = (at + 1) & mask();
    slots_[at] = s;
  }

  void grow() {
    const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    LargeVector<Slot> old = std::exchange(slots_, LargeVector<Slot>(size));
    for (const Slot& s : old) {
      if (s.item != kNone) place(s);
    }
  }

  // A power of two in size, at most half full. Searches land anywhere in it: a large one is
  // advised for huge pages, which spares most of the TLB misses as well as the page faults.
  LargeVector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace velsar::query
