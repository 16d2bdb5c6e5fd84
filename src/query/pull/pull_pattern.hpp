// Pull patterns: which attributes of an entity a pull returns and how it follows references.
//
// A pattern arrives as an Edn (a List or Vector of specs) and is parsed against the database
// value being pulled from into the one form the evaluator (pull.hpp) walks. Parsing checks
// shapes (errors of kind Parse) and resolves names (UnknownIdent), and fixes everything that
// does not depend on the entity pulled: each spec's attribute and what the schema says of it,
// the order of the entries of the map the pattern gives, and which of an entity's datoms it
// reads. A pattern nested deeper than core::kMaxEdnDepth collections is refused with that error
// whatever else is wrong with it, and parsing never recurses deeper than that bound.
//
// A parsed pattern borrows its keywords, aliases and defaults from the Edn it was parsed from and
// lives in memory the caller provides (a PatternArena): it is valid while both live, and parsing
// copies nothing and allocates only from the arena. It never changes once parsed, so any number
// of threads may evaluate one pattern at once. It holds what the idents and the schema of the
// database value it was parsed against said; evaluate it against that value or one with the same
// idents and schema (its history or another view of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/value.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// The :limit of a spec: unset (absent), unlimited (:limit nil) or a count n >= 0.
struct PullLimit {
  enum class Kind : std::uint8_t { Unset = 0, Unlimited = 1, Count = 2 };
  Kind kind = Kind::Unset;
  std::uint64_t count = 0;  // Count only

  static PullLimit unset() { return {}; }
  static PullLimit unlimited() { return {Kind::Unlimited, 0}; }
  static PullLimit of(std::uint64_t n) { return {Kind::Count, n}; }

  friend bool operator==(const PullLimit&, const PullLimit&) = default;
};

// The values (or referrers) one spec returns when it sets no :limit.
inline constexpr std::uint64_t kDefaultPullLimit = 1000;
// The deepest pull-pattern nesting accepted, in Edn collection levels.
inline constexpr std::size_t kMaxPullPatternDepth = core::kMaxEdnDepth;

struct PullPattern;

// What the schema says of a spec's attribute (of the forward attribute for a reverse spec). An
// attribute the schema lacks is many, not a reference and not a component.
struct AttrFlags {
  bool many = true;
  bool is_ref = false;
  bool component = false;
};

// The flags of attribute `a` in `db`'s schema.
AttrFlags attr_flags(const db::Db& db, core::EntityId a);

// One attribute spec of a pattern. The pointers refer into the Edn the pattern was parsed from:
// the keyword as written (for a reverse spec with its underscore, :ns/_name), the alias and the
// default (null when absent). The one-byte fields come first, which keeps a spec at 72 bytes.
struct PullSpec {
  // The attribute followed forward, or in reverse.
  enum class Dir : std::uint8_t { Forward = 0, Reverse = 1 };
  // What this attribute spec does with the entities a value refers to: expand them with the
  // pattern that holds it (without a bound, or `depth` more levels), render them as {:db/id n}
  // unless they are components, or expand them with the sub-pattern `nested`.
  enum class Sub : std::uint8_t { Unbounded = 0, Depth = 1, Plain = 2, Nested = 3 };

  Dir dir = Dir::Forward;
  Sub sub = Sub::Plain;
  PullLimit::Kind limit_kind = PullLimit::Kind::Unset;
  AttrFlags flags;
  std::uint64_t limit_count = 0;
  // The attribute's entity id; for Reverse, that of the forward attribute.
  core::EntityId id = 0;
  std::uint64_t depth = 0;  // Depth only
  const core::Keyword* keyword = nullptr;
  const core::Edn* keyword_edn = nullptr;  // the keyword as an Edn
  const core::Edn* alias = nullptr;        // the value of :as
  const core::Edn* default_ = nullptr;     // the value of :default (`default` is reserved)
  const PullPattern* nested = nullptr;     // Nested only; never null there

  PullLimit limit() const { return {limit_kind, limit_count}; }
  // How many values (or referrers) the attribute spec keeps.
  std::uint64_t kept() const {
    switch (limit_kind) {
      case PullLimit::Kind::Unset:
        return kDefaultPullLimit;
      case PullLimit::Kind::Count:
        return limit_count;
      case PullLimit::Kind::Unlimited:
        break;
    }
    return UINT64_MAX;
  }
  void set_limit(PullLimit limit) {
    limit_kind = limit.kind;
    limit_count = limit.count;
  }
};

