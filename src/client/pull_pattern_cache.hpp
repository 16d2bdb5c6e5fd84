// PullPatternCache: the pull patterns parsed against one database value, kept by their content
// so that pulls repeating a pattern parse it once.
//
// A parsed pattern holds what the idents and schema of the value it was parsed against said
// (query/pull/pull_pattern.hpp), so one cache serves one value: it belongs to whatever holds that
// value unchanged for as long as the cache lives (a LocalDbBackend), and it is asked only with
// that value or a view of it, which has the same idents and schema. A pattern is found by
// structural equality (core::Edn's ==, which compares doubles by their bits; a hash of the content
// picks the entries worth comparing), so the pattern found cannot be told from the one asked for,
// and pulling with it gives the same result and errors.
// Each entry owns its own copy of the pattern, which its parsed form refers into. A pattern that
// fails to parse is never kept: each pull of it parses it again and fails the same way.
//
// Bounds: at most kMaxEntries patterns, each of at most kMaxNodes Edn nodes (a larger pattern is
// not kept: the caller parses it for its own pull); once full, a new pattern replaces the one
// kept longest.
//
// Thread safety: find and keep may be called from any number of threads at once; a lock guards the
// table for the look-up and the insertion only (parsing runs outside it). An entry handed out stays
// valid for as long as its shared_ptr is held, whatever the cache does meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/edn.hpp"
#include "query/pull/pull_pattern.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::client {

class PullPatternCache {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxNodes = 256;

  // One kept pattern: the pattern, its key, and its parsed form, which refers into the pattern
  // and into the arena. The parsed form, which the pulls read, starts on a cache line of its
  // own, apart from the reference count that each look-up and each pull changes.
  struct Entry {
    alignas(64) query::PatternArena arena;
    const query::PullPattern* parsed = nullptr;
    core::Edn pattern;
    std::uint64_t key = 0;
  };

  PullPatternCache() = default;
  PullPatternCache(const PullPatternCache&) = delete;
  PullPatternCache& operator=(const PullPatternCache&) = delete;

  // The key a pattern is kept under: a hash of its content (equal patterns have equal keys), or
  // nullopt when it has more than kMaxNodes nodes and is never kept. Reads at most kMaxNodes + 1
  // nodes, whatever the size of `pattern`.
  static std::optional<std::uint64_t> key_of(const core::Edn& pattern);

  // The entry of a pattern equal to `pattern`, or null. REQUIRES: key == key_of(pattern).
  std::shared_ptr<const Entry> find(const core::Edn& pattern, std::uint64_t key) const;

  // The entries kept, the newest first, into `out`; returns how many. For a caller that matches
  // patterns of its own against them without holding the cache's lock.
  std::size_t snapshot(std::array<std::shared_ptr<const Entry>, kMaxEntries>& out) const;

  // A copy of `pattern` parsed against `db` and kept (or the entry an equal pattern got
  // meanwhile), or parse_pattern's error unchanged, and then nothing is kept.
  // REQUIRES: key == key_of(pattern); `db` is the value this cache serves, or a view of it.
  query::QueryResult<std::shared_ptr<const Entry>> keep(const db::Db& db, const core::Edn& pattern,
                                                        std::uint64_t key) const;

 private:
  // The entry equal to `pattern`, or null. REQUIRES: mu_ is held.
  std::shared_ptr<const Entry> find_locked(const core::Edn& pattern, std::uint64_t key) const;

  mutable std::mutex mu_;
  mutable std::array<std::shared_ptr<const Entry>, kMaxEntries> entries_;  // guarded by mu_
  mutable std::size_t next_ = 0;  // guarded by mu_: the slot the next new pattern takes
};

}  // namespace velsar::client
