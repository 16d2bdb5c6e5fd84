#include "query/row.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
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

// A 64-bit key of a value that never contradicts the order of values of its variant: key(a) <
// key(b) implies a < b. For the variants with a u64 order key it is that key, and equal keys mean
// equal values (the key is exact). For Str and Bytes it is the first eight bytes, big-endian and
// padded with zero bytes; for Uuid the high half. Equal inexact keys say nothing about the values.
bool key_is_exact(ValueType t) { return core::has_u64_order_key(t); }

std::uint64_t leading_key(const Value& v) {
  switch (v.type()) {
    case ValueType::Str:
    case ValueType::Bytes: {
      const core::SharedBytes& bytes = v.shared();
      unsigned char head[8] = {};
      std::memcpy(head, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof head));
      std::uint64_t key = 0;
      for (unsigned char c : head) key = key << 8 | c;
      return key;
    }
    case ValueType::Uuid:
      return static_cast<std::uint64_t>(v.as_uuid() >> 64);
    default:
      return core::u64_order_key(v);
  }
}

// A row's keys for its leading entries (key[0] major) and its position in the input list. When
// the bits in which the keys differ between rows fit one word, both keys are packed into key[0]
// of a PackedRow: smaller records and fewer radix passes.
struct KeyedRow {
  std::uint64_t key[2];
  std::uint32_t index;
};
struct PackedRow {
  std::uint64_t key[1];
  std::uint32_t index;
};

// The bits [lo, lo + width) of a key: outside them, a key slot holds the same bits in every row.
struct KeyField {
  unsigned lo = 0;
  unsigned width = 0;

  explicit KeyField(std::uint64_t varying) {
    if (varying != 0) {
      lo = static_cast<unsigned>(std::countr_zero(varying));
      width = static_cast<unsigned>(std::bit_width(varying)) - lo;
    }
  }
  std::uint64_t of(std::uint64_t key) const {
    if (width == 0) return 0;
    const std::uint64_t bits = key >> lo;
    return width == 64 ? bits : bits & ((std::uint64_t{1} << width) - 1);
  }
};

// One radix pass: the bits (key[slot] >> shift) & mask.
struct Digit {
  std::size_t slot;
  unsigned shift;
  std::uint32_t mask;
};

// Below this many rows a comparison sort of the keys beats setting up the radix passes.
constexpr std::size_t kRadixMinRows = 256;
// Wider digits (fewer passes) pay only when the rows outnumber the buckets well.
constexpr std::size_t kWideDigitMinRows = 8192;

// Appends the digits of one key slot: its varying bits cut into the fewest digits of at most
// `max_bits`, of equal width, least significant first; a digit no row changes is left out.
void plan_digits(std::uint64_t varying, std::size_t slot, unsigned max_bits,
                 std::vector<Digit>& digits) {
  if (varying == 0) return;
  const KeyField field(varying);
  const unsigned passes = (field.width + max_bits - 1) / max_bits;
  const unsigned width = (field.width + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  for (unsigned shift = field.lo; shift < field.lo + field.width; shift += width) {
    if ((varying >> shift & mask) != 0) digits.push_back({slot, shift, mask});
  }
}

// Sorts `recs` by key[0], then key[1] when `slots` is 2, keeping the input order of equal keys.
// `varying[s]` has a bit set where key[s] differs between two records.
template <class Rec>
void sort_keys(std::vector<Rec>& recs, std::size_t slots, const std::uint64_t* varying) {
  const std::size_t n = recs.size();
  if (n < kRadixMinRows) {
    std::sort(recs.begin(), recs.end(), [slots](const Rec& a, const Rec& b) {
      for (std::size_t s = 0; s < slots; ++s) {
        if (a.key[s] != b.key[s]) return a.key[s] < b.key[s];
      }
      return a.index < b.index;
    });
    return;
  }
  // Least significant digit first (the minor slot's digits, then the major's); each pass is a
  // stable counting sort by one digit.
  const unsigned max_bits = n >= kWideDigitMinRows ? 11 : 8;
  std::vector<Digit> digits;
  for (std::size_t s = slots; s-- > 0;) plan_digits(varying[s], s, max_bits, digits);
  if (digits.empty()) return;
  // Every digit's histogram in one read of the keys. Counts fit: the caller limits the rows to
  // 2^32 - 1.
  const std::size_t buckets = std::size_t{1} << max_bits;
  std::vector<std::uint32_t> counts(digits.size() * buckets, 0);
  for (const Rec& r : recs) {
    std::uint32_t* c = counts.data();
    for (const Digit& d : digits) {
      ++c[r.key[d.slot] >> d.shift & d.mask];
      c += buckets;
    }
  }
  std::vector<Rec> spare(n);
  Rec* from = recs.data();
  Rec* to = spare.data();
  std::vector<std::uint32_t> offset(buckets);
  for (std::size_t p = 0; p < digits.size(); ++p) {
    const std::uint32_t* c = counts.data() + p * buckets;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b <= digits[p].mask; ++b) {
      offset[b] = sum;
      sum += c[b];
    }
    const Digit d = digits[p];
    for (std::size_t i = 0; i < n; ++i) {
      const Rec& r = from[i];
      to[offset[r.key[d.slot] >> d.shift & d.mask]++] = r;
    }
    std::swap(from, to);
  }
  if (from != recs.data()) recs.swap(spare);
}

