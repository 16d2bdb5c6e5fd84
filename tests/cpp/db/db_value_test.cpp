/*
 * Checks a database value made in three ways: empty from a schema, from snapshot datoms, and by
 * applying a transaction to an earlier value. What comes out is read back through the log
 * (recorded), the maps between transactions and instants (instants) and the sorted index maps
 * (indexes). The index maps are built on first request, so tests that ask whether a derived value
 * keeps its source's caches call indexes() on the source first. Several tests also look at the
 * source again after deriving from it, since it must still show what it showed before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/idents.hpp"
#include "db/db.hpp"
#include "tests/cpp/db/db_test_support.hpp"

namespace velsar::db {
namespace {

using core::Datom;
using core::Index;
using core::Keyword;
using core::Value;
using core::ValueType;
using support::add;
using velsar::test::attribute;
using support::retract;

// A transaction's entity id is 2^42 plus its t, so t 7 gives 4398046511111.
constexpr core::EntityId kTx7 = (std::uint64_t{1} << 42) + 7;

// A schema that already holds attribute 50 must not override the built-in definition, while its
// other attributes stay.
TEST(DbNew, InsertsTheBuiltInAttributeAndStartsEmpty) {
  core::Schema schema;
  schema.insert(attribute(50, ValueType::Str));  // replaced by the built-in one
  schema.insert(attribute(10, ValueType::Long));
  Db db(schema);
  EXPECT_EQ(db.basis_t(), 0u);
  EXPECT_EQ(db.view(), DbView::current());
  EXPECT_EQ(db.schema().get(50), tx_instant_attribute());
  EXPECT_EQ(core::debug(tx_instant_attribute()),
            "Attribute { id: EntityId(50), value_type: Instant, cardinality: One, unique: None, "
            "is_component: false, indexed: true, no_history: false }");
  EXPECT_TRUE(db.schema().get(10).has_value());
  // The constructor adds the attribute but not its name; with_naming, with_schema and
  // from_current_snapshot are the calls seen here to register the ident.
  EXPECT_EQ(db.idents().entid(tx_instant_ident()), std::nullopt);
  EXPECT_EQ(db.interner().next(), 0u);
  EXPECT_TRUE(db.recorded().empty());
  EXPECT_FALSE(db.indexes_built());
  EXPECT_FALSE(db.stats_built());
}

// Names play no part in the index maps, so a value with new naming can go on using the caches of
// its source.
TEST(DbWithNaming, RegistersTxInstantAndKeepsTheCaches) {
  Db db = Db().with_transaction_at(1, 1000, {add(1, 10, Value::of_long(5), 1)});
  // Built before the derivation, because shared caches that are still empty would make
  // indexes_built() false on the named value too.
  db.indexes();
  core::Idents idents;
  // The idents passed in hold only person/name, so finding the built-in ident in the result shows
  // that with_naming added it.
  idents.insert(Keyword::parse("person/name"), 10);
  core::KeywordInterner interner;
  interner.intern(Keyword::parse("a/b"));
  Db named = db.with_naming(idents, interner);
  EXPECT_EQ(named.idents().entid(tx_instant_ident()), std::optional<core::EntityId>(50));
  EXPECT_EQ(named.idents().entid(Keyword::parse("person/name")), std::optional<core::EntityId>(10));
  EXPECT_EQ(named.interner().next(), 1u);
  EXPECT_TRUE(named.shares_caches_with(db));
  EXPECT_TRUE(named.indexes_built());
  // The source is untouched.
  EXPECT_EQ(db.idents().entid(tx_instant_ident()), std::nullopt);
  EXPECT_EQ(db.interner().next(), 0u);
}

TEST(DbWithSchema, DropsTheCachesOnlyWhenTheSchemaChanges) {
  core::Schema schema;
  schema.insert(attribute(10, ValueType::Long));
  Db db = Db(schema).with_transaction_at(1, 1000, {add(1, 10, Value::of_long(5), 1)});
  db.indexes();
  auto interner = std::make_shared<const core::KeywordInterner>();
  // The schema passed here lacks attribute 50, which the value's own schema has gained. That
  // difference must not count as a change, or the caches would be dropped for nothing.
  Db same = db.with_schema(schema, core::Idents(), interner);
  EXPECT_TRUE(same.shares_caches_with(db));

  // Attribute 10 becomes indexed: its Avet entries must appear, so the indexes are rebuilt.
  core::Schema indexed;
  indexed.insert(attribute(10, ValueType::Long, {.indexed = true}));
  Db changed = db.with_schema(indexed, core::Idents(), interner);
  EXPECT_FALSE(changed.shares_caches_with(db));
  EXPECT_FALSE(changed.indexes_built());
  EXPECT_EQ(changed.idents().entid(tx_instant_ident()), std::optional<core::EntityId>(50));
  // With entity and value left empty the prefix covers the whole of attribute 10 in Avet, so the
  // scan finds its one fact.
  auto avet = support::collect(changed.datoms_prefix(Index::Avet, key_prefix(Index::Avet, {}, 10, {})));
  ASSERT_EQ(avet.size(), 1u);
  EXPECT_EQ(avet[0].e, 1u);
  EXPECT_EQ(changed.lookup(10, Value::of_long(5)), std::optional<core::EntityId>(1));
  // The source keeps the schema in which attribute 10 is not indexed, so its own Avet still has no
  // entry for it.
  EXPECT_TRUE(support::collect(db.datoms_prefix(Index::Avet, key_prefix(Index::Avet, {}, 10, {}))).empty());
}

// Snapshot datoms and what each records in the instant maps.
TEST(DbFromCurrentSnapshot, RecordsOnlyTxInstantDatoms) {
  struct Case {
    const char* name;
    Datom datom;
    // Whether the datom must reach the instant maps; it is expected in the log in either case.
    bool records;
  };
  // The first row meets the conditions and each later row breaks one: the entity is the
  // transaction itself, its id lies in the transaction range that starts at 2^42 and ends before
  // 2^43, the datom is an assertion, its value is an Instant and its attribute is 50.
  const std::vector<Case> cases = {
      {"entity equals its transaction", Datom{kTx7, 50, Value::of_instant(1000), kTx7, true}, true},
      {"entity differs from transaction", Datom{kTx7 + 1, 50, Value::of_instant(1000), kTx7, true}, false},
      {"transaction below 2^42", Datom{7, 50, Value::of_instant(1000), 7, true}, false},
      {"transaction at 2^43", Datom{std::uint64_t{1} << 43, 50, Value::of_instant(1000), std::uint64_t{1} << 43, true}, false},
      {"retracted", Datom{kTx7, 50, Value::of_instant(1000), kTx7, false}, false},
      {"not an Instant value", Datom{kTx7, 50, Value::of_long(1000), kTx7, true}, false},
      {"another attribute", Datom{kTx7, 51, Value::of_instant(1000), kTx7, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = Db::from_current_snapshot(7, core::Schema(), core::Idents(), core::KeywordInterner(), {c.datom});
    EXPECT_EQ(db.recorded().size(), 1u);
    EXPECT_EQ(*db.recorded()[0], c.datom);
    EXPECT_EQ(db.basis_t(), 7u);
    EXPECT_EQ(db.idents().entid(tx_instant_ident()), std::optional<core::EntityId>(50));
    if (c.records) {
      EXPECT_EQ(db.instants().instant_of(7), std::optional<std::int64_t>(1000));
      EXPECT_EQ(db.instants().t_at_or_before(1000), 7u);
    } else {
      EXPECT_TRUE(db.instants().by_t().empty());
      EXPECT_TRUE(db.instants().by_instant().empty());
    }
  }
}

// Entity and transaction are the same id, the shape that a snapshot needs for its instant to be
// recorded.
Datom tx_instant(std::uint64_t t, std::int64_t ms) {
  core::EntityId txe = core::tx_entity_id(t);
  return Datom{txe, 50, Value::of_instant(ms), txe, true};
}

// The two maps settle clashes differently. When transactions 3 and 9 share instant 500, by_instant
// keeps 9 in either order and by_t keeps both. When transaction 4 has instants 10 and then 20,
// by_t keeps the later 20 and by_instant keeps both.
TEST(DbFromCurrentSnapshot, AnInstantKeepsTheLargestTransaction) {
  for (bool reversed : {false, true}) {
    std::vector<Datom> datoms = {tx_instant(3, 500), tx_instant(9, 500)};
    if (reversed) std::swap(datoms[0], datoms[1]);
    Db db = Db::from_current_snapshot(9, core::Schema(), core::Idents(), core::KeywordInterner(), datoms);
    EXPECT_EQ(db.instants().t_at_or_before(500), 9u) << "reversed=" << reversed;
    EXPECT_EQ(db.instants().instant_of(3), std::optional<std::int64_t>(500));
  }
  Db db = Db::from_current_snapshot(4, core::Schema(), core::Idents(), core::KeywordInterner(),
                                    {tx_instant(4, 10), tx_instant(4, 20)});
  EXPECT_EQ(db.instants().instant_of(4), std::optional<std::int64_t>(20));
  EXPECT_EQ(*db.instants().by_instant().get(std::int64_t{10}), 4u);
  EXPECT_EQ(*db.instants().by_instant().get(std::int64_t{20}), 4u);
  EXPECT_EQ(debug(db.instants()), "TxInstants { by_t: {4: 20}, by_instant: {10: 4, 20: 4} }");
}

// Runs of prepared datoms, however the snapshot is cut into them (empty runs included), build
// the value the plain datoms build: the same log, and instants recorded in log order across runs.
TEST(DbFromCurrentSnapshot, RunsBuildTheValueThePlainDatomsBuild) {
  // Forty facts, ten to each of transactions 1 to 4, with instants placed among them so that the
  // cuts below fall around them.
  std::vector<Datom> datoms;
  for (std::uint64_t i = 0; i < 40; ++i) {
    datoms.push_back(Datom{1000 + i, 100, Value::of_str("v" + std::to_string(i)),
                           core::tx_entity_id(1 + i / 10), true});
  }
  datoms.insert(datoms.begin() + 5, tx_instant(4, 10));
  datoms.insert(datoms.begin() + 30, tx_instant(4, 20));  // a later run replaces the instant
  datoms.push_back(tx_instant(2, 7));
  const Db plain =
      Db::from_current_snapshot(9, core::Schema(), core::Idents(), core::KeywordInterner(), datoms);
  ASSERT_EQ(plain.recorded().size(), datoms.size());

  // Each number is the index in datoms at which a new run starts. A cut at 0 leaves the first run
  // empty, a repeated number leaves an empty run in the middle, and a cut at the full size leaves
  // the last one empty.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {6}, {6, 6, 31}, {1, 2, 3, 40}, {datoms.size()}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(::testing::PrintToString(cut));
    std::vector<SnapshotDatoms> runs(cut.size() + 1);
    std::size_t run = 0;
    // Every cut at or before i is passed before the datom is placed. With {6, 6, 31}, index 6
    // moves from run 0 straight to run 2, and run 1 stays empty.
    for (std::size_t i = 0; i < datoms.size(); ++i) {
      while (run < cut.size() && cut[run] <= i) ++run;
      runs[run].push_back(datoms[i]);
    }
    const Db built =
        Db::from_current_snapshot(9, core::Schema(), core::Idents(), core::KeywordInterner(), runs);
    EXPECT_EQ(debug(built), debug(plain));
    // Building takes the datoms out of the runs, so a run has to be filled again before it can
    // serve another build.
    for (const SnapshotDatoms& r : runs) EXPECT_TRUE(r.empty());
  }
}

// Equal short texts and byte strings of one run share one block in the log; long ones, and
// values of different content, keep their own. The values read the same either way.
TEST(DbFromSnapshot, RepeatedShortTextsShareOneBlock) {
  // One byte over the limit, so that equal texts must still get separate blocks.
  const std::string long_text(SnapshotDatoms::kMaxSharedTextBytes + 1, 'x');
  const std::vector<Datom> datoms = {
      add(1, 10, Value::of_str("Ivan"), 1),      add(2, 10, Value::of_str("Ivan"), 1),
      add(3, 10, Value::of_str("Petr"), 1),      add(4, 10, Value::of_bytes("Ivan"), 1),
      add(5, 10, Value::of_str(long_text), 1),   add(6, 10, Value::of_str(long_text), 1),
      add(7, 10, Value::of_str(""), 1),          add(8, 10, Value::of_str(""), 1),
  };
  SnapshotDatoms run;
  for (const Datom& d : datoms) run.push_back(d);
  const Db db = Db::from_current_snapshot(1, core::Schema(), core::Idents(),
                                          core::KeywordInterner(), std::span(&run, 1));
  std::vector<Datom> log;
  for (const DatomPtr& d : db.recorded()) log.push_back(*d);
  // Contents are compared before blocks, so sharing cannot hide a changed value, and a log of the
  // wrong length stops the test before it is indexed.
  ASSERT_EQ(log, datoms);
  // Compares the identity of the storage, not the bytes; both datoms must hold a text or byte
  // string.
  auto same = [&](std::size_t i, std::size_t j) {
    return db.recorded()[i]->v.shared().same_block(db.recorded()[j]->v.shared());
  };
  EXPECT_TRUE(same(0, 1));
  EXPECT_FALSE(same(0, 2));
  EXPECT_TRUE(same(0, 3));  // the same bytes; the variant stays the datom's own
  EXPECT_FALSE(same(4, 5));
  EXPECT_TRUE(same(6, 7));
}

// The instant that with_transaction_at chooses, and the datoms it applies.
TEST(DbWithTransactionAt, ChoosesTheInstant) {
  const std::uint64_t t = 5;
  const core::EntityId txe = core::tx_entity_id(t);
  const Datom fact = add(1, 10, Value::of_long(1), t);
  const Datom given = Datom{txe, 50, Value::of_instant(5), txe, true};
  const Datom retract_given = Datom{txe, 50, Value::of_instant(5), txe, false};
  const Datom retract_other = Datom{txe, 50, Value::of_instant(6), txe, false};
  // The datom that the value adds by itself, carrying the instant passed as an argument, when the
  // data leaves no instant standing.
  const Datom appended = Datom{txe, 50, Value::of_instant(777), txe, true};
  // The data's instant counts whatever the datom's tx field says.
  const Datom given_other_tx = Datom{txe, 50, Value::of_instant(5), 12345, true};
  struct Case {
    const char* name;
    std::vector<Datom> data;
    std::int64_t chosen;
    std::vector<Datom> log;
  };
  // The argument 777 is only a fallback. An instant asserted in the data wins and nothing is
  // appended, unless a later retraction of the same value cancels it: retracting 5 brings back
  // 777, retracting 6 leaves 5.
  const std::vector<Case> cases = {
      {"no instant in the data", {fact}, 777, {fact, appended}},
      {"empty data", {}, 777, {appended}},
      {"the data asserts one", {fact, given}, 5, {fact, given}},
      {"asserted then retracted", {given, retract_given}, 777, {given, retract_given, appended}},
      {"a retraction of another instant cancels nothing", {given, retract_other}, 5, {given, retract_other}},
      {"tx field plays no part", {given_other_tx}, 5, {given_other_tx}},
  };
  // Even a transaction without data logs its instant, so the base holds one entry and the log of
  // each case starts at index 1.
  Db base = Db().with_transaction_at(1, 100, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = base.with_transaction_at(t, 777, c.data);
    EXPECT_EQ(db.basis_t(), t);
    EXPECT_EQ(db.instants().instant_of(t), std::optional<std::int64_t>(c.chosen));
    EXPECT_EQ(db.instants().t_at_or_before(c.chosen), t);
    ASSERT_EQ(db.recorded().size(), 1 + c.log.size());
    for (std::size_t i = 0; i < c.log.size(); ++i) EXPECT_EQ(*db.recorded()[i + 1], c.log[i]);
  }
}

// The basis is the t of the transaction applied last, not the largest: 4 after 10 gives 4. Each
// step logs its fact and an instant, so the derived log has four entries and the source keeps two.
TEST(DbWithTransactionAt, BasisFollowsTheTransactionAndTheLogOnlyGrows) {
  Db db = Db().with_transaction_at(10, 1000, {add(1, 10, Value::of_long(1), 10)});
  Db lower = db.with_transaction_at(4, 400, {add(2, 10, Value::of_long(2), 4)});
  EXPECT_EQ(lower.basis_t(), 4u);
  EXPECT_EQ(lower.recorded().size(), 4u);
  EXPECT_EQ(db.recorded().size(), 2u);
}

// Every value derived along a chain of transactions and views keeps exactly what it showed when
// it was made.
TEST(DbPersistence, OlderValuesAreUnchangedByLaterDerivations) {
  core::Schema schema;
  schema.insert(attribute(10, ValueType::Long, {.indexed = true}));
  schema.insert(attribute(11, ValueType::Ref));
  std::vector<Db> values = {Db(schema)};
  // Both lists run parallel to values: position i holds what value i showed when it was made, and
  // value i is the one with basis i.
  std::vector<std::vector<std::pair<std::string, Datom>>> eavt_then;
  std::vector<std::size_t> log_then;
  values[0].indexes();
  eavt_then.push_back(support::entries(values[0].indexes()[Index::Eavt]));
  log_then.push_back(0);
  for (std::uint64_t t = 1; t <= 60; ++t) {
    std::vector<Datom> data;
    // The remainders make facts come back: transaction 36 asserts entity 1 with value 1, just as
    // transaction 1 did, so the maps also meet repeated assertions.
    data.push_back(add(t % 7, 10, Value::of_long(static_cast<std::int64_t>(t % 5)), t));
    data.push_back(add(t % 3, 11, Value::of_ref(t % 4), t));
    // Takes back the number fact of the transaction before, so that entries also leave the maps:
    // transaction 4 retracts entity 3 with value 3.
    if (t % 4 == 0) {
      data.push_back(retract((t - 1) % 7, 10, Value::of_long(static_cast<std::int64_t>((t - 1) % 5)), t));
    }
    Db next = values.back().with_transaction_at(t, static_cast<std::int64_t>(t) * 1000, data);
    // At t 20 this takes value 10 as of 5 and also its history. Neither is its current state, so
    // their maps differ from those value 10 shows.
    if (t % 10 == 0) {
      // Views derived from an older value, and their builds, must not disturb it either.
      Db past = values[t / 2].as_of(t / 4);
      past.indexes();
      values[t / 2].history().indexes();
    }
    values.push_back(next);
    eavt_then.push_back(support::entries(next.indexes()[Index::Eavt]));
    log_then.push_back(next.recorded().size());
  }
  // Runs after the whole chain is built, so a change that a late step made to an early value would
  // show here.
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    EXPECT_EQ(values[i].basis_t(), i);
    EXPECT_EQ(values[i].recorded().size(), log_then[i]);
    EXPECT_EQ(support::entries(values[i].indexes()[Index::Eavt]), eavt_then[i]);
    // Each transaction adds one instant of its own, so value i knows exactly i of them.
    EXPECT_EQ(values[i].instants().by_t().size(), i);
    for (int m = 0; m < 4; ++m) EXPECT_TRUE(values[i].indexes().maps[m].check_invariants());
  }
}

TEST(DbDebug, PrintsFieldsInOrder) {
  Db db = Db().with_transaction_at(1, 1000, {});
  std::string text = debug(db);
  // A search that gives position 0 means the text starts with this part, not merely that it
  // contains it.
  EXPECT_EQ(text.rfind("Db { basis_t: 1, schema: Schema { attrs: {EntityId(50): ", 0), 0u) << text;
  // The first logged datom is the instant of transaction 1, whose entity id is 2^42 + 1. Both
  // caches print as unbuilt because nothing asked for them, and printing must not build them.
  for (const char* part : {", recorded: [Datom { e: EntityId(4398046511105)", ", idents: ",
                           ", interner: KeywordInterner", ", view: Current",
                           ", instants: TxInstants { by_t: {1: 1000}, by_instant: {1000: 1} }",
                           ", indexes: OnceCell(<unbuilt>), stats: OnceCell(<unbuilt>) }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(debug(DbView::as_of(5)), "AsOf(5)");
  EXPECT_EQ(debug(DbView::since(5)), "Since(5)");
  EXPECT_EQ(debug(DbView::history()), "History");
  EXPECT_EQ(debug(DbView::current()), "Current");
}

}  // namespace
}  // namespace velsar::db
