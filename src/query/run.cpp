#include "query/run.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "query/aggregate.hpp"
#include "query/boundary.hpp"
#include "query/eval.hpp"
#include "query/parser.hpp"
#include "query/pull.hpp"
#include "query/pull_pattern.hpp"
#include "query/radix_sort.hpp"
#include "query/row.hpp"
#include "query/var_table.hpp"

namespace velsar::query {

using core::Edn;
using core::Value;

namespace {

bool is_seq(const Edn& x) { return x.is_list() || x.is_vector(); }

std::string with_printed(const char* prefix, const Edn& x) {
  std::string text = prefix;
  core::append_printed(text, x);
  return text;
}

QueryError misfit(const InSpec& spec, const QInput& input) {
  return QueryError::type("input does not fit :in specification " + debug(spec) + ": " +
                          debug(input));
}

// The id of a variable the run's table was built from. Every variable of the query is in it.
VarId var_id(const VarTable& vars, const std::string& name) { return vars.find(name).value(); }

QueryResult<std::vector<Value>> convert_all(const db::Db* default_db, const Edn::Items& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Edn& x : items) {
    auto v = input_value(default_db, x);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Every row copied once per tuple, in row order then tuple order, with `ids` bound to the
// tuple's values.
RowList product(const RowList& rows, std::span<const VarId> ids,
                const std::vector<std::vector<Value>>& tuples) {
  RowList out;
  for (const Row& row : rows) {
    for (const auto& tuple : tuples) {
      Row copy = row;
      for (std::size_t i = 0; i < ids.size(); ++i) copy.bind(ids[i], tuple[i]);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Binds one non-source :in entry to its Edn input. Rule sets replace `rules`.
QueryResult<void> bind_input(const InSpec& spec, const Edn& input, const db::Db* default_db,
                             const VarTable& vars, RowList& rows, std::vector<RuleDef>& rules) {
  switch (spec.kind()) {
    case InSpec::Kind::Db:
      break;  // sources are entered before binding
    case InSpec::Kind::Rules: {
      auto parsed = parse_rules(input);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      rules = std::move(*parsed);
      break;
    }
    case InSpec::Kind::Scalar: {
      auto v = input_value(default_db, input);
      if (!v) return std::unexpected(std::move(v.error()));
      const VarId id = var_id(vars, std::get<InSpec::Scalar>(spec.v).var);
      for (Row& row : rows) row.bind(id, *v);
      break;
    }
    case InSpec::Kind::Tuple: {
      const auto& names = std::get<InSpec::Tuple>(spec.v).vars;
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("tuple input requires a vector, got ", input)));
      }
      if (input.items().size() != names.size()) {
        return std::unexpected(QueryError::arity("tuple input arity mismatch"));
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto v = input_value(default_db, input.items()[i]);
        if (!v) return std::unexpected(std::move(v.error()));
        const VarId id = var_id(vars, names[i]);
        for (Row& row : rows) row.bind(id, *v);
      }
      break;
    }
    case InSpec::Kind::Coll: {
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("collection input requires a vector, got ", input)));
      }
      auto values = convert_all(default_db, input.items());
      if (!values) return std::unexpected(std::move(values.error()));
      std::vector<std::vector<Value>> tuples;
      tuples.reserve(values->size());
      for (Value& v : *values) tuples.push_back({std::move(v)});
      const VarId id = var_id(vars, std::get<InSpec::Coll>(spec.v).var);
      rows = product(rows, std::span<const VarId>(&id, 1), tuples);
      break;
    }
    case InSpec::Kind::Rel: {
      const auto& names = std::get<InSpec::Rel>(spec.v).vars;
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("relation input requires a vector, got ", input)));
      }
      std::vector<std::vector<Value>> tuples;
      tuples.reserve(input.items().size());
      for (const Edn& element : input.items()) {
        if (!is_seq(element)) {
          return std::unexpected(QueryError::type("relation input requires tuples"));
        }
        if (element.items().size() != names.size()) {
          return std::unexpected(QueryError::arity("relation input arity mismatch"));
        }
        auto values = convert_all(default_db, element.items());
        if (!values) return std::unexpected(std::move(values.error()));
        tuples.push_back(std::move(*values));
      }
      std::vector<VarId> ids;
      for (const auto& n : names) ids.push_back(var_id(vars, n));
      rows = product(rows, ids, tuples);
      break;
    }
  }
  return {};
}

