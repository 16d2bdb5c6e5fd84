// Pull patterns: which attributes of an entity a pull returns and how it follows references.
//
// A pattern arrives as an Edn (a List or Vector of specs) and is parsed against the database
// value being pulled from: every attribute keyword is resolved through its idents. Parsing checks
// shapes only (errors of kind Parse) and resolves names (UnknownIdent); the pull evaluator
// (pull.hpp) gives the parsed tree its meaning. A pattern nested deeper than core::kMaxEdnDepth
// collections is refused before any recursive step runs.
//
// The parsed types are plain immutable values. A Nested sub-selection holds its pattern through
// a shared pointer to const, so copying a PullPattern is cheap and copies never affect each
// other. Safe to share between threads as const.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

}  // namespace velsar::query
