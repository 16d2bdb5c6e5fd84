/*
 * Tests how a single data pattern is evaluated: which index and key prefix it scans, which rows
 * come out and in what order, and what the scan costs. The evaluation tests build a clause and a
 * context, seed rows by variable id where needed, call eval_pattern directly or through run, and
 * compare the result as text or value by value. The scan counter and the fuel live in the context
 * and can show a wrong index choice even when the rows are right, so a fresh context is made
 * wherever a count is checked. The larger tests fill a database and a plain map side by side and
 * take the expected rows from the map.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sortable.hpp"
#include "db/indexes.hpp"
#include "eval_fixture.hpp"
#include "query/pattern/pattern.hpp"
#include "tests/cpp/support/bytes.hpp"

namespace velsar::query::support {
namespace {

using core::Index;

struct IndexCase {
  const char* name;
  Edn pattern;
  std::vector<std::pair<std::string_view, Value>> seed;
  // Datoms visited, not rows returned: with entity 100 and the value 30 known but no attribute,
  // the scan visits all 5 datoms of the entity and keeps 1.
  std::uint64_t scanned;
  std::vector<std::string> rows;
};

// Each case pins the index and prefix a pattern uses by the datoms its scan visits.
TEST(EvalPattern, ChoosesIndexAndPrefixFromKnownPositions) {
  // The counts tell apart plans that give equal rows. Looking up age 30 may not put the value into
  // a prefix, so it visits all 3 ages to return 2 rows, while the name bob goes into an Avet
  // prefix and visits 1.
  const std::vector<IndexCase> cases = {
      {"e a v known: Eavt e+a+v", vec({lng(100), kw("person/age"), lng(30), sym("?tx")}), {},
       1, {"{?tx: " + ref(kTx1) + "}"}},
      {"e a known: Eavt e+a", vec({lng(100), kw("person/age"), sym("?v")}), {}, 1,
       {"{?v: Long(30)}"}},
      {"e known, value only filters: Eavt e", vec({lng(100), sym("?a"), lng(30)}), {}, 5,
       {"{?a: " + ref(11) + "}"}},
      {"e from a row variable", vec({sym("?x"), kw("person/age"), sym("?v")}),
       {{"?x", Value::of_long(101)}}, 1, {"{?v: Long(40), ?x: Long(101)}"}},
      {"a known: Aevt a", vec({sym("?e"), kw("person/age"), sym("?v")}), {}, 3,
       {"{?e: " + ref(100) + ", ?v: Long(30)}", "{?e: " + ref(101) + ", ?v: Long(40)}",
        "{?e: " + ref(102) + ", ?v: Long(30)}"}},
      {"a v known, covered (unique): Avet a+v", vec({sym("?e"), kw("person/name"), str("bob")}),
       {}, 1, {"{?e: " + ref(101) + "}"}},
      {"a v known, covered (indexed) Ref: Avet a+v",
       vec({sym("?e"), kw("person/friend"), lng(102)}), {}, 1, {"{?e: " + ref(101) + "}"}},
      {"a v known, not covered, Ref: Vaet v+a", vec({sym("?e"), kw("link/next"), lng(201)}), {},
       1, {"{?e: " + ref(200) + "}"}},
      {"a v known, not covered, not Ref: Aevt a", vec({sym("?e"), kw("person/age"), lng(30)}),
       {}, 3, {"{?e: " + ref(100) + "}", "{?e: " + ref(102) + "}"}},
      {"v known Ref only: whole Eavt, since a Long of its number under any attribute matches",
       vec({sym("?e"), sym("?a"), tagged("eid", lng(301))}), {}, kDatomCount,
       {"{?a: " + ref(12) + ", ?e: " + ref(300) + "}"}},
      {"v known not Ref only: whole Eavt", vec({sym("?e"), sym("?a"), lng(40)}), {},
       kDatomCount, {"{?a: " + ref(11) + ", ?e: " + ref(101) + "}"}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.pattern)};
    auto ctx = make_ctx(people_sources(), cs);
    Row seed;
    // Cases without a seed pass one row that binds nothing, which still runs the scan once; an
    // empty row list would give it nothing to extend.
    for (const auto& [n, v] : c.seed) seed.bind(*ctx->vars.find(n), v);
    auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), {seed});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(show(*ctx, *out), c.rows);
    EXPECT_EQ(ctx->datoms_scanned, c.scanned);
  }
}

// Many rows through one pattern, in no particular entity order: rows that bind the entity to a
// Ref or to a Long take the plan made once per clause, the others (entity bound to a text, value
// already bound) the general one; every row gets exactly the matches a scan of its own gives.
TEST(EvalPattern, JoinRowsInAnyOrderAndOfAnyShape) {
  ClauseList cs = {clause(vec({sym("?x"), kw("person/age"), sym("?v")}))};
  auto ctx = make_ctx(people_sources(), cs);
  // Scans a row at a time would cost, in this order: 1 for 102, 1 for 100, 3 for the text, 0 for
  // the value 41, 1 for the value 40, 1 and 1 for 100 twice, 0 for 999. The repeated row must give
  // its match twice, not once.
  RowList rows = {
      row(*ctx, {{"?x", Value::of_ref(102)}}),
      row(*ctx, {{"?x", Value::of_long(100)}}),
      row(*ctx, {{"?x", Value::of_str("ann")}}),
      row(*ctx, {{"?x", Value::of_ref(101)}, {"?v", Value::of_long(41)}}),
      row(*ctx, {{"?x", Value::of_ref(101)}, {"?v", Value::of_long(40)}}),
      row(*ctx, {{"?x", Value::of_ref(100)}}),
      row(*ctx, {{"?x", Value::of_ref(100)}}),
      row(*ctx, {{"?x", Value::of_ref(999)}}),
  };
  auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), rows);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Only the set of rows is pinned here, not their order, so the result is sorted; want has to be
  // written in sorted order to match.
  std::vector<std::string> got = show(*ctx, *out);
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {
      "{?v: Long(30), ?x: Long(100)}",
      "{?v: Long(30), ?x: " + ref(100) + "}",
      "{?v: Long(30), ?x: " + ref(100) + "}",
      "{?v: Long(30), ?x: " + ref(102) + "}",
      "{?v: Long(40), ?x: " + ref(101) + "}",
  };
  EXPECT_EQ(got, want);
  // One datom each for the entity scans (none for 999), the whole attribute for the text
  // entity (visited, never matched), none for the value 41 (it is part of the prefix).
  EXPECT_EQ(ctx->datoms_scanned, 1u + 1u + 3u + 0u + 1u + 1u + 1u + 0u);

  // The same scans, each row's datoms counted apart, in the rows' own order.
  auto counted = make_ctx(people_sources(), cs);
  // The two sevens are leftovers put there on purpose: the expected vector has eight entries and
  // no 7, so eval_pattern must replace what the vector held instead of adding to it.
  std::vector<std::uint64_t> visited = {7, 7};
  auto again = eval_pattern(*counted, std::get<Clause::Pattern>(cs[0].v), rows, nullptr, nullptr,
                            /*rows_ascend=*/false, &visited);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{1, 1, 3, 0, 1, 1, 1, 0}));
  EXPECT_EQ(counted->datoms_scanned, ctx->datoms_scanned);
}