// A hash that agrees with Value equality (variant and payload bits; texts and bytes by content).
std::uint64_t hash_value(const Value& v) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = (static_cast<std::uint64_t>(v.type()) + 1) * kMul;
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    return x;
  };
  switch (v.type()) {
    case core::ValueType::Str:
    case core::ValueType::Bytes: {
      const std::string_view bytes = v.as_str();
      std::size_t i = 0;
      for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        h = mix(h ^ word) * kMul;
      }
      std::uint64_t tail = 0;
      if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
      return mix(h ^ tail ^ bytes.size() * kMul);
    }
    case core::ValueType::Uuid: {
      const core::Uuid u = v.as_uuid();
      return mix(mix(h ^ static_cast<std::uint64_t>(u >> 64)) ^ static_cast<std::uint64_t>(u));
    }
    default:  // one payload word, compared by its bits (a Double's too)
      return mix(h ^ static_cast<std::uint64_t>(v.as_long()));
  }
}

// The projected tuples: `width` value pointers per tuple, laid out flat. The values belong to
// the evaluated rows, which outlive every use of the tuples.
struct Tuples {
  std::size_t width = 0;
  std::vector<const Value*> cells;
  std::vector<std::size_t> order;  // the tuples' starting offsets
  // With key columns (grouping): the group number of each tuple, by tuple number (offset /
  // width), and the offset of the first tuple of each group. Tuples are in one group exactly
  // when they are equal over the key columns.
  std::vector<std::size_t> group;
  std::vector<std::size_t> group_first;

  const Value& at(std::size_t offset, std::size_t column) const { return *cells[offset + column]; }
};

// Compares the tuples at offsets a and b over `columns`, in the given order.
std::strong_ordering compare_columns(const Tuples& t, std::size_t a, std::size_t b,
                                     std::span<const std::size_t> columns) {
  for (std::size_t c : columns) {
    auto order = t.at(a, c) <=> t.at(b, c);
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

// The first two of a tuple's sort columns folded into integers that order as the values do
// (variant rank, then a key for the fixed-width variants), so that a sort mostly compares these
// small records and reads the values only on ties or for Str, Bytes and Uuid (not keyed).
struct TupleKey {
  std::uint8_t type[2];
  std::uint64_t key[2];
  std::size_t offset;
};

// The general path of sort_unique: tuples of any variants.
void sort_unique_general(const Tuples& t, std::vector<std::size_t>& offsets,
                         std::span<const std::size_t> columns) {
  const std::size_t n_keyed = std::min<std::size_t>(columns.size(), 2);
  std::vector<TupleKey> keys;
  keys.reserve(offsets.size());
  for (std::size_t offset : offsets) {
    TupleKey k{{0, 0}, {0, 0}, offset};
    for (std::size_t i = 0; i < n_keyed; ++i) {
      const Value& v = t.at(offset, columns[i]);
      k.type[i] = static_cast<std::uint8_t>(v.type());
      if (!core::has_u64_order_key(v.type())) break;
      k.key[i] = core::u64_order_key(v);
    }
    keys.push_back(k);
  }
  auto compare = [&](const TupleKey& a, const TupleKey& b) {
    for (std::size_t i = 0; i < n_keyed; ++i) {
      if (a.type[i] != b.type[i]) return a.type[i] <=> b.type[i];
      if (!core::has_u64_order_key(static_cast<core::ValueType>(a.type[i]))) break;
      if (a.key[i] != b.key[i]) return a.key[i] <=> b.key[i];
      if (i + 1 == columns.size()) return std::strong_ordering::equal;
    }
    return compare_columns(t, a.offset, b.offset, columns);
  };
  std::sort(keys.begin(), keys.end(),
            [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) == 0; }),
             keys.end());
  offsets.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) offsets[i] = keys[i].offset;
}

// Sorts by comparing the tuples themselves, stably, and keeps the first of each run of tuples
// equal over `columns`. For short lists, where keys do not pay.
void sort_unique_compared(const Tuples& t, std::vector<std::size_t>& offsets,
                          std::span<const std::size_t> columns) {
  std::stable_sort(offsets.begin(), offsets.end(), [&](std::size_t a, std::size_t b) {
    return compare_columns(t, a, b, columns) < 0;
  });
  offsets.erase(std::unique(offsets.begin(), offsets.end(),
                            [&](std::size_t a, std::size_t b) {
                              return compare_columns(t, a, b, columns) == 0;
                            }),
                offsets.end());
}

// A run of tuples with equal keys at most this long is ordered by comparing the tuples.
constexpr std::size_t kComparedRun = 32;
// Runs are sorted column after column by nested calls; past this depth the general path sorts
// a run in one go, so the stack stays small however many columns a query has.
constexpr unsigned kMaxNesting = 16;

void sort_unique_nested(const Tuples& t, std::vector<std::size_t>& offsets,
                        std::span<const std::size_t> columns, unsigned depth);

