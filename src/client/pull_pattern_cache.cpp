#include "client/pull_pattern_cache.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "db/db.hpp"

namespace velsar::client {

namespace {

// A content hash of a bounded walk: each node's kind and payload, in pre-order, with the
// number of children of each collection, so trees of different shapes differ.
class KeyWalk {
 public:
  // False once more than `limit` nodes were met; the walk stops there, so its recursion is
  // bounded by the limit whatever the depth of the tree.
  bool add(const core::Edn& e, std::size_t limit) {
    if (++nodes_ > limit) return false;
    mix(static_cast<std::uint64_t>(e.kind()));
    switch (e.kind()) {
      case core::Edn::Kind::Nil:
        return true;
      case core::Edn::Kind::Bool:
        mix(e.as_bool() ? 1 : 0);
        return true;
      case core::Edn::Kind::Long:
        mix(static_cast<std::uint64_t>(e.as_long()));
        return true;
      case core::Edn::Kind::Double:
        mix(std::bit_cast<std::uint64_t>(e.as_double()));
        return true;
      case core::Edn::Kind::Str:
        text(e.as_str());
        return true;
      case core::Edn::Kind::Symbol:
        text(e.as_symbol());
        return true;
      case core::Edn::Kind::Keyword: {
        const core::Keyword& k = e.as_keyword();
        mix(k.ns ? 1 : 0);
        if (k.ns) text(*k.ns);
        text(k.name);
        return true;
      }
      case core::Edn::Kind::List:
      case core::Edn::Kind::Vector:
      case core::Edn::Kind::Set:
        mix(e.items().size());
        for (const core::Edn& x : e.items()) {
          if (!add(x, limit)) return false;
        }
        return true;
      case core::Edn::Kind::Map:
        mix(e.as_map().size());
        for (const auto& [key, value] : e.as_map()) {
          if (!add(key, limit) || !add(value, limit)) return false;
        }
        return true;
      case core::Edn::Kind::Tagged:
        text(e.as_tagged().tag);
        return add(e.as_tagged().value, limit);
    }
    return true;
  }

  std::uint64_t hash() const { return hash_; }

 private:
  // A multiplicative mix of one word; texts go in words of eight bytes after their length.
  // Not meant to resist chosen inputs: a collision costs a comparison, never a wrong entry.
  void mix(std::uint64_t x) {
    hash_ = (hash_ ^ x) * 0x9e3779b97f4a7c15ULL;
    hash_ ^= hash_ >> 29;
  }
  void text(std::string_view t) {
    mix(t.size());
    std::size_t at = 0;
    for (; at + 8 <= t.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, t.data() + at, 8);
      mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, t.data() + at, t.size() - at);
    mix(tail);
  }

  std::size_t nodes_ = 0;
  std::uint64_t hash_ = 0;
};

}  // namespace

std::optional<std::uint64_t> PullPatternCache::key_of(const core::Edn& pattern) {
  KeyWalk walk;
  if (!walk.add(pattern, kMaxNodes)) return std::nullopt;
  return walk.hash();
}

std::shared_ptr<const PullPatternCache::Entry> PullPatternCache::find_locked(
    const core::Edn& pattern, std::uint64_t key) const {
  for (const auto& entry : entries_) {
    if (entry && entry->key == key && entry->pattern == pattern) return entry;
  }
  return nullptr;
}

std::shared_ptr<const PullPatternCache::Entry> PullPatternCache::find(const core::Edn& pattern,
                                                                     std::uint64_t key) const {
  std::lock_guard lock(mu_);
  return find_locked(pattern, key);
}

std::size_t PullPatternCache::snapshot(
    std::array<std::shared_ptr<const Entry>, kMaxEntries>& out) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (std::size_t i = 0; i < kMaxEntries; ++i) {
    // next_ - 1 is the newest.
    const auto& entry = entries_[(next_ + kMaxEntries - 1 - i) % kMaxEntries];
    if (entry) out[count++] = entry;
  }
  return count;
}

query::QueryResult<std::shared_ptr<const PullPatternCache::Entry>> PullPatternCache::keep(
    const db::Db& db, const core::Edn& pattern, std::uint64_t key) const {
  auto entry = std::make_shared<Entry>();
  entry->pattern = pattern;
  entry->key = key;
  auto parsed = query::parse_pattern(db, entry->pattern, entry->arena);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  entry->parsed = *parsed;
  std::shared_ptr<const Entry> replaced;  // freed after the lock is released
  std::lock_guard lock(mu_);
  if (auto kept = find_locked(pattern, key)) return kept;
  replaced = std::exchange(entries_[next_], entry);
  next_ = (next_ + 1) % kMaxEntries;
  return std::shared_ptr<const Entry>(std::move(entry));
}

}  // namespace velsar::client
