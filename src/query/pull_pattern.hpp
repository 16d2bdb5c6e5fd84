// Pull patterns: which attributes of an entity a pull returns and how it follows references.
//
// A pattern arrives as an Edn (a List or Vector of specs) and is parsed against the database
// value being pulled from: every attribute keyword is resolved through its idents. Parsing checks
// shapes only (errors of kind Parse) and resolves names (UnknownIdent); the pull evaluator
// (pull.hpp) gives the parsed tree its meaning. A pattern nested deeper than core::kMaxEdnDepth
// collections is refused with that error whatever else is wrong with it, and parsing never
// recurses deeper than that bound.
//
// The parsed types are plain immutable values. A Nested sub-selection holds its pattern through
// a shared pointer to const, so copying a PullPattern is cheap and copies never affect each
// other. Safe to share between threads as const.
//
// A plan (PlanPattern) is the same tree in the form the evaluator walks: it borrows its keywords,
// aliases and defaults from what it was made from, and lives in memory the caller provides, so
// making one copies nothing and allocates only from that memory. The evaluator fills in a plan's
// layouts, and the nested plans of one made from a PullPattern, as it goes: a plan is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/value.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// The attribute of a spec, followed forward or in reverse.
struct PullAttr {
  enum class Kind : std::uint8_t { Forward = 0, Reverse = 1 };
  Kind kind = Kind::Forward;
  // The attribute's entity id; for Reverse, that of the forward attribute.
  core::EntityId id = 0;
  // The keyword as written; for Reverse with its underscore (:ns/_name).
  core::Keyword keyword;

  friend bool operator==(const PullAttr&, const PullAttr&) = default;
};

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

struct PullPattern;

// What a spec does with the entities a value refers to.
struct SubSelect {
  enum class Kind : std::uint8_t { Unbounded = 0, Depth = 1, Plain = 2, Nested = 3 };
  Kind kind = Kind::Plain;
  std::uint64_t depth = 0;                       // Depth only
  std::shared_ptr<const PullPattern> nested;     // Nested only; never null there

  static SubSelect unbounded() { return {Kind::Unbounded, 0, nullptr}; }
  static SubSelect of_depth(std::uint64_t n) { return {Kind::Depth, n, nullptr}; }
  static SubSelect plain() { return {}; }
  static SubSelect of_nested(PullPattern pattern);

  // Equal kinds and depths, and for Nested equal patterns.
  bool operator==(const SubSelect& other) const;
};

struct PullSpec {
  PullAttr attr;
  PullLimit limit;
  SubSelect sub;
  std::optional<core::Edn> alias;     // the value of :as
  std::optional<core::Edn> default_;  // the value of :default (`default` is reserved in C++)

  friend bool operator==(const PullSpec&, const PullSpec&) = default;
};

struct PullPattern {
  std::vector<PullSpec> specs;  // in pattern order, repeats kept
  bool wildcard = false;        // the symbol * appeared
  bool db_id = false;           // the keyword :db/id appeared as a plain element

  friend bool operator==(const PullPattern&, const PullPattern&) = default;
};

// The deepest pull-pattern nesting accepted, in Edn collection levels.
inline constexpr std::size_t kMaxPullPatternDepth = core::kMaxEdnDepth;

// Parses `pattern` (a List or Vector) against `db`'s idents. Fails with Parse "pull pattern
// nests deeper than 256 levels" for a deeper tree, and otherwise with the first shape error
// ("pull pattern must be a vector", "bad pull spec {}", "bad recursion depth", ...) or
// UnknownIdent met in pattern order. For a map element, each entry's value is judged before its
// key.
QueryResult<PullPattern> parse_pattern(const db::Db& db, const core::Edn& pattern);

// One attribute spec: a keyword, or a vector of a keyword and option pairs (:as, :limit,
// :default; only the option keyword's name counts). `sub` is the sub-selection the caller
// decided.
QueryResult<PullSpec> parse_attr_spec(const db::Db& db, const core::Edn& spec, SubSelect sub);

// The attribute a keyword names: a name beginning with '_' is the reverse of the attribute
// named without it. UnknownIdent (with the keyword looked up, without the underscore) when
// `db`'s idents lack it.
QueryResult<PullAttr> resolve_attr(const db::Db& db, const core::Keyword& keyword);

// Bytewise order of two texts (unsigned, a proper prefix first) as a negative, zero or positive
// number. Namespaces and names are short, and comparing them inline beats a library call: eight
// bytes at a time read big-endian, and a text shorter than that as one number made of its bytes
// in order (two overlapping halves, or its first, middle and last byte), so that numbers compare
// as the bytes do.
inline int bytes_cmp(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return __builtin_bswap64(w);
  };
  auto load4 = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return static_cast<std::uint64_t>(__builtin_bswap32(w));
  };
  auto byte = [](const char* at) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(*at));
  };
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      x = load8(p + i);
      y = load8(q + i);
      if (x != y) return x < y ? -1 : 1;
    }
    // The last eight bytes, overlapping bytes already found equal.
    if (i < n) {
      x = load8(p + n - 8);
      y = load8(q + n - 8);
    }
  } else if (n >= 4) {
    x = load4(p) << 32 | load4(p + n - 4);
    y = load4(q) << 32 | load4(q + n - 4);
  } else if (n > 0) {
    x = byte(p) << 16 | byte(p + n / 2) << 8 | byte(p + n - 1);
    y = byte(q) << 16 | byte(q + n / 2) << 8 | byte(q + n - 1);
  }
  if (x != y) return x < y ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The order of Keyword's operator<=> (no namespace first, then namespaces, then names, each