// Replaces `offsets` by the tuples of `recs` (sorted by key) in order, settling each run of equal
// keys by the columns the keys leave open and keeping the first tuple (in input order) of each
// set of tuples equal over `columns`. The tuples of a run agree on columns [0, known); when
// known < slots, the key of column `known` is inexact: an 8-byte prefix or a Uuid's high half.
template <class Rec>
void gather_tuples(const Tuples& t, std::vector<std::size_t>& offsets, const std::vector<Rec>& recs,
                   std::size_t slots, std::size_t known, std::span<const std::size_t> columns,
                   unsigned depth) {
  const std::size_t n = recs.size();
  std::vector<std::size_t> sorted;
  sorted.reserve(n);
  std::vector<std::size_t> run;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && radix::same_keys(recs[i], recs[j], slots)) ++j;
    if (j - i == 1 || known == columns.size()) {  // nothing left open: one tuple
      sorted.push_back(offsets[recs[i].index]);
      i = j;
      continue;
    }
    // The stable sort left the run in input order.
    run.clear();
    for (std::size_t k = i; k < j; ++k) run.push_back(offsets[recs[k].index]);
    i = j;
    std::span<const std::size_t> open = columns.subspan(known);
    if (run.size() <= kComparedRun) {
      sort_unique_compared(t, run, open);
    } else if (known < slots) {
      // Mostly a run of one value (a text repeated in many tuples): prove that with one pass,
      // then order the run by the later columns alone.
      const Value& first = t.at(run.front(), open.front());
      const bool one_value = std::all_of(run.begin() + 1, run.end(), [&](std::size_t offset) {
        return t.at(offset, open.front()) == first;
      });
      if (!one_value) {
        sort_unique_compared(t, run, open);
      } else if (open.size() == 1) {
        run.resize(1);
      } else {
        sort_unique_nested(t, run, open.subspan(1), depth + 1);
      }
    } else {
      sort_unique_nested(t, run, open, depth + 1);
    }
    sorted.insert(sorted.end(), run.begin(), run.end());
  }
  offsets = std::move(sorted);
}

// Sorts `recs`, the keys of the tuples at `offsets` (record i for offsets[i]) over the first
// `slots` key slots, and replaces `offsets` by the tuples in order, settled and de-duplicated
// over `columns` as gather_tuples says. `varying` as for radix::sort_keys; on return `recs` is
// spent.
void sort_records(const Tuples& t, std::vector<std::size_t>& offsets,
                  std::vector<radix::KeyedRecord>& recs, std::size_t slots, std::size_t known,
                  const std::uint64_t varying[2], std::span<const std::size_t> columns,
                  unsigned depth) {
  if (recs.size() < radix::kRadixMinRows || !radix::keys_fit_one_word(varying)) {
    radix::sort_keys(recs, slots, varying);
    gather_tuples(t, offsets, recs, slots, known, columns, depth);
    return;
  }
  std::uint64_t packed_varying[1] = {0};
  std::vector<radix::PackedRecord> packed = radix::pack_keys(recs, varying, packed_varying[0]);
  recs = {};
  radix::sort_keys(packed, 1, packed_varying);
  gather_tuples(t, offsets, packed, 1, known, columns, depth);
}

// Sorts and de-duplicates through radix-sorted keys of the first column, and of the second too
// when the first one's key is exact, when every tuple has the same variant in the first column.
// (A second column of mixed variants is left to the comparison of runs.) Returns false, leaving
// `offsets` untouched, when the tuples do not share that variant.
bool sort_unique_uniform(const Tuples& t, std::vector<std::size_t>& offsets,
                         std::span<const std::size_t> columns, unsigned depth) {
  const std::size_t n = offsets.size();
  if (n == 0 || columns.empty() || n > std::numeric_limits<std::uint32_t>::max()) return false;
  const core::ValueType type[2] = {
      t.at(offsets.front(), columns[0]).type(),
      columns.size() > 1 ? t.at(offsets.front(), columns[1]).type() : core::ValueType::Bool};
  // A key after an inexact one would order tuples that its column does not decide.
  std::size_t slots = columns.size() > 1 && radix::key_is_exact(type[0]) ? 2 : 1;

  std::vector<radix::KeyedRecord> recs(n);
  radix::VaryingBits bits[2];
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v0 = t.at(offsets[i], columns[0]);
    if (v0.type() != type[0]) return false;
    radix::KeyedRecord& r = recs[i];
    r.index = static_cast<std::uint32_t>(i);
    r.key[0] = radix::leading_key(v0);
    bits[0].add(r.key[0]);
    r.key[1] = 0;
    if (slots == 2) {
      const Value& v1 = t.at(offsets[i], columns[1]);
      if (v1.type() != type[1]) {
        slots = 1;  // the second column mixes variants: key the first alone
      } else {
        r.key[1] = radix::leading_key(v1);
        bits[1].add(r.key[1]);
      }
    }
  }
  std::size_t known = 0;
  while (known < slots && radix::key_is_exact(type[known])) ++known;
  const std::uint64_t varying[2] = {bits[0].bits(), slots == 2 ? bits[1].bits() : 0};
  sort_records(t, offsets, recs, slots, known, varying, columns, depth);
  return true;
}

