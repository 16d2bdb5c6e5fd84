// Pull evaluation: the map of one entity that a pull pattern selects, following references into
// nested maps as the pattern says.
//
// Each pulled entity costs one index prefix scan, each reverse spec one Vaet prefix scan; values
// are cut to the attribute spec's limit (1000 when unset) before they are rendered. The scan
// reads what the pattern can use: the entity's Eavt range for a wildcard or for several
// attributes; the Aevt range of (attribute, entity) when the pattern names one attribute (the
// same datoms in the same order, from the part of the index that holds that attribute alone);
// nothing when it names none. The pull path - the entities on the current chain of nested
// expansions - is the cycle guard: an entity already on it is rendered as {:db/id n} instead of
// being expanded again. Expansion is recursive, so the nesting of one pull is bounded: a result
// that would nest more than kMaxPullDepth collections (entity maps, and the vectors of
// cardinality-many and reverse values between them) fails with Unsupported "pull nests deeper
// than 256 levels" instead of exhausting the stack or building a value the binding and the wire
// refuse.
//
// Synchronous: the database value is only read, and pulls consume no query fuel. Any number of
// threads may pull from one database value at once. A pull given a stop signal reads it as it
// counts its entries, and fails with QueryError::stopped() once the signal is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/value.hpp"
#include "db/datom_ptr.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/pull/pull_pattern.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// The deepest nesting of collections one pull result holds, counted as core::edn_depth counts
// it (the pulled entity's own map is level 1): what EDN from the engine may nest.
inline constexpr std::size_t kMaxPullDepth = core::kMaxEdnDepth;

// One datom of an entity being pulled, as its index entry holds it: the attribute, and the value's
// encoding in the key, so that most values can be rendered from the index entry alone. The
// datom itself is read only when needed: the entry points at it, or at the index's shared
// pointer to it. Everything stays valid as long as the database value lives.
struct EntityDatom {
  core::EntityId a = 0;
  // The value's encoding (without the ids or the suffix after it); empty when only the datom is
  // to be read.
  std::string_view encoded;
  const core::Datom* datom = nullptr;    // the datom, or else
  const db::DatomPtr* shared = nullptr;  // the index's reference to it

  const core::Datom& get() const { return datom != nullptr ? *datom : **shared; }
};

