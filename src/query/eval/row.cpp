#include "query/eval/row.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "query/sort/radix_sort.hpp"

namespace velsar::query {

using core::Value;
using core::ValueType;

const Value* Row::get_elsewhere(VarId var) const {
  const VarId* b = heap_vars();
  const VarId* e = b + size_;
  const VarId* it = std::lower_bound(b, e, var);
  return it != e && *it == var ? heap_values() + (it - b) : nullptr;
}

void Row::bind_elsewhere(VarId var, Value value) {
  VarId* vars = var_data();
  const std::size_t at = static_cast<std::size_t>(std::lower_bound(vars, vars + size_, var) - vars);
  if (at != size_ && vars[at] == var) {
    value_data()[at] = std::move(value);
    return;
  }
  if (size_ == capacity_) grow();
  vars = var_data();
  Value* values = value_data();
  if (at == size_) {
    ::new (static_cast<void*>(values + size_)) Value(std::move(value));
  } else {
    ::new (static_cast<void*>(values + size_)) Value(std::move(values[size_ - 1]));
    for (std::size_t i = size_ - 1; i > at; --i) values[i] = std::move(values[i - 1]);
    values[at] = std::move(value);
  }
  for (std::size_t i = size_; i > at; --i) vars[i] = vars[i - 1];
  vars[at] = var;
  ++size_;
}

// A heap block for `cap` entries: cap values, then cap vars.
static Value* new_block(std::uint32_t cap) {
  return static_cast<Value*>(::operator new((sizeof(Value) + sizeof(VarId)) * cap));
}

void Row::grow() {
  const std::uint32_t cap = capacity_ * 2;
  Value* fresh = new_block(cap);
  Value* old = value_data();
  for (std::uint32_t i = 0; i < size_; ++i) {
    ::new (static_cast<void*>(fresh + i)) Value(std::move(old[i]));
    old[i].~Value();
  }
  std::copy_n(var_data(), size_, reinterpret_cast<VarId*>(fresh + cap));
  if (on_heap()) ::operator delete(heap_values());
  std::memcpy(room_, &fresh, sizeof fresh);
  capacity_ = cap;
}

void Row::copy_from(const Row& o) {
  if (!o.on_heap()) {
    // Value copies cannot throw (they only bump a count).
    const Value* from = o.inline_values();
    Value* to = inline_values();
    for (std::uint32_t i = 0; i < o.size_; ++i) ::new (static_cast<void*>(to + i)) Value(from[i]);
    // The whole room of vars in one move; those past size_ are never read.
    std::memcpy(inline_vars(), o.inline_vars(), sizeof(VarId) * kInline);
    size_ = o.size_;
    return;
  }
  if (o.size_ > kInline) {
    Value* block = new_block(o.size_);
    std::memcpy(room_, &block, sizeof block);
    capacity_ = o.size_;
  }
  Value* to = value_data();
  const Value* from = o.value_data();
  for (std::uint32_t i = 0; i < o.size_; ++i) ::new (static_cast<void*>(to + i)) Value(from[i]);
  std::copy_n(o.var_data(), o.size_, var_data());
  size_ = o.size_;
}

void Row::move_from(Row& o) noexcept {
  if (o.on_heap()) {
    std::memcpy(room_, o.room_, sizeof(Value*));
    capacity_ = std::exchange(o.capacity_, kInline);
    size_ = std::exchange(o.size_, 0);
    return;
  }
  Value* to = inline_values();
  Value* from = o.inline_values();
  for (std::uint32_t i = 0; i < o.size_; ++i) {
    ::new (static_cast<void*>(to + i)) Value(std::move(from[i]));
    from[i].~Value();
  }
  std::memcpy(inline_vars(), o.inline_vars(), sizeof(VarId) * kInline);  // as in copy_from
  size_ = std::exchange(o.size_, 0);
}

void Row::reset() noexcept {
  if (!on_heap()) {
    Value* b = inline_values();
    for (std::uint32_t i = 0; i < size_; ++i) b[i].~Value();
    size_ = 0;
    return;
  }
  Value* b = heap_values();
  for (std::uint32_t i = 0; i < size_; ++i) b[i].~Value();
  ::operator delete(b);
  capacity_ = kInline;
  size_ = 0;
}

// The order of Value, with the common scalar variants compared in line: sorting rows compares
// values millions of times.
inline std::strong_ordering value_order(const Value& a, const Value& b) {
  if (a.type() != b.type()) return a.type() <=> b.type();
  switch (a.type()) {
    case ValueType::Long:
    case ValueType::Instant:
      return a.as_long() <=> b.as_long();
    case ValueType::Bool:
    case ValueType::Keyword:
    case ValueType::Ref:
      return a.as_ref() <=> b.as_ref();
    default:
      return a <=> b;
  }
}

std::strong_ordering operator<=>(const Row& a, const Row& b) {
  const VarId* xv = a.var_data();
  const VarId* yv = b.var_data();
  const Value* x = a.value_data();
  const Value* y = b.value_data();
  const std::uint32_t n = std::min(a.size_, b.size_);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (xv[i] != yv[i]) return xv[i] <=> yv[i];
    if (auto c = value_order(x[i], y[i]); c != 0) return c;
  }
  return a.size_ <=> b.size_;
}