void sort_unique_nested(const Tuples& t, std::vector<std::size_t>& offsets,
                        std::span<const std::size_t> columns, unsigned depth) {
  // Tuples often arrive in order already (rows sorted on these columns): one pass proves it.
  auto less = [&](std::size_t a, std::size_t b) { return compare_columns(t, a, b, columns) < 0; };
  if (std::is_sorted(offsets.begin(), offsets.end(), less)) {
    offsets.erase(std::unique(offsets.begin(), offsets.end(),
                              [&](std::size_t a, std::size_t b) {
                                return compare_columns(t, a, b, columns) == 0;
                              }),
                  offsets.end());
    return;
  }
  if (depth < kMaxNesting && sort_unique_uniform(t, offsets, columns, depth)) return;
  sort_unique_general(t, offsets, columns);
}

// Sorts `offsets` into ascending order over `columns` and removes tuples equal over them. Of
// equal tuples the first in input order stays, except on the general path (mixed variants in the
// first sort column), which keeps one of them.
void sort_unique(const Tuples& t, std::vector<std::size_t>& offsets,
                 std::span<const std::size_t> columns) {
  sort_unique_nested(t, offsets, columns, 0);
}

// Rows hold their texts and bytes in separate heap blocks; a pass that reads or releases them
// row by row asks for the blocks of the row kAheadRows further on first.
constexpr std::size_t kAheadRows = 16;

void prefetch_shared(const RowList& rows, std::size_t i) {
  if (i >= rows.size()) return;
  for (const Row::Entry& e : rows[i].entries()) {
    if (e.value.is(core::ValueType::Str) || e.value.is(core::ValueType::Bytes)) {
      __builtin_prefetch(e.value.shared().block(), 1);  // releasing one writes its count
    }
  }
}

// Frees `rows` (see kAheadRows).
void release_rows(RowList& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    prefetch_shared(rows, i + kAheadRows);
    rows[i].clear();
  }
  rows.clear();
}

// Numbers the distinct key values of tuples as they come: an open-addressing table of group
// numbers by the hash of the tuple's key columns. Tuples are compared with each group's first
// tuple, so a tuple's values are read while they are at hand.
class Grouper {
 public:
  explicit Grouper(std::span<const std::size_t> key_columns) : keys_(key_columns) {}

  // The group of the tuple at `offset` (a new group when no earlier tuple is equal over the key
  // columns), recorded in `t.group` and, for a new group, `t.group_first`.
  // REQUIRES: the tuples before it were added in order.
  void add(Tuples& t, std::size_t offset) {
    std::uint64_t h = 0;
    for (std::size_t c : keys_) h = (h ^ hash_value(t.at(offset, c))) * 0x100000001b3ull;
    if ((t.group_first.size() + 1) * 2 > slots_.size()) grow(t);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = static_cast<std::size_t>(h >> 7) & mask;; s = (s + 1) & mask) {
      const std::size_t g = slots_[s];
      if (g == 0) {
        slots_[s] = t.group_first.size() + 1;
        hashes_.push_back(h);
        t.group.push_back(t.group_first.size());
        t.group_first.push_back(offset);
        return;
      }
      if (hashes_[g - 1] == h && same_key(t, t.group_first[g - 1], offset)) {
        t.group.push_back(g - 1);
        return;
      }
    }
  }

 private:
  bool same_key(const Tuples& t, std::size_t a, std::size_t b) const {
    for (std::size_t c : keys_) {
      if (!same_value(t.at(a, c), t.at(b, c))) return false;
    }
    return true;
  }
  // Value equality, in line.
  static bool same_value(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case core::ValueType::Str:
      case core::ValueType::Bytes:
        return a.shared() == b.shared();
      case core::ValueType::Uuid:
        return a.as_uuid() == b.as_uuid();
      default:  // one payload word
        return a.as_ref() == b.as_ref();
    }
  }
  void grow(const Tuples& t) {
    std::vector<std::size_t> slots(std::max<std::size_t>(16, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t g = 0; g < t.group_first.size(); ++g) {
      std::size_t s = static_cast<std::size_t>(hashes_[g] >> 7) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = g + 1;
    }
    slots_ = std::move(slots);
  }

  std::span<const std::size_t> keys_;
  std::vector<std::size_t> slots_;     // group number + 1, or 0 for a free slot
  std::vector<std::uint64_t> hashes_;  // by group number
};