// A stack of trivially copyable T for a pull path: the first N elements in the object, more on
// the heap (through std::allocator, which pairs each release with its allocation's size where
// the compiler supports sized deallocation). Belongs to one thread.
template <class T, std::size_t N>
class PathStack {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  PathStack() = default;
  PathStack(const PathStack&) = delete;
  PathStack& operator=(const PathStack&) = delete;
  ~PathStack() {
    if (data_ != in_room()) std::allocator<T>().deallocate(data_, capacity_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size(). References and pointers stay valid until the next push.
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(const T& x) {
    if (size_ == capacity_) grow();
    data_[size_++] = x;
  }
  // REQUIRES: !empty().
  void pop_back() { --size_; }
  // Drops the elements from position n on. REQUIRES: n <= size().
  void truncate(std::size_t n) { size_ = n; }

 private:
  T* in_room() { return reinterpret_cast<T*>(room_); }
  void grow() {
    const std::size_t capacity = 2 * capacity_;
    T* bigger = std::allocator<T>().allocate(capacity);
    std::memcpy(static_cast<void*>(bigger), data_, size_ * sizeof(T));
    if (data_ != in_room()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = bigger;
    capacity_ = capacity;
  }

  alignas(T) std::byte room_[N * sizeof(T)];
  T* data_ = in_room();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

// The pull path of one pull: the entities on the current chain of expansions, and how deeply
// entity maps are nested at the moment. Belongs to one pull on one thread.
class PullPath {
 public:
  using Scratch = PathStack<EntityDatom, 32>;

  // A path holding `root` alone. One pull result may hold at most `entry_limit` entries; it will
  // be placed inside `levels_above` collections. The pull stops once `stop` is raised.
  explicit PullPath(core::EntityId root, std::uint64_t entry_limit = default_row_limit(),
                    std::size_t levels_above = 0, std::stop_token stop = {})
      : nesting_(levels_above), entry_limit_(entry_limit), stop_(std::move(stop)) {
    chain_.push_back(root);
  }
  PullPath(const PullPath&) = delete;
  PullPath& operator=(const PullPath&) = delete;

  bool contains(core::EntityId e) const;
  void push(core::EntityId e) { chain_.push_back(e); }
  // REQUIRES: a matching push.
  void pop() { chain_.pop_back(); }

  // The number of result collections under construction: entity maps, and the vectors of
  // values that hold them.
  std::size_t nesting() const { return nesting_; }
  void enter() { ++nesting_; }
  void leave() { --nesting_; }

  // Counts `n` more entries (entity maps and the datoms read for them) towards the result:
  // false once the result would hold more than the path's entry limit, or once the stop signal
  // is raised (error() tells which). Entity maps nest as the references repeat, so without it a
  // recursive pattern over a dense cycle grows factorially.
  bool take_entries(std::uint64_t n) {
    entries_ += n;
    return entries_ <= entry_limit_ && !stop_.stop_requested();
  }
  std::uint64_t entry_limit() const { return entry_limit_; }
  // Why take_entries refused: too_many_entries, or stopped.
  QueryError error() const {
    return entries_ > entry_limit_ ? QueryError::too_many_entries(entry_limit_)
                                   : QueryError::stopped();
  }

  // Room for the datoms of the entities whose maps are under construction, used as a stack:
  // pull_entity appends its entity's datoms and removes them again before it returns, so one
  // buffer serves the whole pull. Entries are addressed by index, since a nested pull may
  // reallocate the buffer.
  Scratch& scratch() { return scratch_; }

  // Memory that lives as long as the path, for the pattern pull parses. Nothing allocated from
  // it is freed before the path is.
  PatternArena& arena() { return arena_; }

 private:
  // The stacks and a typical pattern start in room inside the path itself, so a typical pull
  // allocates nothing for them; what outgrows it comes from the heap and is freed with the path.
  PathStack<core::EntityId, 8> chain_;  // the root first
  Scratch scratch_;
  std::size_t nesting_ = 0;
  std::uint64_t entry_limit_;
  std::uint64_t entries_ = 0;
  std::stop_token stop_;
  PatternArena arena_;
};

// Parses `pattern` against `db` (its errors are returned unchanged) and pulls `entity` with it.
// Returns a Map whose entries are sorted by key in Edn order, or Nil when nothing was selected.
// Fails with QueryError::stopped() once `stop` is raised.
QueryResult<core::Edn> pull(const db::Db& db, const core::Edn& pattern, core::EntityId entity,
                            std::stop_token stop = {});

// pull with a parsed pattern: the same result as pull of the Edn it was parsed from, when it was
// parsed against `db` (or a database value with the same idents and schema). Nothing is parsed
// or planned again, so the cells of a query share one pattern.
// Fails with Unsupported "pull result holds more than {entry_limit} entries" past the bound,
// and with QueryError::stopped() once `stop` is raised. `levels_above`: the collections the
// result will be placed in (the rows of a query result), which count towards kMaxPullDepth.
QueryResult<core::Edn> pull_parsed(const db::Db& db, const PullPattern& pattern,
                                   core::EntityId entity,
                                   std::uint64_t entry_limit = default_row_limit(),
                                   std::size_t levels_above = 0, std::stop_token stop = {});

// The map of one entity under a parsed pattern: the :db/id entry (when db_id or wildcard), the
// wildcard's attributes that no spec names, then each spec in pattern order; sorted by key, of
// equal keys the first added kept. Nil when no entry results. `path` is the same on return as on
// entry.
QueryResult<core::Edn> pull_entity(const db::Db& db, const PullPattern& pattern,
                                   core::EntityId entity, PullPath& path);

// The entry of `spec` (a spec of `pattern`) for `entity`, whose Eavt datoms are `datoms` (in
// index order): none, or the key (the alias, else the attribute keyword as written) and the
// value.
QueryResult<std::optional<core::Edn::Entry>> pull_spec(
    const db::Db& db, const PullSpec& spec, const PullPattern& pattern, core::EntityId entity,
    std::span<const core::Datom* const> datoms, PullPath& path);

// The rendering of entity `target`, referred to by the forward reference attribute of `spec`
// (a spec of `pattern`): {:db/id target}, or its expansion by the attribute spec's
// sub-selection unless `target` is on the path.
QueryResult<core::Edn> render_ref(const db::Db& db, const PullSpec& spec,
                                  const PullPattern& pattern, core::EntityId target,
                                  bool component, PullPath& path);

}  // namespace velsar::query