// A join of cardinality one extends each row by its one match where the row lies: when every row
// has a match, and when some have none (those are dropped), the rows come out in input order,
// each extended once, and the pattern says so.
TEST(EvalPattern, JoinWithOneMatchEachKeepsTheRowsInOrder) {
  // The entities of each case must be listed in ascending order, because the call below passes
  // rows_ascend as true.
  struct Case {
    const char* name;
    std::vector<core::EntityId> entities;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"every row matched",
       {100, 101, 102},
       {"{?v: Long(30), ?x: " + ref(100) + "}", "{?v: Long(40), ?x: " + ref(101) + "}",
        "{?v: Long(30), ?x: " + ref(102) + "}"}},
      {"last row unmatched",
       {100, 101, 999},
       {"{?v: Long(30), ?x: " + ref(100) + "}", "{?v: Long(40), ?x: " + ref(101) + "}"}},
      {"first row unmatched",
       {99, 101, 102},
       {"{?v: Long(40), ?x: " + ref(101) + "}", "{?v: Long(30), ?x: " + ref(102) + "}"}},
  };
  ClauseList cs = {clause(vec({sym("?x"), kw("person/age"), sym("?v")}))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_ctx(people_sources(), cs);
    RowList rows;
    for (core::EntityId e : c.entities) rows.push_back(row(*ctx, {{"?x", Value::of_ref(e)}}));
    PatternOrder made;
    auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), std::move(rows), nullptr,
                            &made, /*rows_ascend=*/true);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(show(*ctx, *out), c.rows);
    // one_each is expected even where a row was dropped: it says that no input row gave more than
    // one output row, not that each of them gave one.
    EXPECT_TRUE(made.one_each);
    // An entity without an age, such as 99 or 999, costs no datom, so the count equals the number
    // of rows that come out.
    EXPECT_EQ(ctx->datoms_scanned, c.rows.size());
  }
}