// Step 8: every row's values for `names`, in row order, not yet de-duplicated; with
// `key_columns`, also the groups of equal values in them (found while the row is at hand).
QueryResult<Tuples> project(const RowList& rows, const std::vector<std::string>& names,
                            const VarTable& vars, std::span<const std::size_t> key_columns) {
  Tuples t;
  t.width = names.size();
  std::vector<std::optional<VarId>> ids;
  ids.reserve(names.size());
  for (const auto& n : names) ids.push_back(vars.find(n));
  // Where each name sat in the last row: rows mostly share one layout.
  std::vector<std::size_t> at(names.size(), 0);
  t.cells.resize(rows.size() * t.width);
  const Value** cell = t.cells.data();
  Grouper grouper(key_columns);
  if (!key_columns.empty()) t.group.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto entries = rows[r].entries();
    if (!key_columns.empty()) prefetch_shared(rows, r + kAheadRows);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Value* v = nullptr;
      if (ids[i]) {
        if (at[i] < entries.size() && entries[at[i]].var == *ids[i]) {
          v = &entries[at[i]].value;
        } else {
          const auto it = std::lower_bound(
              entries.begin(), entries.end(), *ids[i],
              [](const Row::Entry& e, VarId id) { return e.var < id; });
          if (it != entries.end() && it->var == *ids[i]) {
            v = &it->value;
            at[i] = static_cast<std::size_t>(it - entries.begin());
          }
        }
      }
      if (v == nullptr) return std::unexpected(QueryError::unbound(names[i]));
      *cell++ = v;
    }
    if (!key_columns.empty()) grouper.add(t, r * t.width);
  }
  t.order.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) t.order[i] = i * t.width;
  return t;
}

// True when converting the distinct tuples, which ascend in Value order, gives Edn rows that
// ascend in Edn order, so that step 12 has nothing to do. That holds when every find column is
// plain and holds values of one variant that converts keeping their order and keeping distinct
// values distinct: Long, Bool, Str and Instant, and Ref below 2^63 (larger ids all print as the
// largest Long). Mixed variants, keywords (ordered by their number, printed by name), doubles
// and pulled entities are left to the sort.
bool converts_in_order(const Tuples& t, const std::vector<const FindElem*>& elems) {
  if (t.order.empty()) return true;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (elems[i]->kind() != FindElem::Kind::Var) return false;
    const core::ValueType type = t.at(t.order.front(), i).type();
    switch (type) {
      case core::ValueType::Long:
      case core::ValueType::Bool:
      case core::ValueType::Str:
      case core::ValueType::Instant:
      case core::ValueType::Ref:
        break;
      default:
        return false;
    }
    for (std::size_t offset : t.order) {
      const Value& v = t.at(offset, i);
      if (v.type() != type) return false;
      if (type == core::ValueType::Ref && v.as_ref() > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
      }
    }
  }
  return true;
}

// One result cell before conversion: the value of a plain cell, or an aggregate's result.
struct Cell {
  const Value* plain = nullptr;
  std::optional<AggregateResult> aggregate;
};

using CellRow = std::vector<Cell>;

// Step 9: the distinct tuples in set order, as their offsets in `t.order`.
void plain_rows(Tuples& t) {
  std::vector<std::size_t> all(t.width);
  std::iota(all.begin(), all.end(), std::size_t{0});
  sort_unique(t, t.order, all);
}

// Divides exact multiples of a tuple width by the width: a shift and a multiplication by the
// inverse of the width's odd part modulo 2^64, since a division per tuple is slow.
class ExactDivider {
 public:
  // REQUIRES: d > 0.
  explicit ExactDivider(std::size_t d)
      : shift_(static_cast<unsigned>(std::countr_zero(d))), inverse_(d >> shift_) {
    // Newton's iteration doubles the correct low bits: 3 (an odd number is its own inverse
    // modulo 8), then 6, 12, 24, 48, 96.
    const std::uint64_t odd = inverse_;
    for (int i = 0; i < 5; ++i) inverse_ *= 2 - odd * inverse_;
  }
  // x / d. REQUIRES: x is a multiple of d.
  std::size_t operator()(std::size_t x) const { return (x >> shift_) * inverse_; }

 private:
  unsigned shift_;
  std::uint64_t inverse_;
};