bool operator==(const Row& a, const Row& b) {
  return std::ranges::equal(a.vars(), b.vars()) && std::ranges::equal(a.values(), b.values());
}

bool value_match(const Value& a, const Value& b) {
  if (a.type() == b.type()) return a == b;
  const Value* lng = a.is(ValueType::Long) ? &a : b.is(ValueType::Long) ? &b : nullptr;
  if (lng == nullptr) return false;
  const Value& other = lng == &a ? b : a;
  switch (other.type()) {
    case ValueType::Instant:
      return other.as_instant() == lng->as_long();
    case ValueType::Ref:
      return lng->as_long() >= 0 && static_cast<std::uint64_t>(lng->as_long()) == other.as_ref();
    default:
      return false;
  }
}

namespace {

// ---- The general path: rows of any shape ----

// The first two entries of a row, folded into integers that order as the entries do, so that a
// sort mostly compares these small records and reads the rows themselves only on ties. `shape`
// is 0 for a missing entry, else 1 << 48 | var << 8 | type: a missing entry sorts first, then by
// var, then by variant rank. `key` orders values of one fixed-width variant; for Str, Bytes and
// Uuid (no 64-bit key) the rows are compared in full from that entry on.
struct SortKey {
  std::uint64_t shape[2];
  std::uint64_t key[2];
  std::size_t index;
};

SortKey sort_key(const Row& row, std::size_t index) {
  SortKey k{{0, 0}, {0, 0}, index};
  const auto vars = row.vars();
  const auto values = row.values();
  for (std::size_t i = 0; i < 2 && i < vars.size(); ++i) {
    const Value& v = values[i];
    k.shape[i] = std::uint64_t{1} << 48 | std::uint64_t{vars[i]} << 8 |
                 static_cast<std::uint64_t>(v.type());
    if (!core::has_u64_order_key(v.type())) break;  // later entries are compared in full
    k.key[i] = core::u64_order_key(v);
  }
  return k;
}

// Three-way comparison of two rows through their keys. Equal keys settle the order only when
// both rows end within the keyed entries.
std::strong_ordering compare_keyed(const SortKey& a, const SortKey& b, const RowList& rows) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (a.shape[i] != b.shape[i]) return a.shape[i] <=> b.shape[i];
    if (a.shape[i] == 0) return std::strong_ordering::equal;  // both rows end here
    if (!core::has_u64_order_key(static_cast<ValueType>(a.shape[i] & 0xFF))) {
      return rows[a.index] <=> rows[b.index];
    }
    if (a.key[i] != b.key[i]) return a.key[i] <=> b.key[i];
  }
  return rows[a.index] <=> rows[b.index];
}

void sort_unique_general(RowList& rows) {
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(sort_key(rows[i], i));
  std::sort(keys.begin(), keys.end(), [&rows](const SortKey& a, const SortKey& b) {
    return compare_keyed(a, b, rows) < 0;
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [&rows](const SortKey& a, const SortKey& b) {
                           return compare_keyed(a, b, rows) == 0;
                         }),
             keys.end());
  RowList sorted;
  sorted.reserve(keys.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(rows[k.index]));
  rows = std::move(sorted);
}

// ---- The common path: every row starts with the same vars and variants ----

using radix::KeyedRecord;
using radix::key_is_exact;
using radix::leading_key;

// The order of two rows whose first `from` entries are known equal.
// REQUIRES: both rows have at least `from` entries.
std::strong_ordering compare_from(const Row& a, const Row& b, std::size_t from) {
  const auto xv = a.vars();
  const auto yv = b.vars();
  const auto x = a.values();
  const auto y = b.values();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = from; i < n; ++i) {
    if (xv[i] != yv[i]) return xv[i] <=> yv[i];
    if (auto c = value_order(x[i], y[i]); c != 0) return c;
  }
  return x.size() <=> y.size();
}

// Replaces `rows` by its rows in the order of `recs` (sorted by key), ordering each run of equal
// keys by the rest of its rows and keeping the first row of each group of equal rows. The rows of
// a run agree on their first `known` entries; a run of rows that all end there is a run of equal
// rows. Such runs are rare.
template <class Rec>
void gather_sorted(RowList& rows, std::vector<Rec>& recs, std::size_t slots, std::size_t known) {
  const std::size_t n = recs.size();
  const auto at = [&recs](std::size_t i) { return recs.begin() + static_cast<std::ptrdiff_t>(i); };
  RowList sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && radix::same_keys(recs[i], recs[j], slots)) ++j;
    const bool all_known = j - i == 1 || std::all_of(at(i), at(j), [&](const Rec& r) {
                             return rows[r.index].size() == known;
                           });
    if (all_known) {
      sorted.push_back(std::move(rows[recs[i].index]));
      i = j;
      continue;
    }
    std::stable_sort(at(i), at(j), [&](const Rec& a, const Rec& b) {
      return compare_from(rows[a.index], rows[b.index], known) < 0;
    });
    sorted.push_back(std::move(rows[recs[i].index]));
    for (std::size_t k = i + 1; k < j; ++k) {
      Row& r = rows[recs[k].index];
      if (compare_from(sorted.back(), r, known) != 0) sorted.push_back(std::move(r));
    }
    i = j;
  }
  rows = std::move(sorted);
}