// What a pattern tells of its rows' entity order: rows scanned in input order, every one binding
// the entity to an id, give rows that ascend by it (one row per input row, or several); rows that
// needed reordering or bind no entity tell nothing. Told so of its input, a pattern gives the
// same rows, spending the same fuel.
TEST(EvalPattern, TellsWhenItsRowsAscendByEntity) {
  struct Case {
    const char* name;
    Edn pattern;
    std::vector<std::vector<std::pair<std::string_view, Value>>> rows;
    // Whether the pattern is expected to name ?x as the variable its output rows ascend by.
    bool by_entity;
  };
  const Edn age = vec({sym("?x"), kw("person/age"), sym("?v")});
  const Edn any = vec({sym("?x"), sym("?a"), sym("?v")});
  // A Long and a Ref count as the same kind of id here, so Long 100 before Ref 101 ascends. A text
  // or a negative Long is no entity id, and one such row at the end is enough to withdraw the
  // promise for the whole result.
  const std::vector<Case> cases = {
      {"ascending refs, one match each", age,
       {{{"?x", Value::of_ref(100)}}, {{"?x", Value::of_ref(101)}}, {{"?x", Value::of_ref(102)}}},
       true},
      {"ascending refs, several matches each", any,
       {{{"?x", Value::of_ref(100)}}, {{"?x", Value::of_ref(101)}}},
       true},
      {"a Long id then a Ref", age,
       {{{"?x", Value::of_long(100)}}, {{"?x", Value::of_ref(101)}}},
       true},
      {"repeated ids", age,
       {{{"?x", Value::of_ref(100)}}, {{"?x", Value::of_ref(100)}}},
       true},
      {"descending refs", age,
       {{{"?x", Value::of_ref(102)}}, {{"?x", Value::of_ref(100)}}},
       false},
      {"the last row binds a text", age,
       {{{"?x", Value::of_ref(100)}}, {{"?x", Value::of_str("ann")}}},
       false},
      {"a negative Long last", age,
       {{{"?x", Value::of_ref(100)}}, {{"?x", Value::of_long(-1)}}},
       false},
      {"the entity is free", age, {{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.pattern)};
    const auto& pattern = std::get<Clause::Pattern>(cs[0].v);
    auto ctx = make_ctx(people_sources(), cs);
    // The rows start out binding nothing; the case of the free entity keeps its single row that
    // way.
    RowList rows(c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const auto& [name, value] : c.rows[i]) rows[i].bind(*ctx->vars.find(name), value);
    }
    PatternOrder made;
    auto out = eval_pattern(*ctx, pattern, rows, nullptr, &made);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The order check below loops over the output, so it needs at least one row to mean anything.
    ASSERT_FALSE(out->empty());
    const VarId x = *ctx->vars.find("?x");
    EXPECT_EQ(made.by_entity.has_value(), c.by_entity);
    // Without a promised order there is nothing to verify and no variable to pass on to the second
    // run.
    if (!made.by_entity) continue;
    EXPECT_EQ(*made.by_entity, x);
    std::uint64_t last = 0;
    for (const Row& r : *out) {
      const Value* e = r.get(x);
      ASSERT_NE(e, nullptr);
      // Ids are compared as unsigned numbers whichever variant holds them. The cast suits
      // non-negative Longs only, and the case with -1 expects no by_entity, so it stops at the
      // check above.
      const std::uint64_t id =
          e->is(core::ValueType::Ref) ? e->as_ref() : static_cast<std::uint64_t>(e->as_long());
      // Equal neighbours are allowed, since an input id may repeat and one input row may give
      // several matches.
      EXPECT_LE(last, id);
      last = id;
    }

    auto told = make_ctx(people_sources(), cs);
    PatternOrder made_told;
    // The same rows go in again, now with ?x named as the variable they ascend by. The hint may
    // change how the scan proceeds but not the rows, their order, the datoms counted or the order
    // reported.
    auto again = eval_pattern(*told, pattern, rows, nullptr, &made_told, false, nullptr, x);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(show(*told, *again), show(*ctx, *out));
    EXPECT_EQ(told->datoms_scanned, ctx->datoms_scanned);
    EXPECT_EQ(made_told.by_entity, made.by_entity);
  }
}