// Step 10: one row per group of distinct tuples with equal values in the non-aggregate find
// columns, groups in ascending key order, each group's tuples in set order. The groups were
// found by `project`. The groups' first tuples are sorted by the key columns; then all the tuples
// at once by their group's rank and the other columns, which within a group is set order.
// REQUIRES: `t` as `project` left it (t.order in tuple order).
QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t,
                                                 const std::vector<const FindElem*>& elems) {
  std::vector<std::size_t> keys;  // the key columns
  std::vector<std::size_t> rest;  // every other column, aggregates and :with
  for (std::size_t i = 0; i < t.width; ++i) {
    const bool key = i < elems.size() && elems[i]->kind() != FindElem::Kind::Aggregate;
    (key ? keys : rest).push_back(i);
  }
  const std::size_t n = t.order.size();
  if (n == 0) return std::vector<CellRow>{};
  // Without key columns every tuple is in group 0.
  const auto group_of = [&](std::size_t tuple) { return keys.empty() ? 0 : t.group[tuple]; };
  const ExactDivider tuple_of(t.width);

  // The rank of each group in ascending key order (the keys are distinct, so sorting the groups'
  // first tuples drops none).
  std::vector<std::size_t> firsts = keys.empty() ? std::vector<std::size_t>{t.order.front()}
                                                 : t.group_first;
  sort_unique(t, firsts, keys);
  std::vector<std::size_t> rank(firsts.size());
  for (std::size_t r = 0; r < firsts.size(); ++r) rank[group_of(tuple_of(firsts[r]))] = r;

  // All the tuples sorted by (rank, the other columns) and de-duplicated. Column 0 of the sort
  // stands for the rank, which the keys decide exactly: it is never read.
  std::vector<std::size_t> sorted = t.order;
  std::vector<std::size_t> columns{std::numeric_limits<std::size_t>::max()};
  columns.insert(columns.end(), rest.begin(), rest.end());
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    // Keys: the rank, then the first other column's key when all tuples have one variant there.
    const std::size_t lead = rest.front();  // an aggregate column, at least
    const core::ValueType lead_type = t.at(t.order.front(), lead).type();
    std::size_t slots = 2;
    std::vector<radix::KeyedRecord> recs(n);
    radix::VaryingBits bits[2];
    for (std::size_t k = 0; k < n; ++k) {
      radix::KeyedRecord& r = recs[k];
      r.index = static_cast<std::uint32_t>(k);
      r.key[0] = rank[group_of(k)];
      bits[0].add(r.key[0]);
      r.key[1] = 0;
      if (slots == 2) {
        const Value& v = t.at(t.order[k], lead);
        if (v.type() != lead_type) {
          slots = 1;
        } else {
          r.key[1] = radix::leading_key(v);
          bits[1].add(r.key[1]);
        }
      }
    }
    const std::size_t known = slots == 2 && radix::key_is_exact(lead_type) ? 2 : 1;
    const std::uint64_t varying[2] = {bits[0].bits(), slots == 2 ? bits[1].bits() : 0};
    sort_records(t, sorted, recs, slots, known, varying, columns, 0);
  } else {
    const std::span<const std::size_t> others(rest);
    const auto compare = [&](std::size_t a, std::size_t b) {
      const std::size_t ra = rank[group_of(tuple_of(a))];
      const std::size_t rb = rank[group_of(tuple_of(b))];
      return ra != rb ? ra <=> rb : compare_columns(t, a, b, others);
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [&](std::size_t a, std::size_t b) { return compare(a, b) == 0; }),
                 sorted.end());
  }

  std::vector<CellRow> out;
  out.reserve(firsts.size());
  std::vector<Value> column;
  for (std::size_t begin = 0; begin < sorted.size();) {
    const std::size_t g = group_of(tuple_of(sorted[begin]));
    std::size_t end = begin + 1;
    while (end < sorted.size() && group_of(tuple_of(sorted[end])) == g) ++end;
    const std::span<const std::size_t> members(sorted.data() + begin, end - begin);
    begin = end;
    CellRow row(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) {
        row[i].plain = t.cells[members.front() + i];
        continue;
      }
      const auto& agg = std::get<FindElem::Aggregate>(elems[i]->v);
      column.clear();
      for (std::size_t offset : members) column.push_back(t.at(offset, i));
      auto result = apply(agg.name, agg.count, column);
      if (!result) return std::unexpected(std::move(result.error()));
      row[i].aggregate = std::move(*result);
    }
    out.push_back(std::move(row));
  }
  return out;
}

Edn aggregate_to_edn(const db::Db& database, const AggregateResult& r) {
  switch (r.kind()) {
    case AggregateResult::Kind::Single:
      return value_to_edn(database, r.value());
    case AggregateResult::Kind::List: {
      Edn::Items items;
      items.reserve(r.values().size());
      for (const Value& v : r.values()) items.push_back(value_to_edn(database, v));
      return Edn::vector(std::move(items));
    }
    case AggregateResult::Kind::Set:
      break;
  }
  Edn::Items items;
  items.reserve(r.values().size());
  for (const Value& v : r.values()) items.push_back(value_to_edn(database, v));
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::set(std::move(items));
}