// Sorts and de-duplicates `rows` through radix-sorted keys of their leading entries when every row
// starts with the same var and variant in entry 0, and keys entry 1 too when that holds for it as
// well and entry 0's key is exact. Returns false, leaving `rows` untouched, when the rows do not
// share such a start.
bool sort_unique_uniform(RowList& rows) {
  const std::size_t n = rows.size();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto first_vars = rows.front().vars();
  const auto first = rows.front().values();
  if (first.empty()) return false;
  const VarId var[2] = {first_vars[0], first.size() > 1 ? first_vars[1] : 0};
  const ValueType type[2] = {first[0].type(),
                             first.size() > 1 ? first[1].type() : ValueType::Bool};
  // A key after an inexact one would order rows that its entry does not decide.
  std::size_t slots = first.size() > 1 && key_is_exact(type[0]) ? 2 : 1;

  std::vector<KeyedRecord> recs(n);
  radix::VaryingBits bits[2];
  for (std::size_t i = 0; i < n; ++i) {
    const auto ev = rows[i].vars();
    const auto e = rows[i].values();
    if (e.empty() || ev[0] != var[0] || e[0].type() != type[0]) return false;
    KeyedRecord& r = recs[i];
    r.index = static_cast<std::uint32_t>(i);
    r.key[0] = leading_key(e[0]);
    bits[0].add(r.key[0]);
    r.key[1] = 0;
    if (slots == 2) {
      if (e.size() < 2 || ev[1] != var[1] || e[1].type() != type[1]) {
        slots = 1;  // entry 1 differs between rows: key entry 0 alone
      } else {
        r.key[1] = leading_key(e[1]);
        bits[1].add(r.key[1]);
      }
    }
  }
  std::size_t known = 0;
  while (known < slots && key_is_exact(type[known])) ++known;

  const std::uint64_t varying[2] = {bits[0].bits(), slots == 2 ? bits[1].bits() : 0};
  // Few rows are sorted by comparing their keys; keys whose varying bits need more than a word
  // are radix-sorted as two.
  if (n < radix::kRadixMinRows || !radix::keys_fit_one_word(varying)) {
    radix::sort_keys(recs, slots, varying);
    gather_sorted(rows, recs, slots, known);
    return true;
  }
  // Both keys in one word.
  std::uint64_t packed_varying[1] = {0};
  std::vector<radix::PackedRecord> packed = radix::pack_keys(recs, varying, packed_varying[0]);
  recs = {};
  radix::sort_keys(packed, 1, packed_varying);
  gather_sorted(rows, packed, 1, known);
  return true;
}

}  // namespace

bool row_less(const Row& a, const Row& b) {
  const auto x = a.values();
  const auto y = b.values();
  if (!x.empty() && !y.empty() && a.vars()[0] == b.vars()[0] && x[0].type() == y[0].type() &&
      core::has_u64_order_key(x[0].type())) {
    const std::uint64_t kx = core::u64_order_key(x[0]);
    const std::uint64_t ky = core::u64_order_key(y[0]);
    if (kx != ky) return kx < ky;
  }
  return a < b;
}

void sort_unique_rows(RowList& rows) {
  // Clauses often emit rows already strictly ascending (a scan in key order, a filter of sorted
  // rows): one pass proves it and saves the sort.
  if (std::adjacent_find(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return !row_less(a, b); }) ==
      rows.end()) {
    return;
  }
  // Either way small keys are sorted rather than rows (a row is large to move and far away in
  // memory), and each kept row is moved once.
  if (!sort_unique_uniform(rows)) sort_unique_general(rows);
}

Row restrict(const Row& row, std::span<const VarId> vars) {
  Row out;
  for (VarId v : vars) {
    if (const Value* value = row.get(v)) out.bind(v, *value);
  }
  return out;
}

bool same_vars(std::span<const Row> rows) {
  if (rows.empty()) return true;
  const auto first = rows.front().vars();
  return std::all_of(rows.begin(), rows.end(),
                     [&](const Row& r) { return std::ranges::equal(r.vars(), first); });
}

std::vector<VarId> bound_vars(std::span<const Row> rows) {
  std::vector<VarId> vars;
  if (rows.empty()) return vars;
  vars.assign(rows.front().vars().begin(), rows.front().vars().end());
  for (const Row& r : rows.subspan(1)) {
    std::erase_if(vars, [&r](VarId v) { return !r.binds(v); });
    if (vars.empty()) break;
  }
  return vars;
}

}  // namespace velsar::query
