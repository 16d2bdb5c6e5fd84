// DatomsPrefix: a lazy, ascending scan of the entries of one index map whose keys begin with a
// byte prefix.
//
// The scan owns a copy of its prefix and a snapshot of the map (the map iterator holds the tree's
// root), so it never dangles: the datoms it yields stay valid as long as the scan, or any copy of
// it, or the database value it came from lives. A prefix of up to kInlinePrefix bytes (every
// prefix of ids and fixed-width values) is kept inside the scan, so starting or copying such a
// scan allocates nothing; a longer one lives in one block shared between copies. A DatomsPrefix
// is both the range and its own input iterator; use it with range-for, with `next()`, or with
// `datom()` / `advance()`.
//
// Thread safety: the map it reads is immutable, so scans on different threads need no lock; one
// DatomsPrefix object is not to be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/datom.hpp"
#include "db/indexes.hpp"

namespace velsar::db {

class DatomsPrefix {
 public:
  // The longest prefix kept inside the scan: an id, an id and an attribute, or a fixed-width
  // value (at most 17 bytes) with an id.
  static constexpr std::size_t kInlinePrefix = 32;

  using iterator_concept = std::input_iterator_tag;
  using value_type = core::Datom;
  using difference_type = std::ptrdiff_t;

  // An empty scan.
  DatomsPrefix() = default;
  // Positions at the first entry of `map` whose key is >= `prefix`. O(log n).
  DatomsPrefix(const IndexMap& map, std::string_view prefix)
      : prefix_(prefix), it_(map.lower_bound(prefix)) {
    settle();
  }

  // True when no datom is left.
  bool done() const noexcept { return at_end_; }
  // The datom at the current position. REQUIRES: !done().
  const core::Datom& datom() const noexcept { return *it_.value(); }
  // The index key at the current position. REQUIRES: !done().
  std::string_view key() const noexcept { return it_.key().view(); }
  // Moves to the next datom. REQUIRES: !done().
  void advance() noexcept {
    ++it_;
    settle();
  }
  // The current datom and a move past it; nullptr when done. The pointer stays valid as long as
  // this scan (or a copy of it, or the database value) lives.
  const core::Datom* next() noexcept {
    if (at_end_) return nullptr;
    const core::Datom* d = it_.value().get();
    advance();
    return d;
  }

  // Range and input-iterator interface.
  DatomsPrefix begin() const { return *this; }
  std::default_sentinel_t end() const noexcept { return {}; }
  const core::Datom& operator*() const noexcept { return datom(); }
  const core::Datom* operator->() const noexcept { return &datom(); }
  DatomsPrefix& operator++() noexcept {
    advance();
    return *this;
  }
  void operator++(int) noexcept { advance(); }
  friend bool operator==(const DatomsPrefix& s, std::default_sentinel_t) noexcept {
    return s.at_end_;
  }

 private:
  // Ends the scan at the map's end or at the first key that does not begin with the prefix.
  void settle() noexcept {
    at_end_ = it_ == IndexMap::Iterator() || !core::starts_with_bytes(it_.key().view(), prefix_.view());
  }

  // The prefix bytes: inline when short, else one block shared between copies of the scan.
  class Prefix {
   public:
    Prefix() = default;
    explicit Prefix(std::string_view bytes) : size_(bytes.size()) {
      if (bytes.size() <= kInlinePrefix) {
        if (!bytes.empty()) std::memcpy(inline_, bytes.data(), bytes.size());
      } else {
        long_ = std::make_shared<const std::string>(bytes);
      }
    }
    std::string_view view() const noexcept {
      return long_ ? std::string_view(*long_) : std::string_view(inline_, size_);
    }

   private:
    char inline_[kInlinePrefix] = {};
    std::size_t size_ = 0;
    std::shared_ptr<const std::string> long_;  // set only for a prefix longer than kInlinePrefix
  };

  Prefix prefix_;
  IndexMap::Iterator it_;  // holds the map's nodes alive
  bool at_end_ = true;
};

static_assert(std::input_iterator<DatomsPrefix>);

}  // namespace velsar::db