// Joins over many leaves of the index: an attribute that some entities lack, one with several
// values per entity, and rows whose entities lie close together, far apart, beyond the last one
// or repeat. A join steps through the index from one row's entity to the next, guessing ahead
// by their distance; every row must still get exactly the datoms of its own entity.
TEST(EvalPattern, JoinsFindEveryEntitysDatomsAcrossLeaves) {
  using core::ValueType;
  core::Schema schema;
  schema.insert(attribute(20, ValueType::Long));
  core::Attribute many = attribute(21, ValueType::Long);
  // Many values for each entity mean that a join on this attribute has to collect a run of datoms
  // and stop exactly where the next entity begins.
  many.cardinality = core::Cardinality::Many;
  schema.insert(many);
  schema.insert(attribute(22, ValueType::Long));
  core::Idents idents;
  idents.insert(core::Keyword::parse("t/one"), 20);
  idents.insert(core::Keyword::parse("t/many"), 21);
  idents.insert(core::Keyword::parse("t/other"), 22);

  // The fixed seed makes the data and the joined entities the same on every run, so a failure can
  // be repeated.
  std::mt19937_64 rng(7);
  std::vector<core::Datom> datoms;
  // The model the results are checked against: the values stored for each pair of entity and
  // attribute. A pair that was never added has no entry.
  std::map<std::pair<core::EntityId, core::EntityId>, std::vector<std::int64_t>> by_entity;
  core::EntityId e = 1000;
  for (int i = 0; i < 3000; ++i) {
    // The step is 1 or 2 for the first 90 of each 100 rounds and 1 to 60 for the other 10. It is
    // at least 1, so no entity id is used twice.
    e += 1 + rng() % (i % 100 < 90 ? 2 : 60);  // mostly dense, with wide gaps now and then
    // Writes the datom and the model entry together, so the two cannot drift apart; it uses the
    // value e has at the time of the call.
    auto add = [&](core::EntityId a, std::int64_t v) {
      datoms.push_back(core::Datom{e, a, Value::of_long(v), kTx1, true});
      by_entity[{e, a}].push_back(v);
    };
    // Roughly three entities in ten get no datom of attribute 20, which gives the join on it
    // entities to miss.
    if (rng() % 10 < 7) add(20, static_cast<std::int64_t>(rng() % 1000));
    // Gives 0 to 4 distinct values: n = 3 adds 0, 10 and 20, and n = 0 adds none. n is drawn once,
    // before the loop, so the bound stays put.
    for (std::int64_t k = 0, n = static_cast<std::int64_t>(rng() % 5); k < n; ++k) add(21, 10 * k);
    // Every entity has this datom, so an entity lacking the joined attribute still exists in the
    // database.
    add(22, 1);
  }
  // The greatest entity id stored; the joined ids below are drawn from a range that ends a little
  // past it.
  const core::EntityId last = e;
  auto database = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), core::KeywordInterner(), std::move(datoms)));

  for (const char* attr : {"t/one", "t/many"}) {
    SCOPED_TRACE(attr);
    // These numbers must agree with the idents registered above, because the model is keyed by id
    // while the clause names the attribute by keyword.
    const core::EntityId a = std::string_view(attr) == "t/one" ? 20 : 21;
    ClauseList cs = {clause(vec({sym("?x"), kw(attr), sym("?v")}))};
    auto ctx = make_ctx(Sources{{"$", database}}, cs);
    const VarId x = *ctx->vars.find("?x");
    const VarId v = *ctx->vars.find("?v");
    RowList rows;
    std::vector<std::string> want;
    std::uint64_t scanned = 0;
    // The first 1500 ids are 1000 plus i * (1 + i % 7), wrapped at last - 990: i = 6 gives 1042
    // and i = 7 gives 1007, so steps vary and also go back. The remaining 500 lie from 990 to last
    // + 9, which reaches below the first entity and beyond the last one.
    for (int i = 0; i < 2000; ++i) {
      // Entities ascending with steps of every size (the usual join), then some at random.
      const core::EntityId entity =
          i < 1500 ? 1000 + static_cast<core::EntityId>(i) * (1 + i % 7) % (last - 990)
                   : 990 + rng() % (last - 980);
      Row r;
      r.bind(x, Value::of_ref(entity));
      rows.push_back(r);
      auto it = by_entity.find({entity, a});
      // An entity without this attribute adds neither a wanted row nor a datom to the count.
      if (it == by_entity.end()) continue;
      std::vector<std::int64_t> values = it->second;
      std::sort(values.begin(), values.end());
      for (std::int64_t value : values) {
        Row out = r;
        out.bind(v, Value::of_long(value));
        want.push_back(debug(out, ctx->vars));
        ++scanned;
      }
    }
    auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), rows);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    std::vector<std::string> got = show(*ctx, *out);
    // The input is out of entity order, so both sides are sorted and compared as multisets; an
    // entity joined twice must still appear twice.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Looking for the next entity must not count as visiting: only the datoms that match a row's
    // own entity and attribute are charged, once for each row that asks for them.
    EXPECT_EQ(ctx->datoms_scanned, scanned);
  }
}