// An attribute that a pattern without wildcard reads, and how many of an entity's datoms of it
// the pattern's specs use at most: one for a cardinality-one spec, up to its limit for a many
// spec.
struct ReadAttr {
  core::EntityId attr = 0;
  std::uint64_t wanted = 0;
};

// A parsed pattern. Every node is trivially destructible: it is freed with its arena.
struct PullPattern {
  // Which of an entity's datoms a pattern without wildcard reads: none; those of one attribute,
  // reads[0]; or those of the attributes in `reads`. A wildcard reads all of them.
  enum class Read : std::uint8_t { None, Attribute, Entity };

  const PullSpec* specs = nullptr;  // in pattern order, repeats kept
  std::size_t size = 0;
  bool wildcard = false;  // the symbol * appeared
  bool db_id = false;     // the keyword :db/id appeared as a plain element
  Read read = Read::None;
  // Without wildcard: the attributes read, ascending, none with `wanted` 0.
  const ReadAttr* reads = nullptr;
  std::size_t read_count = 0;
  // Without wildcard, the order of the entries, which the specs' keys fix: `order` holds the
  // specs by key (the Edn order of their aliases or keywords as written), stably; `marks` tells
  // for each position whether its key differs from the one before (kKeyRunStart) and whether it
  // is :db/id (kKeyIsDbId, set only when db_id is); db_id_at is the first position whose key is
  // not below :db/id (size when none is; set only when db_id is). `slots` gives each spec its
  // entry among size + db_id entries in that order, the :db/id entry at db_id_at when db_id is.
  const std::uint32_t* order = nullptr;
  const std::uint8_t* marks = nullptr;
  const std::uint32_t* slots = nullptr;
  std::size_t db_id_at = 0;
};

inline constexpr std::uint8_t kKeyRunStart = 1;
inline constexpr std::uint8_t kKeyIsDbId = 2;

// Memory for parsed patterns, handed out by bumping a pointer: from room in the object first
// (enough for a typical pattern), then from heap blocks of doubling size. Nothing is freed before
// the arena is, all at once. Belongs to one thread while patterns are parsed into it; what was
// parsed may then be read by any number.
class PatternArena {
 public:
  PatternArena() = default;
  PatternArena(const PatternArena&) = delete;
  PatternArena& operator=(const PatternArena&) = delete;
  ~PatternArena();

  // `bytes` bytes aligned to `align` (a power of two, at most alignof(std::max_align_t)), valid
  // until the arena is destroyed. Throws std::bad_alloc when the heap has no room.
  void* allocate(std::size_t bytes, std::size_t align) {
    const auto at = (reinterpret_cast<std::uintptr_t>(next_) + (align - 1)) & ~(align - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(end_);
    if (at <= end && bytes <= end - at) {
      next_ = reinterpret_cast<std::byte*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return grow(bytes, align);
  }

 private:
  struct Block;  // a heap block: the one before it, then its bytes
  static constexpr std::size_t kRoom = 1536;
  static constexpr std::size_t kFirstBlock = 4096;

  // allocate, from a new heap block.
  void* grow(std::size_t bytes, std::size_t align);

  alignas(std::max_align_t) std::byte room_[kRoom];
  std::byte* next_ = room_;
  std::byte* end_ = room_ + kRoom;
  Block* blocks_ = nullptr;  // the newest first
  std::size_t block_size_ = kFirstBlock / 2;
};

// Parses `pattern` (a List or Vector) against `db`'s idents and schema into `arena`; the result
// refers into `pattern` and stays valid while `pattern` and `arena` live. Fails with Parse "pull
// pattern nests deeper than 256 levels" for a deeper tree, and otherwise with the first shape
// error ("pull pattern must be a vector", "bad pull spec {}", "bad recursion depth", ...) or
// UnknownIdent met in pattern order. For a map element, each entry's value is judged before its
// key. A keyword whose name begins with '_' names the reverse of the attribute named without it;
// UnknownIdent names the keyword looked up, without the underscore.
QueryResult<const PullPattern*> parse_pattern(const db::Db& db, const core::Edn& pattern,
                                              PatternArena& arena);

// :db/id, the key of an entity's number in a pulled map. One object for the life of the program.
const core::Keyword& db_id_keyword();

}  // namespace velsar::query
