// The groups a TupleWriter finds, against a plain model: tuples are in one group exactly when
// their key values are equal, and groups are numbered in order of first appearance (a
// std::map from key value to group number). The key streams mix what the writer may take for
// the same value and must not: equal texts in one shared block and in separate blocks, the
// empty text, one payload word under different variants (Long 1, Ref 1, true, Keyword 1,
// Instant 1), 0.0 and -0.0, Uuids, and more distinct values than the writer remembers at once.
// Written kept, and folded (the lead column ascending, so the fold holds).
#include <gtest/gtest.h>

#include <cstdint>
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

// The key values a stream draws from.
std::vector<Value> key_values(std::size_t distinct_texts) {
  const Value shared = Value::of_str("Anna");
  std::vector<Value> v = {
      shared,
      shared,                               // the same block again
      Value::of_str("Anna"),                // an equal text in a block of its own
      Value::of_str(""),
      Value::of_bytes("Anna"),              // the same bytes, another variant
      Value::of_long(1),
      Value::of_ref(1),
      Value::of_bool(true),
      Value::of_keyword(1),
      Value::of_instant(1),
      Value::of_double(0.0),
      Value::of_double(-0.0),
      Value::of_uuid(core::Uuid{7}),
      Value::of_uuid(core::Uuid{7}),
  };
  for (std::size_t i = 0; i < distinct_texts; ++i) {
    v.push_back(Value::of_str("name" + std::to_string(i % (distinct_texts / 2 + 1))));
    v.push_back(Value::of_long(static_cast<std::int64_t>(i) * 64));  // same slot, often
  }
  return v;
}

TEST(TupleGroups, GroupsAreTheDistinctKeyValuesInOrderOfFirstAppearance) {
  auto parsed = parse_query(test::edn("[:find ?k (count ?l) :where [?l :a ?k]]"));
  ASSERT_TRUE(parsed);
  VarTableBuilder builder;
  builder.add_query(*parsed);
  const VarTable vars = std::move(builder).build();
  const std::vector<const FindElem*> elems = parsed->find.elems();
  const std::vector<std::string> columns = {"?k", "?l"};

  std::mt19937 rng(29);
  struct Case {
    std::size_t tuples;
    std::size_t distinct_texts;
    std::size_t run;  // how many tuples in a row draw the same value, at most
  };
  const Case cases[] = {{1, 0, 1}, {50, 0, 1}, {400, 8, 1}, {400, 8, 6}, {3000, 300, 1},
                        {3000, 300, 4}};
  for (const Case& c : cases) {
    for (bool fold : {false, true}) {
      SCOPED_TRACE(std::to_string(c.tuples) + " tuples, " + std::to_string(c.distinct_texts) +
                   " texts, runs of " + std::to_string(c.run) + (fold ? ", folded" : ", kept"));
      const std::vector<Value> values = key_values(c.distinct_texts);
      std::vector<std::vector<Value>> tuples;
      std::size_t pick = 0;
      for (std::size_t i = 0; i < c.tuples; ++i) {
        if (i % c.run == 0) pick = rng() % values.size();
        tuples.push_back({values[pick], Value::of_long(static_cast<std::int64_t>(i))});
      }
      // The model.
      std::map<Value, std::size_t> numbers;
      std::vector<std::size_t> expected_group;
      std::vector<std::size_t> expected_size;
      for (const auto& t : tuples) {
        const auto [it, fresh] = numbers.try_emplace(t[0], numbers.size());
        if (fresh) expected_size.push_back(0);
        ++expected_size[it->second];
        expected_group.push_back(it->second);
      }

      TupleWriter writer(columns, vars, {0}, fold ? &elems : nullptr);
      if (fold) {
        ASSERT_TRUE(writer.may_fold());
        writer.start_folding();
      }
      std::vector<const Value*> cells(2);
      for (const auto& t : tuples) {
        if (fold) {
          cells = {&t[0], &t[1]};
          writer.fold(cells.data());
          ASSERT_TRUE(writer.folding());
        } else {
          writer.push(t[0]);
          writer.push(t[1]);
          writer.end_tuple();
        }
      }
      std::optional<GroupTotals> totals;
      const Tuples kept = writer.finish(totals);
      ASSERT_EQ(kept.group_first.size(), expected_size.size());
      for (std::size_t g = 0; g < expected_size.size(); ++g) {
        // Each group's first tuple holds its key; the model's number for it is g.
        EXPECT_EQ(numbers.at(kept.at(kept.group_first[g], 0)), g);
      }
      if (fold) {
        ASSERT_TRUE(totals);
        EXPECT_EQ(totals->sizes, expected_size);
      } else {
        EXPECT_EQ(kept.group, expected_group);
      }
    }
  }
}

}  // namespace
}  // namespace velsar::query