// Converts cells to Edn; pull patterns are parsed once per find element, into the converter's
// arena, and every cell of that element is pulled with the one parsed pattern, which gives the
// same results and errors as parsing them for every cell (same database, same pattern).
class Converter {
 public:
  Converter(const db::Db& database, const std::vector<const FindElem*>& elems)
      : db_(database), elems_(elems), patterns_(elems.size()) {}

  QueryResult<Edn> convert(std::size_t i, const Cell& cell) {
    if (cell.aggregate) return aggregate_to_edn(db_, *cell.aggregate);
    return convert_plain(i, *cell.plain);
  }

  QueryResult<Edn> convert_plain(std::size_t i, const Value& v) {
    if (elems_[i]->kind() != FindElem::Kind::Pull) return value_to_edn(db_, v);
    core::EntityId entity = 0;
    if (v.is(core::ValueType::Ref)) {
      entity = v.as_ref();
    } else if (v.is(core::ValueType::Long) && v.as_long() >= 0) {
      entity = static_cast<core::EntityId>(v.as_long());
    } else {
      return std::unexpected(QueryError::type("pull requires an entity-valued variable"));
    }
    if (!patterns_[i]) {
      patterns_[i] =
          parse_pattern(db_, std::get<FindElem::Pull>(elems_[i]->v).pattern, pattern_arena_);
    }
    if (!*patterns_[i]) return std::unexpected(patterns_[i]->error());
    return pull_parsed(db_, ***patterns_[i], entity);
  }

 private:
  const db::Db& db_;
  const std::vector<const FindElem*>& elems_;
  PatternArena pattern_arena_;  // the parsed patterns, which refer into the find elements
  std::vector<std::optional<QueryResult<const PullPattern*>>> patterns_;
};

// The result of `find` from its rows in order: each row a Vector of its cells, or for a
// collection or a scalar the row's only cell.
Edn shape(const FindSpec& find, Edn::Items rows) {
  switch (find.kind()) {
    case FindSpec::Kind::Rel:
    case FindSpec::Kind::Coll:
      return Edn::vector(std::move(rows));
    case FindSpec::Kind::Tuple:
    case FindSpec::Kind::Scalar:
      if (rows.empty()) return Edn::nil();
      return std::move(rows.front());
  }
  return Edn::nil();
}

}  // namespace

std::string debug(const QInput& input) {
  if (input.kind() == QInput::Kind::Db) {
    const auto& database = input.as_db();
    if (!database) return "Db(None)";
    return "Db(Db { basis_t: " + std::to_string(database->basis_t()) +
           ", view: " + db::debug(database->view()) + ", .. })";
  }
  std::string out = "Edn(";
  core::append_printed(out, input.as_edn());
  out += ')';
  return out;
}

