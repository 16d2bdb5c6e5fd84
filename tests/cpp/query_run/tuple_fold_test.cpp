// Folding an aggregated run's tuples as they are written, against keeping them: one stream of
// tuples written to a writer that folds and to one that keeps every tuple must give
// aggregate_rows the same rows (cells, results and errors, in the same order). The fold must
// hold exactly when, in the order written, the first non-key column holds values of one variant
// with exact keys, strictly ascending within each group; that is checked against a plain model
// of the condition (a std::map of each group's last lead value). The streams are built to
// fold and to give the fold up early and late: repeats and descents in the lead column, a
// second variant, texts; sums of doubles whose result depends on their order, sums that
// overflow and values that are no numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "query/eval/var_table.hpp"
#include "query/parse/parser.hpp"
#include "query/results/projection.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using core::Value;
using core::ValueType;
using Tuple = std::vector<Value>;

// The find elements and variables of `query`, which keeps the elements alive.
struct Find {
  Query query;
  VarTable vars;
  std::vector<const FindElem*> elems;
  std::vector<std::string> columns;
  std::vector<std::size_t> keys;
};

Find find_of(const char* text) {
  auto parsed = parse_query(test::edn(text));
  EXPECT_TRUE(parsed) << text;
  Find f{std::move(*parsed), {}, {}, {}, {}};
  VarTableBuilder builder;
  builder.add_query(f.query);
  f.vars = std::move(builder).build();
  f.elems = f.query.find.elems();
  for (std::size_t i = 0; i < f.elems.size(); ++i) {
    f.columns.push_back(f.elems[i]->var());
    if (f.elems[i]->kind() != FindElem::Kind::Aggregate) f.keys.push_back(i);
  }
  for (const auto& w : f.query.with) f.columns.push_back(w);
  return f;
}

// What aggregate_rows gave, comparable: each cell's value or result, or the error's text.
struct Rows {
  std::string error;
  std::vector<std::vector<std::optional<Value>>> plain;
  std::vector<std::vector<std::optional<AggregateResult>>> aggregates;
  friend bool operator==(const Rows&, const Rows&) = default;
};

// Writes `tuples` as the last pattern's drivers do: from the first again, kept, once the fold is
// given up. Returns whether the tuples were folded. `as_numbers`: as the merge of two runs
// folds them, each tuple of a group met before whose folded cells are Longs and whose lead has
// exact keys handed over as numbers (fold_longs_into), the others as cells.
Rows write_and_group(const Find& f, const std::vector<Tuple>& tuples, bool may_fold,
                     bool& folded, bool as_numbers = false) {
  TupleWriter writer(f.columns, f.vars, f.keys, may_fold ? &f.elems : nullptr);
  const bool fold = writer.may_fold();
  std::size_t lead = 0;
  std::vector<std::size_t> fold_columns;
  if (fold) {
    lead = writer.lead_column();
    for (std::size_t j = 0; j < writer.fold_count(); ++j) {
      fold_columns.push_back(writer.fold_column(j));
    }
    writer.start_folding();
  }
  std::map<Tuple, std::size_t> groups;  // by the key columns' values
  std::vector<std::int64_t> longs;
  std::vector<const Value*> cells;
  for (const Tuple& t : tuples) {
    if (!fold) {
      for (const Value& v : t) writer.push(v);
      writer.end_tuple();
      continue;
    }
    Tuple key;
    for (std::size_t k : f.keys) key.push_back(t[k]);
    const auto known = groups.find(key);
    longs.clear();
    for (std::size_t c : fold_columns) {
      if (t[c].is(ValueType::Long)) longs.push_back(t[c].as_long());
    }
    if (as_numbers && known != groups.end() && longs.size() == fold_columns.size() &&
        core::has_u64_order_key(t[lead].type())) {
      writer.fold_longs_into(known->second, t[lead].type(), core::u64_order_key(t[lead]),
                             longs.data());
    } else {
      cells.clear();
      for (const Value& v : t) cells.push_back(&v);
      if (const std::optional<std::size_t> g = writer.fold(cells.data())) groups.emplace(key, *g);
    }
    if (!writer.folding()) {
      for (const Tuple& again : tuples) {
        for (const Value& v : again) writer.push(v);
        writer.end_tuple();
      }
      break;
    }
  }
  folded = writer.folding();
  std::optional<GroupTotals> totals;
  const Tuples kept = writer.finish(totals);
  EXPECT_EQ(folded, totals.has_value());
  Rows out;
  auto rows = aggregate_rows(kept, totals ? &*totals : nullptr, f.elems);
  if (!rows) {
    out.error = rows.error().message();
    return out;
  }
  for (const CellRow& row : *rows) {
    out.plain.emplace_back();
    out.aggregates.emplace_back();
    for (const Cell& c : row) {
      out.plain.back().push_back(c.plain ? std::optional<Value>(*c.plain) : std::nullopt);
      out.aggregates.back().push_back(c.aggregate);
    }
  }
  return out;
}

// The model of when folding holds: the lead column of one variant with exact keys, strictly
// ascending within each group (tuples equal over `keys`).
bool lead_ascends(const Find& f, const std::vector<Tuple>& tuples, std::size_t lead) {
  std::map<Tuple, Value> last;  // by the key columns' values
  for (const Tuple& t : tuples) {
    const Value& v = t[lead];
    if (!core::has_u64_order_key(v.type()) || v.type() != tuples.front()[lead].type()) {
      return false;
    }
    Tuple key;
    for (std::size_t k : f.keys) key.push_back(t[k]);
    auto [it, fresh] = last.try_emplace(key, v);
    if (!fresh && !((it->second <=> v) < 0)) return false;
    it->second = v;
  }
  return true;
}

