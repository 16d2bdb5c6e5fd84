/*
 * Checks the counts a database view keeps about its datoms and the result-size estimates worked
 * out from them. Values are built either straight from a list of datoms or through transactions,
 * and the statistics are compared with numbers derived by hand. The choice matters: a transaction
 * also stores a datom for its own instant, which raises the totals, while a snapshot holds just
 * the datoms listed. Other tests cover how counts differ between current, as-of and history views,
 * and when they are built.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/idents.hpp"
#include "db/db.hpp"
#include "tests/cpp/db/db_test_support.hpp"

namespace velsar::db {
namespace {

using core::Datom;
using core::Value;
using core::ValueType;
using support::add;
using velsar::test::attribute;
using support::retract;

// One call of `estimate` and its result. An unset attribute leaves the attribute open, which is a
// different case from a given attribute that has no datoms, such as 99 below.
struct EstimateCase {
  bool entity_bound;
  std::optional<core::EntityId> attribute;
  bool value_bound;
  std::uint64_t expected;
};

// EXPECT lets the rest of the table run after a mismatch. A failure points at this shared line, so
// the message prints the three inputs to tell which row failed.
void expect_estimates(const PlannerStats& stats, const std::vector<EstimateCase>& cases) {
  for (const EstimateCase& c : cases) {
    EXPECT_EQ(stats.estimate(c.entity_bound, c.attribute, c.value_bound), c.expected)
        << "entity " << c.entity_bound << " attribute "
        << (c.attribute ? std::to_string(*c.attribute) : "none") << " value " << c.value_bound;
  }
}

TEST(PlannerStats, EmptyDatabaseCountsNothingAndEstimatesOne) {
  Db db;
  EXPECT_EQ(db.stats(), (DbStats{0, 0, 0}));
  // All eight combinations of the three inputs. With nothing stored the averages would divide by
  // zero and the plain total would be 0, yet the estimate must still be 1.
  std::vector<EstimateCase> cases;
  for (bool e : {false, true})
    for (bool v : {false, true})
      for (std::optional<core::EntityId> a : {std::optional<core::EntityId>(), std::optional<core::EntityId>(50)})
        cases.push_back({e, a, v, 1});
  expect_estimates(db.planner_stats(), cases);
  EXPECT_EQ(debug(db.planner_stats()), "PlannerStats { per_attr: {}, total_datoms: 0, entity_count: 0 }");
}

TEST(PlannerStats, EstimatesFollowTheCounts) {
  // Three entities hold attribute 10 with the values 1, 1 and 2. The statistics are read straight
  // from a snapshot without instants, so nothing else is counted.
  Db db = Db::from_current_snapshot(1, core::Schema(), core::Idents(), core::KeywordInterner(),
                                    {add(1, 10, Value::of_long(1), 1), add(2, 10, Value::of_long(1), 1),
                                     add(3, 10, Value::of_long(2), 1), add(3, 11, Value::of_long(7), 1),
                                     add(3, 11, Value::of_long(8), 1), add(4, 11, Value::of_long(9), 1),
                                     add(4, 12, Value::of_str("x"), 1)});
  const PlannerStats& stats = db.planner_stats();
  // The fields are datoms, distinct values and distinct entities: attribute 10 has three datoms,
  // the values 1 and 2, and the entities 1, 2 and 3.
  EXPECT_EQ(stats.per_attr.at(10), (AttrStats{3, 2, 3}));
  EXPECT_EQ(stats.total_datoms, 7u);
  EXPECT_EQ(stats.entity_count, 4u);
  EXPECT_EQ(db.stats(), (DbStats{7, 4, 3}));
  // With the entity bound, the attribute's count is divided by its distinct entities; with just
  // the value bound, by its distinct values; with neither, the count itself is the answer. Without
  // an attribute the totals over the whole view take its place.
  expect_estimates(stats, {
                              {true, 10, false, 1},    // 3 / 3
                              {true, 10, true, 1},     // the value flag is ignored
                              {false, 10, true, 1},    // 3 / 2, truncated
                              {false, 10, false, 3},
                              {true, 11, false, 1},    // 3 / 2
                              {false, 11, true, 1},    // 3 / 3
                              {true, 99, false, 1},    // no datoms: 7 / 4 datoms per entity
                              {true, 99, true, 1},
                              {false, 99, true, 1},
                              {false, 99, false, 1},
                              {true, std::nullopt, false, 1},
                              {false, std::nullopt, false, 7},
                              {false, std::nullopt, true, 7},
                          });
  EXPECT_EQ(debug(stats.per_attr.at(10)), "AttrStats { count: 3, distinct_values: 2, distinct_entities: 3 }");
}

TEST(PlannerStats, AverageDatomsPerEntityWhenNoAttributeIsGiven) {
  // Seven datoms over two entities.
  std::vector<Datom> data;
  // Entity 1 gets attributes 10 to 14 and entity 2 gets 10 and 11, so 7 / 2 truncates to 3. An
  // average of 3 can be told apart from the minimum of 1, which 7 / 4 cannot.
  for (int i = 0; i < 5; ++i) data.push_back(add(1, 10 + i, Value::of_long(i), 1));
  for (int i = 0; i < 2; ++i) data.push_back(add(2, 10 + i, Value::of_long(i), 1));
  Db db = Db::from_current_snapshot(1, core::Schema(), core::Idents(), core::KeywordInterner(), data);
  expect_estimates(db.planner_stats(), {
                                           {true, std::nullopt, false, 3},
                                           {true, std::nullopt, true, 3},
                                           {false, std::nullopt, false, 7},
                                           {false, std::nullopt, true, 7},
                                           {true, 99, false, 3},
                                           {false, 99, false, 1},
                                           {false, 99, true, 1},
                                       });
}

TEST(PlannerStats, HistoryCountsRetractionsAndCurrentDoesNot) {
  core::Schema schema;
  schema.insert(attribute(20, ValueType::Long));
  Db db = Db(schema).with_transaction_at(1, 100, {add(5, 20, Value::of_long(1), 1)});
  db = db.with_transaction_at(2, 200, {retract(5, 20, Value::of_long(1), 2)});
  // History keeps the assertion and its retraction: two datoms, one value, one entity. In the
  // current view the pair cancels out and the attribute has no entry at all, not one with a count
  // of 0.
  EXPECT_EQ(db.history().planner_stats().per_attr.at(20), (AttrStats{2, 1, 1}));
  EXPECT_EQ(db.planner_stats().per_attr.count(20), 0u);
  // The two instants remain in both views.
  EXPECT_EQ(db.stats(), (DbStats{2, 2, 1}));
  // Four datoms are the assertion, the retraction and two instants. They lie on entity 5 and the
  // two transactions, under attribute 20 and the instant attribute.
  EXPECT_EQ(db.history().stats(), (DbStats{4, 3, 2}));
}

TEST(PlannerStats, ArePerViewAndStartUnbuiltAfterATransaction) {
  Db db = Db().with_transaction_at(1, 100, {add(1, 10, Value::of_long(1), 1)});
  // Called for its effect: the statistics of `db` are now built, so the checks on `next` show that
  // a transaction does not hand them on.
  db.stats();
  Db next = db.with_transaction_at(2, 200, {add(2, 10, Value::of_long(1), 2)});
  EXPECT_TRUE(next.indexes_built());
  EXPECT_FALSE(next.stats_built());
  EXPECT_EQ(next.stats(), (DbStats{4, 4, 2}));
  EXPECT_EQ(db.stats(), (DbStats{2, 2, 2}));
  EXPECT_EQ(next.as_of(1).stats(), (DbStats{2, 2, 2}));
}

}  // namespace
}  // namespace velsar::db

namespace velsar::db {
namespace {

TEST(PlannerStats, DistinctValuesCompareWholeValues) {
  // Texts that agree on their first 16 encoded bytes (or more) and differ later, equal long
  // texts held in separate buffers, equal UUIDs, and values of different variants.
  const std::string stem(20, 's');
  // The cast comes before the shift because shifting a plain int by 64 bits is undefined. Adding 1
  // to this value later changes nothing but its last byte.
  const unsigned __int128 uuid = (static_cast<unsigned __int128>(1) << 64) | 5;
  std::vector<core::Value> values = {
      Value::of_str(stem + "a"), Value::of_str(stem + "a"), Value::of_str(stem + "b"),
      Value::of_str(stem), Value::of_str(std::string(13, 's')), Value::of_str(std::string(14, 's')),
      Value::of_uuid(uuid), Value::of_uuid(uuid), Value::of_uuid(uuid + 1),
      Value::of_long(0), Value::of_instant(0), Value::of_bool(false), Value::of_str(""),
      Value::of_bytes(std::string("\0", 1)), Value::of_bytes(""),
  };
  std::vector<Datom> data;
  core::EntityId e = 1;
  // Each value gets its own entity, so repeated values stay separate datoms instead of becoming
  // the same fact twice.
  for (const Value& v : values) data.push_back(add(e++, 10, v, 1));
  Db db = Db::from_current_snapshot(1, core::Schema(), core::Idents(), core::KeywordInterner(), data);
  // Two of the 15 values are repeats, `stem + "a"` and `uuid`, which leaves 13. Zero, false and
  // the empty values count separately because their variants differ.
  EXPECT_EQ(db.planner_stats().per_attr.at(10), (AttrStats{15, 13, 15}));
}

}  // namespace
}  // namespace velsar::db