QueryResult<RunResult> run(const Query& query, std::span<const QInput> inputs,
                           RunOptions options) {
  // 1. One input per :in entry.
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::arity("query takes " + std::to_string(query.in.size()) +
                                             " inputs, got " + std::to_string(inputs.size())));
  }

  // 2. Sources, before any binding; a later position with the same name replaces an earlier.
  Sources sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Db && inputs[i].kind() == QInput::Kind::Db &&
        inputs[i].as_db()) {
      sources.insert_or_assign(std::get<InSpec::Db>(query.in[i].v).name, inputs[i].as_db());
    }
  }
  // 3. The default database.
  const db::Db* default_db = nullptr;
  if (auto it = sources.find("$"); it != sources.end()) {
    default_db = it->second.get();
  } else if (!sources.empty()) {
    default_db = sources.begin()->second.get();
  }

  // The variable table: every variable of the query and of the rule-set inputs.
  VarTableBuilder builder;
  builder.add_query(query);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Rules && inputs[i].kind() == QInput::Kind::Edn) {
      builder.add_symbols(inputs[i].as_edn());
    }
  }
  VarTable vars = std::move(builder).build();

  // 4-5. Bind the inputs, starting from one empty row.
  RowList rows(1);
  std::vector<RuleDef> rules;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InSpec& spec = query.in[i];
    const bool source_spec = spec.kind() == InSpec::Kind::Db;
    const bool db_input = inputs[i].kind() == QInput::Kind::Db;
    if (source_spec != db_input || (db_input && !inputs[i].as_db())) {
      return std::unexpected(misfit(spec, inputs[i]));
    }
    if (source_spec) continue;
    auto bound = bind_input(spec, inputs[i].as_edn(), default_db, vars, rows, rules);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }

  // 6. The evaluation context.
  ExecCtx ctx(std::move(sources), std::move(rules), std::move(vars));
  if (options.fuel) ctx.fuel = *options.fuel;
  if (options.functions) ctx.hook = std::move(options.functions);

  // 7. The clauses.
  CallStack stack;
  auto evaluated = eval_where(ctx, query.where, std::move(rows), stack);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));

  // 8. Projection onto the find variables, then the :with variables.
  const std::vector<const FindElem*> elems = query.find.elems();
  std::vector<std::string> columns;
  columns.reserve(elems.size() + query.with.size());
  for (const FindElem* e : elems) columns.push_back(e->var());
  for (const auto& w : query.with) columns.push_back(w);
  const bool aggregated = std::any_of(elems.begin(), elems.end(), [](const FindElem* e) {
    return e->kind() == FindElem::Kind::Aggregate;
  });
  std::vector<std::size_t> key_columns;
  if (aggregated) {
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) key_columns.push_back(i);
    }
  }
  auto tuples = project(*evaluated, columns, ctx.vars, key_columns);
  if (!tuples) return std::unexpected(std::move(tuples.error()));

  // 9-11. Cells, plain or aggregated, converted to Edn. Plain cells are read straight from the
  // distinct tuples. A collection keeps each row's only cell; other shapes keep row vectors.
  const bool cells_only = query.find.kind() == FindSpec::Kind::Coll ||
                          query.find.kind() == FindSpec::Kind::Scalar;
  Edn::Items edn_rows;
  bool in_order = false;  // the rows are known to ascend already
  auto add_row = [&](std::size_t n_cells, auto&& cell_at) -> QueryResult<void> {
    if (cells_only) {
      auto cell = cell_at(std::size_t{0});
      if (!cell) return std::unexpected(std::move(cell.error()));
      edn_rows.push_back(std::move(*cell));
      return {};
    }
    Edn::Items items;
    items.reserve(n_cells);
    for (std::size_t i = 0; i < n_cells; ++i) {
      auto cell = cell_at(i);
      if (!cell) return std::unexpected(std::move(cell.error()));
      items.push_back(std::move(*cell));
    }
    edn_rows.push_back(Edn::vector(std::move(items)));
    return {};
  };
  if (aggregated) {
    auto grouped = aggregate_rows(*tuples, elems);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    const std::vector<CellRow>& cell_rows = *grouped;
    if (!cell_rows.empty()) {
      if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
      Converter converter(*default_db, elems);
      edn_rows.reserve(cell_rows.size());
      for (const CellRow& row : cell_rows) {
        auto added =
            add_row(row.size(), [&](std::size_t i) { return converter.convert(i, row[i]); });
        if (!added) return std::unexpected(std::move(added.error()));
      }
    }
  } else {
    plain_rows(*tuples);
    in_order = converts_in_order(*tuples, elems);
    if (!tuples->order.empty()) {
      if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
      edn_rows.reserve(tuples->order.size());
      const bool pulls = std::any_of(elems.begin(), elems.end(), [](const FindElem* e) {
        return e->kind() == FindElem::Kind::Pull;
      });
      if (!pulls) {
        // Every cell a plain value: converted straight into its row, nothing can fail.
        for (std::size_t offset : tuples->order) {
          const Value* const* cells = tuples->cells.data() + offset;
          if (cells_only) {
            edn_rows.push_back(value_to_edn(*default_db, *cells[0]));
            continue;
          }
          Edn::Items items;
          items.reserve(elems.size());
          for (std::size_t i = 0; i < elems.size(); ++i) {
            items.push_back(value_to_edn(*default_db, *cells[i]));
          }
          edn_rows.push_back(Edn::vector(std::move(items)));
        }
      } else {
        Converter converter(*default_db, elems);
        for (std::size_t offset : tuples->order) {
          auto added = add_row(elems.size(), [&](std::size_t i) {
            return converter.convert_plain(i, *tuples->cells[offset + i]);
          });
          if (!added) return std::unexpected(std::move(added.error()));
        }
      }
    }
  }

  release_rows(*evaluated);

  // 12. Ascending Edn order, stable, without de-duplication. Edn order is a total order, so
  // the library sort is safe; rows that already ascend are left as they are. (Row vectors of
  // one find spec have one length, so comparing them compares their cells in turn.)
  if (!in_order && !std::is_sorted(edn_rows.begin(), edn_rows.end())) {
    std::stable_sort(edn_rows.begin(), edn_rows.end());
  }

  // 13-14. Shape, and the datoms scanned.
  return RunResult{shape(query.find, std::move(edn_rows)), ctx.datoms_scanned};
}

}  // namespace velsar::query