// How the lead column of a generated stream goes.
enum class Lead { Ascending, Doubles, Repeat, LateDescent, SecondVariant, Texts };

std::vector<Tuple> stream(std::mt19937& rng, std::size_t n, Lead lead, std::size_t groups) {
  const std::vector<Value> keys = {Value::of_str("Ivan"), Value::of_str("Anna"),
                                   Value::of_long(7), Value::of_str("Oleg")};
  const std::vector<Value> xs = {
      Value::of_long(3),       Value::of_long(-40),     Value::of_double(1e16),
      Value::of_double(1.0),   Value::of_double(-1e16), Value::of_double(0.1),
      Value::of_double(-0.0),  Value::of_long(std::numeric_limits<std::int64_t>::max() / 3)};
  std::vector<Tuple> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::int64_t>(i);
    Value l = Value::of_long(x * 5 - 100);
    if (lead == Lead::Doubles) l = Value::of_double(i == 0 ? -0.0 : static_cast<double>(x) / 3);
    if (lead == Lead::Texts) l = Value::of_str("t" + std::to_string(100 + x));
    if (lead == Lead::SecondVariant && i + 1 == n) l = Value::of_double(1e9);
    Value x_value = xs[rng() % xs.size()];
    // Now and then a value that is no number, in streams long enough to fold first.
    if (n > 50 && rng() % 97 == 0) x_value = Value::of_str("x");
    out.push_back({keys[rng() % groups], l, x_value});
  }
  if (lead == Lead::Repeat && n > 2) {  // a repeat late in one group, maybe a whole tuple
    out[n - 1][0] = out[n - 2][0];
    out[n - 1][1] = out[n - 2][1];
  }
  if (lead == Lead::LateDescent && n > 1) out[n - 1][1] = Value::of_long(-5000);
  return out;
}

TEST(TupleFold, FoldingGivesWhatKeepingTheTuplesGives) {
  // Columns ?k ?l ?x; the first non-key column (the lead) is ?l, or ?x where ?l is a :with
  // column; the last two never fold (aggregates that need their values together).
  const char* finds[] = {
      "[:find ?k (count ?l) (sum ?x) (avg ?x) :where [?l :a ?k] [?l :b ?x]]",
      "[:find (count ?l) (sum ?x) :with ?k :where [?l :a ?k] [?l :b ?x]]",
      "[:find ?k (avg ?x) (count ?x) :with ?l :where [?l :a ?k] [?l :b ?x]]",
      "[:find ?k ?x (count ?l) :where [?l :a ?k] [?l :b ?x]]",
      "[:find ?k (count ?l) (max ?x) :where [?l :a ?k] [?l :b ?x]]",
      "[:find (count-distinct ?x) (count ?l) :where [?l :a ?k] [?l :b ?x]]",
  };
  std::mt19937 rng(17);
  int folded_streams = 0, given_up = 0;
  for (const char* text : finds) {
    const Find f = find_of(text);
    // The writer's columns in the order of `stream`'s: ?k ?l ?x.
    std::vector<std::size_t> at;
    for (const std::string& c : f.columns) at.push_back(c == "?k" ? 0 : c == "?l" ? 1 : 2);
    std::size_t lead = 0;
    while (std::find(f.keys.begin(), f.keys.end(), lead) != f.keys.end()) ++lead;
    const bool foldable = std::string(text).find("max") == std::string::npos &&
                          std::string(text).find("distinct") == std::string::npos;
    for (Lead l : {Lead::Ascending, Lead::Doubles, Lead::Repeat, Lead::LateDescent,
                   Lead::SecondVariant, Lead::Texts}) {
      for (std::size_t n : {0u, 1u, 2u, 3u, 40u, 700u}) {
        for (std::size_t groups : {1u, 4u}) {
          std::vector<Tuple> tuples;
          for (const Tuple& t : stream(rng, n, l, groups)) {
            Tuple ordered;
            for (std::size_t c : at) ordered.push_back(t[c]);
            tuples.push_back(std::move(ordered));
          }
          SCOPED_TRACE(std::string(text) + ", lead kind " + std::to_string(static_cast<int>(l)) +
                       ", " + std::to_string(n) + " tuples in " + std::to_string(groups));
          bool folded = false, kept_folded = false, numbers_folded = false;
          const Rows by_fold = write_and_group(f, tuples, true, folded);
          const Rows by_keeping = write_and_group(f, tuples, false, kept_folded);
          const Rows by_numbers = write_and_group(f, tuples, true, numbers_folded, true);
          EXPECT_FALSE(kept_folded);
          EXPECT_EQ(by_fold, by_keeping);
          EXPECT_EQ(by_numbers, by_keeping);
          EXPECT_EQ(folded, foldable && lead_ascends(f, tuples, lead));
          EXPECT_EQ(numbers_folded, folded);
          (folded ? folded_streams : given_up) += 1;
        }
      }
    }
  }
  // Both ways were taken, often.
  EXPECT_GT(folded_streams, 40);
  EXPECT_GT(given_up, 40);
}

}  // namespace
}  // namespace velsar::query