// Texts and bytes of every length, with bytes the key encoding escapes: short ones are read
// from the key, long ones from the datom, and either way a scan and a join bind the stored value.
TEST(EvalPattern, TextsAndBytesOfEveryLengthAreBoundAsStored) {
  using core::ValueType;
  core::Schema schema;
  schema.insert(attribute(30, ValueType::Str));
  schema.insert(attribute(31, ValueType::Bytes));
  core::Idents idents;
  idents.insert(core::Keyword::parse("t/text"), 30);
  idents.insert(core::Keyword::parse("t/bytes"), 31);
  std::vector<core::Datom> datoms;
  std::map<core::EntityId, std::string> stored;
  // Starts at the empty text and goes up by one byte at a time, so that whatever length divides
  // reading from the key and reading from the datom, both sides of it are met if it lies below 70.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string bytes;
    // The literal is indexed in place, so its zero byte does not cut it short. The seven bytes
    // repeat: a value of length 8 holds all seven and then the first one again.
    for (std::size_t i = 0; i < n; ++i) bytes += "a\0\x01\xff\xc3\xa9z"[i % 7];
    // The entity id carries the length, so a failure printed with entity 117 points to the value
    // of 17 bytes.
    const core::EntityId e = 100 + n;
    stored[e] = bytes;
    datoms.push_back(core::Datom{e, 30, Value::of_str(bytes), kTx1, true});
    datoms.push_back(core::Datom{e, 31, Value::of_bytes(bytes), kTx1, true});
  }
  auto database = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), core::KeywordInterner(), std::move(datoms)));

  for (const char* attr : {"t/text", "t/bytes"}) {
    SCOPED_TRACE(attr);
    const bool text = std::string_view(attr) == "t/text";
    ClauseList cs = {clause(vec({sym("?x"), kw(attr), sym("?v")}))};
    auto ctx = make_ctx(Sources{{"$", database}}, cs);
    const VarId x = *ctx->vars.find("?x");
    const VarId v = *ctx->vars.find("?v");
    // One row for each stored entity, so the join must give exactly as many rows as the scan.
    RowList joined;
    for (const auto& [e, bytes] : stored) {
      Row r;
      r.bind(x, Value::of_ref(e));
      joined.push_back(std::move(r));
    }
    // The row that binds nothing makes a lone scan of the attribute, the joined rows look up each
    // entity. The loop copies each list because the elements of an initializer list are const and
    // could not be moved from.
    for (RowList seed : {RowList{Row()}, joined}) {
      auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), std::move(seed));
      ASSERT_TRUE(out.has_value()) << out.error().message();
      ASSERT_EQ(out->size(), stored.size());
      for (const Row& r : *out) {
        // ?x is a Ref in both runs: the join was seeded with Refs, and the scan binds the entity
        // as one.
        const core::EntityId e = r.get(x)->as_ref();
        const Value& got = *r.get(v);
        EXPECT_EQ(got, text ? Value::of_str(stored[e]) : Value::of_bytes(stored[e])) << e;
      }
    }
  }
}

