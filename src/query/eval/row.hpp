// Row: one binding of query variables to values, the unit that every clause of an evaluation
// consumes and produces; value_match: the evaluator's value equality.
//
// Variables are held as VarIds of the run's VarTable, which numbers names in byte order, so a
// row is a small array of (VarId, Value) entries sorted by id and comparing ids compares names.
// Rows of one run (one VarTable) are ordered entry by entry: names first, then values by the
// order of Value; a row whose entries are a prefix of another's sorts first. Two rows are equal
// when they bind the same names to equal values under Value equality (value_match plays no part:
// Long 5 and Ref 5 make different rows). Rows of different VarTables must not be compared.
//
// Rows are plain values; copies share the text and byte payloads of their Values. A row keeps up
// to kInline entries inside itself, so the rows of most queries cost no heap allocation; it holds
// its variables and its values in two parallel arrays, so that an entry costs 28 bytes (a row
// 120), since a query may hold millions of rows.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "core/value.hpp"

namespace velsar::query {

using VarId = std::uint32_t;

class Row {
 public:
  // One entry, copied out of a row.
  struct Entry {
    VarId var;
    core::Value value;

    friend std::strong_ordering operator<=>(const Entry&, const Entry&) = default;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::uint32_t kInline = 4;

  Row() noexcept = default;
  Row(const Row& o) { copy_from(o); }
  Row(Row&& o) noexcept { move_from(o); }
  Row& operator=(const Row& o) {
    if (this != &o) {
      Row copy(o);
      reset();
      move_from(copy);
    }
    return *this;
  }
  Row& operator=(Row&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(o);
    }
    return *this;
  }
  ~Row() {
    if (size_ != 0 || on_heap()) reset();  // moved-from rows are empty
  }

  // The value bound to `var`, or nullptr. The pointer stays valid until this row is changed.
  const core::Value* get(VarId var) const {
    // Most rows keep their few entries in line: looked through in line, in order.
    if (on_heap()) return get_elsewhere(var);
    const VarId* v = inline_vars();
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (v[i] >= var) return v[i] == var ? inline_values() + i : nullptr;
    }
    return nullptr;
  }
  bool binds(VarId var) const { return get(var) != nullptr; }

  // Binds `var` to `value`, replacing an existing binding of `var`.
  void bind(VarId var, core::Value value) {
    // Most bindings add a variable after all the bound ones into free room in line: done here.
    if (size_ < kInline && !on_heap() && (size_ == 0 || inline_vars()[size_ - 1] < var)) {
      ::new (static_cast<void*>(inline_values() + size_)) core::Value(std::move(value));
      inline_vars()[size_] = var;
      ++size_;
      return;
    }
    bind_elsewhere(var, std::move(value));
  }

  // Unbinds every variable and frees what the row holds; the row is then as a new one.
  void clear() noexcept {
    if (size_ != 0 || on_heap()) reset();
  }

  // The entries in ascending VarId order (that is, in name order), copied out (for listing a
  // row; the engine reads the same entries as the two parallel spans vars() and values()).
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(size_);
    for (std::uint32_t i = 0; i < size_; ++i) out.push_back(Entry{var_data()[i], value_data()[i]});
    return out;
  }
  std::span<const VarId> vars() const { return {var_data(), size_}; }
  std::span<const core::Value> values() const { return {value_data(), size_}; }
  // Moves out the value of entry `index` (in entries() order). The entry keeps its var and a
  // value of the same variant whose text or bytes are gone: a row is taken from this way only
  // on its way to being cleared. REQUIRES: index < size().
  core::Value take(std::size_t index) { return std::move(value_data()[index]); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend std::strong_ordering operator<=>(const Row& a, const Row& b);
  friend bool operator==(const Row& a, const Row& b);

 private:
  // In line the room holds kInline values, then kInline vars; on the heap it holds a pointer to
  // one block of capacity_ values followed by capacity_ vars. Values and vars lie apart so that
  // an entry takes 28 bytes, not a Value padded to 32 to sit beside its var.
  bool on_heap() const { return capacity_ > kInline; }
  core::Value* inline_values() {
    return std::launder(reinterpret_cast<core::Value*>(room_));
  }
  const core::Value* inline_values() const { return const_cast<Row*>(this)->inline_values(); }
  VarId* inline_vars() {
    return std::launder(reinterpret_cast<VarId*>(room_ + kInline * sizeof(core::Value)));
  }
  const VarId* inline_vars() const { return const_cast<Row*>(this)->inline_vars(); }
  core::Value* heap_values() const {
    core::Value* block;
    std::memcpy(&block, room_, sizeof block);
    return block;
  }
  VarId* heap_vars() const { return reinterpret_cast<VarId*>(heap_values() + capacity_); }
  core::Value* value_data() { return on_heap() ? heap_values() : inline_values(); }
  const core::Value* value_data() const { return on_heap() ? heap_values() : inline_values(); }
  VarId* var_data() { return on_heap() ? heap_vars() : inline_vars(); }
  const VarId* var_data() const { return on_heap() ? heap_vars() : inline_vars(); }

  const core::Value* get_elsewhere(VarId var) const;  // get() for entries on the heap
  void bind_elsewhere(VarId var, core::Value value);
  void copy_from(const Row& o);
  void move_from(Row& o) noexcept;
  void reset() noexcept;
  void grow();

  // Entries sorted by var, each var once: [0, size_) of the room in line, or of the heap block.
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  alignas(core::Value) unsigned char room_[kInline * (sizeof(core::Value) + sizeof(VarId))];
};

static_assert(sizeof(Row) == 120);

using RowList = std::vector<Row>;

// The evaluator's value equality, symmetric: the same variant with equal payload (Double by its
// bits), or a Long and an Instant holding the same number, or a non-negative Long and a Ref of
// the same number. Every other pair never matches.
bool value_match(const core::Value& a, const core::Value& b);

// a < b in row order (operator<=>), with a leading entry of one fixed-width variant compared in
// line by its order key: rows mostly differ there.
bool row_less(const Row& a, const Row& b);

// Sorts `rows` ascending and removes duplicates (rows equal under Row ==). Rows already strictly
// ascending are left untouched after one pass over them.
void sort_unique_rows(RowList& rows);

// A new row holding, for each var of `vars` that `row` binds, that var and a copy of its value;
// vars the row lacks are skipped and duplicates collapse to one entry.
Row restrict(const Row& row, std::span<const VarId> vars);

// True when every row of `rows` binds the same vars (so for no rows).
bool same_vars(std::span<const Row> rows);

// The vars bound in every row of `rows`, ascending; none for an empty list.
std::vector<VarId> bound_vars(std::span<const Row> rows);

}  // namespace velsar::query
