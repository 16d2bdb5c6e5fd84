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
// to kInline entries inside itself, so the rows of most queries cost no heap allocation.
#pragma once

#include <compare>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "core/value.hpp"

namespace velsar::query {

using VarId = std::uint32_t;

class Row {
 public:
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
    if (size_ != 0 || heap_ != nullptr) reset();  // moved-from rows are empty
  }

  // The value bound to `var`, or nullptr. The pointer stays valid until this row is changed.
  const core::Value* get(VarId var) const {
    // Most rows keep their few entries in line: looked through in line, in order.
    if (heap_ != nullptr) return get_elsewhere(var);
    const Entry* e = std::launder(reinterpret_cast<const Entry*>(inline_));
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (e[i].var >= var) return e[i].var == var ? &e[i].value : nullptr;
    }
    return nullptr;
  }
  bool binds(VarId var) const { return get(var) != nullptr; }

  // Binds `var` to `value`, replacing an existing binding of `var`.
  void bind(VarId var, core::Value value) {
    // Most bindings add a variable after all the bound ones into free room: done in line.
    if (size_ < capacity_ && (size_ == 0 || data()[size_ - 1].var < var)) {
      ::new (static_cast<void*>(data() + size_)) Entry{var, std::move(value)};
      ++size_;
      return;
    }
    bind_elsewhere(var, std::move(value));
  }

  // The entries in ascending VarId order (that is, in name order).
  // Unbinds every variable and frees what the row holds; the row is then as a new one.
  void clear() noexcept {
    if (size_ != 0 || heap_ != nullptr) reset();
  }

  std::span<const Entry> entries() const { return {data(), size_}; }
  // Moves out the value of entry `index` (in entries() order). The entry keeps its var and a
  // value of the same variant whose text or bytes are gone: a row is taken from this way only
  // on its way to being cleared. REQUIRES: index < size().
  core::Value take(std::size_t index) { return std::move(data()[index].value); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend std::strong_ordering operator<=>(const Row& a, const Row& b);
  friend bool operator==(const Row& a, const Row& b);

 private:
  Entry* data() { return heap_ != nullptr ? heap_ : inline_entries(); }
  const Entry* data() const {
    return heap_ != nullptr ? heap_ : const_cast<Row*>(this)->inline_entries();
  }
  Entry* inline_entries() { return std::launder(reinterpret_cast<Entry*>(inline_)); }
  const core::Value* get_elsewhere(VarId var) const;  // get() for entries on the heap
  void bind_elsewhere(VarId var, core::Value value);
  void copy_from(const Row& o);
  void move_from(Row& o) noexcept;
  void reset() noexcept;
  void grow();

  // Entries sorted by var, each var once: [0, size_) of the inline room, or of heap_ when set.
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  Entry* heap_ = nullptr;
  alignas(Entry) unsigned char inline_[kInline * sizeof(Entry)];
};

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

// The vars bound in every row of `rows`, ascending; none for an empty list.
std::vector<VarId> bound_vars(std::span<const Row> rows);

}  // namespace velsar::query