// bytewise) as a negative, zero or positive number; null stands for no namespace.
inline int keyword_cmp(const std::string* ns_a, std::string_view name_a, const std::string* ns_b,
                       std::string_view name_b) noexcept {
  if (ns_a == nullptr || ns_b == nullptr) {
    if (ns_a != ns_b) return ns_a == nullptr ? -1 : 1;
  } else if (const int c = bytes_cmp(*ns_a, *ns_b); c != 0) {
    return c;
  }
  return bytes_cmp(name_a, name_b);
}
inline int keyword_cmp(const core::Keyword& a, const core::Keyword& b) noexcept {
  return keyword_cmp(a.ns ? &*a.ns : nullptr, a.name, b.ns ? &*b.ns : nullptr, b.name);
}

// ---- Plans ----

struct PlanPattern;
struct PlanLayout;  // what the evaluator derives from a plan on first use (pull.cpp)

// A PullSpec of a plan. The pointers refer into the plan's source: the keyword as written, the
// alias and the default (null when absent). The limit is kept as its two parts, its kind beside
// the other one-byte fields, which keeps a spec at 80 bytes rather than 88.
struct PlanSpec {
  PullAttr::Kind kind = PullAttr::Kind::Forward;
  SubSelect::Kind sub = SubSelect::Kind::Plain;
  PullLimit::Kind limit_kind = PullLimit::Kind::Unset;
  std::uint64_t limit_count = 0;
  core::EntityId id = 0;
  std::uint64_t depth = 0;  // Depth only
  const core::Keyword* keyword = nullptr;
  const core::Edn* keyword_edn = nullptr;  // the keyword as an Edn, when the source holds one
  const core::Edn* alias = nullptr;
  const core::Edn* default_ = nullptr;
  // Nested only: the plan of the sub-pattern; for a plan of a PullPattern it is made from
  // `nested_source` on first use (see nested_plan).
  PlanPattern* nested = nullptr;
  const PullPattern* nested_source = nullptr;

  PullLimit limit() const { return {limit_kind, limit_count}; }
  void set_limit(PullLimit limit) {
    limit_kind = limit.kind;
    limit_count = limit.count;
  }
};

// A PullPattern of a plan. Every node of a plan is trivially destructible: it is freed with the
// arena it was allocated from.
struct PlanPattern {
  PlanSpec* specs = nullptr;  // in pattern order
  std::size_t size = 0;
  bool wildcard = false;
  bool db_id = false;
  // Without wildcard, the order of the entries, which the specs' keys fix: `order` holds the
  // specs by key (the Edn order of their aliases or keywords as written), stably; `marks` tells
  // for each position whether its key differs from the one before (kKeyRunStart) and whether it
  // is :db/id (kKeyIsDbId, set only when db_id is); db_id_at is the first position whose key is
  // not below :db/id (size when none is; set only when db_id is). `slots` gives each spec its
  // entry among size + db_id entries in that order, the :db/id entry at db_id_at when db_id is.
  std::uint32_t* order = nullptr;
  std::uint8_t* marks = nullptr;
  std::uint32_t* slots = nullptr;
  std::size_t db_id_at = 0;
  // What the evaluation numbered `layout_epoch` derived from the plan; meaningless unless that
  // evaluation is the one in progress (an evaluation's layouts live in its own memory).
  PlanLayout* layout = nullptr;
  std::uint64_t layout_epoch = 0;
};

inline constexpr std::uint8_t kKeyRunStart = 1;
inline constexpr std::uint8_t kKeyIsDbId = 2;

// Memory for the plans of one call, handed out by bumping a pointer: from room in the object
// first (enough for a typical pattern's plans), then from heap blocks of doubling size. Nothing
// is freed before the arena is, all at once. Belongs to one thread.
class PlanArena {
 public:
  PlanArena() = default;
  PlanArena(const PlanArena&) = delete;
  PlanArena& operator=(const PlanArena&) = delete;
  ~PlanArena();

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

// The plan of `pattern` (a List or Vector) parsed against `db`'s idents, allocated from `arena`:
// the same checks, in the same order, with the same errors as parse_pattern. The plan refers
// into `pattern` and stays valid while `pattern` and `arena` live.
QueryResult<PlanPattern*> compile_pattern(const db::Db& db, const core::Edn& pattern,
                                          PlanArena& arena);

// The plan of an already parsed pattern, allocated from `arena`, its key order included; its
// nested patterns are made on first use. Valid while `pattern` and `arena` live.
PlanPattern* plan_of(const PullPattern& pattern, PlanArena& arena);
// A plan of one PullSpec, as plan_of makes it.
PlanSpec plan_spec_of(const PullSpec& spec);

// The plan of a Nested spec's sub-pattern, made from its source on first use.
// REQUIRES: spec.sub is Nested.
inline PlanPattern& nested_plan(PlanSpec& spec, PlanArena& arena) {
  if (spec.nested == nullptr) spec.nested = plan_of(*spec.nested_source, arena);
  return *spec.nested;
}

}  // namespace velsar::query