// The order of two rows whose first `from` entries are known equal.
// REQUIRES: both rows have at least `from` entries.
std::strong_ordering compare_from(const Row& a, const Row& b, std::size_t from) {
  const auto x = a.entries();
  const auto y = b.entries();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = from; i < n; ++i) {
    if (x[i].var != y[i].var) return x[i].var <=> y[i].var;
    if (auto c = value_order(x[i].value, y[i].value); c != 0) return c;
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
  const auto same_keys = [slots](const Rec& a, const Rec& b) {
    for (std::size_t s = 0; s < slots; ++s) {
      if (a.key[s] != b.key[s]) return false;
    }
    return true;
  };
  const auto at = [&recs](std::size_t i) { return recs.begin() + static_cast<std::ptrdiff_t>(i); };
  RowList sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && same_keys(recs[i], recs[j])) ++j;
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
  const auto first = rows.front().entries();
  if (first.empty()) return false;
  const VarId var[2] = {first[0].var, first.size() > 1 ? first[1].var : 0};
  const ValueType type[2] = {first[0].value.type(),
                             first.size() > 1 ? first[1].value.type() : ValueType::Bool};
  // A key after an inexact one would order rows that its entry does not decide.
  std::size_t slots = first.size() > 1 && key_is_exact(type[0]) ? 2 : 1;

  std::vector<KeyedRow> recs(n);
  std::uint64_t any[2] = {0, 0};
  std::uint64_t all[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = rows[i].entries();
    if (e.empty() || e[0].var != var[0] || e[0].value.type() != type[0]) return false;
    KeyedRow& r = recs[i];
    r.index = static_cast<std::uint32_t>(i);
    r.key[0] = leading_key(e[0].value);
    any[0] |= r.key[0];
    all[0] &= r.key[0];
    r.key[1] = 0;
    if (slots == 2) {
      if (e.size() < 2 || e[1].var != var[1] || e[1].value.type() != type[1]) {
        slots = 1;  // entry 1 differs between rows: key entry 0 alone
      } else {
        r.key[1] = leading_key(e[1].value);
        any[1] |= r.key[1];
        all[1] &= r.key[1];
      }
    }
  }
  std::size_t known = 0;
  while (known < slots && key_is_exact(type[known])) ++known;

  const std::uint64_t varying[2] = {any[0] ^ all[0], slots == 2 ? any[1] ^ all[1] : 0};
  const KeyField major(varying[0]);
  const KeyField minor(varying[1]);
  // Few rows are sorted by comparing their keys; keys whose varying bits need more than a word
  // are radix-sorted as two.
  if (n < kRadixMinRows || major.width + minor.width > 64) {
    sort_keys(recs, slots, varying);
    gather_sorted(rows, recs, slots, known);
    return true;
  }
  // Both keys in one word: the varying bits of the major key above those of the minor one. Equal
  // words mean equal key pairs, since every other bit is the same in all rows.
  std::vector<PackedRow> packed(n);
  std::uint64_t packed_any = 0;
  std::uint64_t packed_all = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t high = minor.width == 64 ? 0 : major.of(recs[i].key[0]) << minor.width;
    const std::uint64_t key = high | minor.of(recs[i].key[1]);
    packed[i] = {{key}, recs[i].index};
    packed_any |= key;
    packed_all &= key;
  }
  recs = {};
  const std::uint64_t packed_varying[1] = {packed_any ^ packed_all};
  sort_keys(packed, 1, packed_varying);
  gather_sorted(rows, packed, 1, known);
  return true;
}

}  // namespace

void sort_unique_rows(RowList& rows) {
  // Clauses often emit rows already strictly ascending (a scan in key order, a filter of sorted
  // rows): one pass proves it and saves the sort.
  if (std::adjacent_find(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return !(a < b); }) == rows.end()) {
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