// Fixed-width values are read from the keys, Longs and Refs by a shortcut of their own: each is
// bound as stored, at the ends of its range too, by a lone scan and by a join.
TEST(EvalPattern, FixedWidthValuesAreBoundAsStored) {
  using core::ValueType;
  // The ends of the range are where a sign or byte order slip in reading a key would show.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Neighbouring values and both signs are included on purpose. 2^53 + 1 is there because a double
  // cannot hold it exactly, so a Long that passed through one would come back changed.
  const std::vector<std::pair<const char*, std::vector<Value>>> cases = {
      {"t/long", {Value::of_long(kMin), Value::of_long(kMin + 1), Value::of_long(-256),
                  Value::of_long(-1), Value::of_long(0), Value::of_long(1),
                  Value::of_long(255), Value::of_long((std::int64_t{1} << 53) + 1),
                  Value::of_long(kMax)}},
      {"t/ref", {Value::of_ref(0), Value::of_ref(1), Value::of_ref(256),
                 Value::of_ref(std::uint64_t{1} << 63), Value::of_ref(~std::uint64_t{0})}},
      {"t/double", {Value::of_double(-1.5), Value::of_double(0.0), Value::of_double(2.25)}},
      {"t/instant", {Value::of_instant(-1), Value::of_instant(0), Value::of_instant(kMax)}},
  };
  // Runs parallel to cases: entry a gives the id and type of the attribute named in cases[a], so
  // both lists must keep the same order and length.
  const std::vector<std::pair<core::EntityId, ValueType>> attrs = {
      {40, ValueType::Long}, {41, ValueType::Ref}, {42, ValueType::Double},
      {43, ValueType::Instant}};
  core::Schema schema;
  core::Idents idents;
  std::vector<core::Datom> datoms;
  // Keyed by attribute name as well as entity, since the entities 100, 101 and so on are used
  // again for every attribute.
  std::map<std::pair<std::string, core::EntityId>, Value> stored;
  for (std::size_t a = 0; a < cases.size(); ++a) {
    schema.insert(attribute(attrs[a].first, attrs[a].second));
    idents.insert(core::Keyword::parse(cases[a].first), attrs[a].first);
    for (std::size_t i = 0; i < cases[a].second.size(); ++i) {
      const core::EntityId e = 100 + i;
      stored.emplace(std::pair{std::string(cases[a].first), e}, cases[a].second[i]);
      datoms.push_back(core::Datom{e, attrs[a].first, cases[a].second[i], kTx1, true});
    }
  }
  auto database = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), core::KeywordInterner(), std::move(datoms)));

  for (const auto& [attr, values] : cases) {
    SCOPED_TRACE(attr);
    ClauseList cs = {clause(vec({sym("?x"), kw(attr), sym("?v")}))};
    auto ctx = make_ctx(Sources{{"$", database}}, cs);
    const VarId x = *ctx->vars.find("?x");
    const VarId v = *ctx->vars.find("?v");
    // Entity 100 + i holds value i of this attribute, the same numbering as when the datoms were
    // made.
    RowList joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      Row r;
      r.bind(x, Value::of_ref(100 + i));
      joined.push_back(std::move(r));
    }
    for (RowList seed : {RowList{Row()}, joined}) {
      auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), std::move(seed));
      ASSERT_TRUE(out.has_value()) << out.error().message();
      ASSERT_EQ(out->size(), values.size());
      for (const Row& r : *out) {
        const core::EntityId e = r.get(x)->as_ref();
        const Value& got = *r.get(v);
        const Value& want = stored.at({std::string(attr), e});
        // The type is compared apart from the value, so that a Ref 1 bound as a Long 1 is reported
        // as a wrong type.
        EXPECT_EQ(got.type(), want.type()) << e;
        EXPECT_EQ(got, want) << e;
      }
    }
  }
}

// The same joins with a constant value, coerced to the attribute's type as a lone scan does.
TEST(EvalPattern, JoinRowsOnAConstantValue) {
  struct Case {
    const char* name;
    Edn pattern;
    std::vector<std::string> rows;
    std::uint64_t scanned;
  };
  // The constant becomes part of the prefix. For age 30 the entities 100 and 102 cost one datom
  // each and 101, aged 40, costs none, hence 2. For the friend the Long 101 has to become a Ref
  // first, and only entity 100 has that friend, hence 1.
  const std::vector<Case> cases = {
      {"a Long value", vec({sym("?x"), kw("person/age"), lng(30)}),
       {"{?x: " + ref(100) + "}", "{?x: " + ref(102) + "}"}, 2},
      {"a Long for a Ref attribute", vec({sym("?x"), kw("person/friend"), lng(101)}),
       {"{?x: " + ref(100) + "}"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.pattern)};
    auto ctx = make_ctx(people_sources(), cs);
    // The rows descend by entity, so the join cannot lean on its input being in order.
    RowList rows = {row(*ctx, {{"?x", Value::of_ref(102)}}), row(*ctx, {{"?x", Value::of_ref(101)}}),
                    row(*ctx, {{"?x", Value::of_ref(100)}})};
    auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), rows);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    std::vector<std::string> got = show(*ctx, *out);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.rows);
    EXPECT_EQ(ctx->datoms_scanned, c.scanned);
  }
}

