#include "query/row.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace velsar::query {

using core::Value;
using core::ValueType;

namespace {

struct VarLess {
  bool operator()(const Row::Entry& e, VarId v) const { return e.var < v; }
};

}  // namespace

const Value* Row::get(VarId var) const {
  const Entry* b = data();
  const Entry* e = b + size_;
  const Entry* it = std::lower_bound(b, e, var, VarLess{});
  return it != e && it->var == var ? &it->value : nullptr;
}

void Row::bind(VarId var, Value value) {
  Entry* b = data();
  Entry* it = std::lower_bound(b, b + size_, var, VarLess{});
  if (it != b + size_ && it->var == var) {
    it->value = std::move(value);
    return;
  }
  const std::size_t at = static_cast<std::size_t>(it - b);
  if (size_ == capacity_) grow();
  b = data();
  if (at == size_) {
    ::new (static_cast<void*>(b + size_)) Entry{var, std::move(value)};
  } else {
    ::new (static_cast<void*>(b + size_)) Entry(std::move(b[size_ - 1]));
    for (std::size_t i = size_ - 1; i > at; --i) b[i] = std::move(b[i - 1]);
    b[at] = Entry{var, std::move(value)};
  }
  ++size_;
}

void Row::grow() {
  const std::uint32_t cap = capacity_ * 2;
  Entry* fresh = static_cast<Entry*>(::operator new(sizeof(Entry) * cap));
  Entry* old = data();
  for (std::uint32_t i = 0; i < size_; ++i) {
    ::new (static_cast<void*>(fresh + i)) Entry(std::move(old[i]));
    old[i].~Entry();
  }
  if (heap_ != nullptr) ::operator delete(heap_);
  heap_ = fresh;
  capacity_ = cap;
}

void Row::copy_from(const Row& o) {
  if (o.size_ > kInline) {
    heap_ = static_cast<Entry*>(::operator new(sizeof(Entry) * o.size_));
    capacity_ = o.size_;
  }
  Entry* to = data();
  const Entry* from = o.data();
  // Entry copies cannot throw (Value copies only bump a count).
  for (std::uint32_t i = 0; i < o.size_; ++i) ::new (static_cast<void*>(to + i)) Entry(from[i]);
  size_ = o.size_;
}

void Row::move_from(Row& o) noexcept {
  if (o.heap_ != nullptr) {
    heap_ = std::exchange(o.heap_, nullptr);
    capacity_ = std::exchange(o.capacity_, kInline);
    size_ = std::exchange(o.size_, 0);
    return;
  }
  Entry* to = inline_entries();
  Entry* from = o.inline_entries();
  for (std::uint32_t i = 0; i < o.size_; ++i) {
    ::new (static_cast<void*>(to + i)) Entry(std::move(from[i]));
    from[i].~Entry();
  }
  size_ = std::exchange(o.size_, 0);
}

void Row::reset() noexcept {
  Entry* b = data();
  for (std::uint32_t i = 0; i < size_; ++i) b[i].~Entry();
  if (heap_ != nullptr) ::operator delete(heap_);
  heap_ = nullptr;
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
  const Row::Entry* x = a.data();
  const Row::Entry* y = b.data();
  const std::uint32_t n = std::min(a.size_, b.size_);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (x[i].var != y[i].var) return x[i].var <=> y[i].var;
    if (auto c = value_order(x[i].value, y[i].value); c != 0) return c;
  }
  return a.size_ <=> b.size_;
}

bool operator==(const Row& a, const Row& b) {
  const auto x = a.entries();
  const auto y = b.entries();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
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
  const auto entries = row.entries();
  for (std::size_t i = 0; i < 2 && i < entries.size(); ++i) {
    const Value& v = entries[i].value;
    k.shape[i] = std::uint64_t{1} << 48 | std::uint64_t{entries[i].var} << 8 |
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

}  // namespace

void sort_unique_rows(RowList& rows) {
  // Clauses often emit rows already strictly ascending (a scan in key order, a filter of sorted
  // rows): one pass proves it and saves the sort.
  if (std::adjacent_find(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return !(a < b); }) == rows.end()) {
    return;
  }
  // Sort small keys rather than rows (a row is large to move and far away in memory), then move
  // each kept row once.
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

Row restrict(const Row& row, std::span<const VarId> vars) {
  Row out;
  for (VarId v : vars) {
    if (const Value* value = row.get(v)) out.bind(v, *value);
  }
  return out;
}

std::vector<VarId> bound_vars(std::span<const Row> rows) {
  std::vector<VarId> vars;
  if (rows.empty()) return vars;
  for (const auto& e : rows.front().entries()) vars.push_back(e.var);
  for (const Row& r : rows.subspan(1)) {
    std::erase_if(vars, [&r](VarId v) { return !r.binds(v); });
    if (vars.empty()) break;
  }
  return vars;
}

}  // namespace velsar::query