// Three distinct free variables filter nothing and leave the prefix empty, so each datom is
// visited and gives one row.
TEST(EvalPattern, FullScanWhenNothingIsKnown) {
  ClauseList cs = clauses({vec({sym("?e"), sym("?a"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), kDatomCount);
  EXPECT_EQ(ctx->datoms_scanned, kDatomCount);
}

// The index and prefix for each combination of known positions, against a table written out by
// hand: entity 5, attribute 6, a Ref or a Str value, each component in its encoded form.
TEST(EvalPattern, ScanIndexAndPrefixFollowTheKnownPositions) {
  using velsar::test::bytes;
  // Ids are written as eight bytes with the most significant first, which makes the byte order of
  // keys the numeric order of ids.
  const std::string E = bytes({0, 0, 0, 0, 0, 0, 0, 5});
  const std::string A = bytes({0, 0, 0, 0, 0, 0, 0, 6});
  const Value ref_v = Value::of_ref(7);
  const Value str_v = Value::of_str("x");
  std::string R, S;  // the encoded values
  // The value bytes come from the library's own encoder, so the table pins which parts make up a
  // prefix and in what order, not how a value is encoded.
  core::encode_into(ref_v, R);
  core::encode_into(str_v, S);
  struct Case {
    const char* name;
    // The flags are passed to choose_scan in this order: entity known, attribute known, value
    // known, value is a Ref, attribute covered by Avet.
    bool e, a, v, is_ref, covered;
    Index index;
    std::string prefix;
  };
  // A known entity leads in every case that has one, and a value joins it only behind a known
  // attribute, since a prefix may not skip a key part. A lone Ref gives Vaet here, while the first
  // table of this file shows eval_pattern visiting the whole Eavt for a lone Ref constant: the
  // chooser judges only by the flags it is given.
  const std::vector<Case> cases = {
      {"e a v", true, true, true, false, false, Index::Eavt, E + A + S},
      {"e a v, covered Ref: the entity still leads", true, true, true, true, true, Index::Eavt,
       E + A + R},
      {"e a", true, true, false, false, false, Index::Eavt, E + A},
      {"e v: the value only filters", true, false, true, false, false, Index::Eavt, E},
      {"e", true, false, false, false, false, Index::Eavt, E},
      {"a", false, true, false, false, false, Index::Aevt, A},
      {"a, covered", false, true, false, false, true, Index::Aevt, A},
      {"a v, covered", false, true, true, false, true, Index::Avet, A + S},
      {"a v, covered Ref", false, true, true, true, true, Index::Avet, A + R},
      {"a v, Ref not covered", false, true, true, true, false, Index::Vaet, R + A},
      {"a v, neither", false, true, true, false, false, Index::Aevt, A},
      {"v, Ref", false, false, true, true, false, Index::Vaet, R},
      {"v, not Ref", false, false, true, false, false, Index::Eavt, ""},
      {"nothing", false, false, false, false, false, Index::Eavt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanChoice s = choose_scan(c.e, c.a, c.v, c.is_ref, c.covered);
    EXPECT_EQ(s.index, c.index);
    std::string got;
    // Entity, attribute and value are passed even where the case calls them unknown; the choice
    // alone decides what is appended. For "e v" only the eight bytes of the entity may appear,
    // although 6 and the value are passed too.
    append_scan_prefix(s, 5, 6, c.is_ref ? ref_v : str_v, got);
    // Compared as hex because the prefixes are full of zero bytes and would be unreadable in a
    // failure message.
    EXPECT_EQ(velsar::test::hex(got), velsar::test::hex(c.prefix));
  }
}

// The attribute has three datoms. Fuel 3 is just enough and may end at 0 without an error; fuel 2
// fails on the third datom, which is then not counted as scanned.
TEST(EvalPattern, FuelCoversExactlyTheDatomsVisited) {
  ClauseList cs = clauses({vec({sym("?e"), kw("person/age"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  ctx->fuel = 3;
  auto ok = run(*ctx, cs);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ(ctx->fuel, 0u);
  EXPECT_EQ(ctx->datoms_scanned, 3u);

  auto short_ctx = make_ctx(people_sources(), cs);
  short_ctx->fuel = 2;
  auto out = run(*short_ctx, cs);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::fuel_exhausted());
  EXPECT_EQ(short_ctx->datoms_scanned, 2u);
}

// The entity and the attribute share one variable, so a datom matches only if both ids are equal:
// entity 11 with attribute 11 does, entity 12 with attribute 11 does not. The attributes are
// numbered like the entities to make this possible.
TEST(EvalPattern, RepeatedVariableMustMatchItself) {
  core::Schema schema;
  schema.insert(attribute(11, core::ValueType::Long));
  schema.insert(attribute(12, core::ValueType::Long));
  std::vector<core::Datom> datoms = {{11, 11, Value::of_long(1), kTx1, true},
                                     {12, 11, Value::of_long(2), kTx1, true}};
  auto database = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), {}, {}, std::move(datoms)));
  ClauseList cs = clauses({vec({sym("?x"), sym("?x"), sym("?v")})});
  auto ctx = make_ctx(Sources{{"$", database}}, cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?v: Long(1), ?x: " + ref(11) + "}"});
}

// A negative Long cannot be an entity id and so cannot go into a key prefix. The scan falls back
// to the attribute, visits its 3 datoms and rejects each one on the entity.
TEST(EvalPattern, NegativeLongInEntityScansButMatchesNothing) {
  ClauseList cs = clauses({vec({sym("?x"), kw("person/age"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs, {row(*ctx, {{"?x", Value::of_long(-7)}})});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(ctx->datoms_scanned, 3u);
}

// An unknown keyword as the attribute is an error, but as the entity it only means that no such
// entity exists: the result is empty and no datom is visited.
TEST(EvalPattern, UnknownIdentInAttributeFailsButInEntityMatchesNothing) {
  ClauseList bad = clauses({vec({sym("?e"), kw("no/such"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), bad);
  auto out = run(*ctx, bad);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::unknown_ident(core::Keyword::parse("no/such")));

  ClauseList quiet = clauses({vec({kw("no/such"), sym("?a"), sym("?v")})});
  auto ctx2 = make_ctx(people_sources(), quiet);
  auto out2 = run(*ctx2, quiet);
  ASSERT_TRUE(out2.has_value());
  EXPECT_TRUE(out2->empty());
  EXPECT_EQ(ctx2->datoms_scanned, 0u);
}

// The first clause finds the score of 101 only because the Long 2 is brought to the attribute's
// type. The last clause has the same 2 with a free attribute, so nothing tells it which type to
// take and it finds nothing.
TEST(EvalPattern, LongConstantIsCoercedOnlyWhenAttributeIsKnown) {
  ClauseList typed = clauses({vec({sym("?e"), kw("person/score"), lng(2)})});
  auto ctx = make_ctx(people_sources(), typed);
  auto out = run(*ctx, typed);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?e: " + ref(101) + "}"});

  // With the attribute open the constant stays a Long: it matches Long values and Refs.
  ClauseList open = clauses({vec({sym("?e"), sym("?a"), lng(201)})});
  auto ctx2 = make_ctx(people_sources(), open);
  auto out2 = run(*ctx2, open);
  ASSERT_TRUE(out2.has_value());
  EXPECT_EQ(show(*ctx2, *out2), std::vector<std::string>{"{?a: " + ref(12) + ", ?e: " + ref(200) + "}"});
  ClauseList dbl = clauses({vec({sym("?e"), sym("?a"), lng(2)})});
  auto ctx3 = make_ctx(people_sources(), dbl);
  auto out3 = run(*ctx3, dbl);
  ASSERT_TRUE(out3.has_value());
  EXPECT_TRUE(out3->empty());
}

// The database holds no retracted datoms for the first clause to find. In the second one the
// constant 1 is not a Bool and can match no datom, so the pattern gives up before it scans, as the
// count of 0 shows.
TEST(EvalPattern, AddedPositionFilters) {
  ClauseList retracted = clauses({vec({sym("?e"), sym("?a"), sym("?v"), sym("?tx"), Edn::bool_(false)})});
  auto ctx = make_ctx(people_sources(), retracted);
  auto out = run(*ctx, retracted);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());

  ClauseList odd = clauses({vec({sym("?e"), sym("?a"), sym("?v"), sym("?tx"), lng(1)})});
  auto ctx2 = make_ctx(people_sources(), odd);
  auto out2 = run(*ctx2, odd);
  ASSERT_TRUE(out2.has_value());
  EXPECT_TRUE(out2->empty());
  EXPECT_EQ(ctx2->datoms_scanned, 0u);
}

// The source has to be looked up before the rows are considered; otherwise an empty row list would
// return an empty success and hide the unknown name.
TEST(EvalPattern, UnknownSourceFailsEvenWithoutRows) {
  ClauseList cs = clauses({vec({sym("$other"), sym("?e"), sym("?a"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = eval_pattern(*ctx, std::get<Clause::Pattern>(cs[0].v), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::unknown_source("$other"));
}

// The lookup ref resolves to entity 101, whose age is 40. An unknown attribute inside a lookup ref
// is an error, unlike an unknown keyword standing alone as the entity, which just matches nothing.
TEST(EvalPattern, LookupRefAndIdentResolveEntities) {
  ClauseList cs = clauses({vec({vec({kw("person/name"), str("bob")}), kw("person/age"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?v: Long(40)}"});

  ClauseList bad = clauses({vec({vec({kw("no/attr"), str("bob")}), kw("person/age"), sym("?v")})});
  auto ctx2 = make_ctx(people_sources(), bad);
  auto out2 = run(*ctx2, bad);
  ASSERT_FALSE(out2.has_value());
  EXPECT_EQ(out2.error(), QueryError::unknown_ident(core::Keyword::parse("no/attr")));
}

// In the value place a keyword is compared as a keyword and is not resolved to the entity it might
// name, as it would be in the entity or attribute place.
TEST(EvalPattern, KeywordConstantInValueIsAKeywordValue) {
  ClauseList cs = clauses({vec({sym("?e"), kw("person/tag"), kw("t/x")})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?e: " + ref(100) + "}"});
}

}  // namespace
}  // namespace velsar::query::support
