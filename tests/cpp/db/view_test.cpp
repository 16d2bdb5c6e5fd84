/*
 * Tests how views select datoms from a database value, how the four sorted indexes are filled and
 * scanned, and how values share caches that are built on demand. Several tests start from
 * `sample()`, a short history whose expected rows can be derived by hand, and read it through
 * `facts`, which drops the datom each transaction adds for itself. Scans and lookups are checked
 * against keys made by `key_prefix` and the small encoders `be8` and `enc`. The last tests use
 * threads to check that readers share one build and that deriving new values does not disturb
 * them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sortable.hpp"
#include "db/db.hpp"
#include "tests/cpp/db/db_test_support.hpp"

namespace velsar::db {
namespace {

using core::Datom;
using core::Index;
using core::Value;
using core::ValueType;
using support::add;
using velsar::test::attribute;
using support::collect;
using support::retract;

constexpr core::EntityId kName = 10;     // Str, not indexed
constexpr core::EntityId kAge = 11;      // Long, indexed
constexpr core::EntityId kFriend = 12;   // Ref
constexpr core::EntityId kSecret = 13;   // Long, no history
constexpr core::EntityId kEmail = 14;    // Str, unique identity

// Each attribute exercises a different rule: indexed or unique ones enter Avet, a Ref enters Vaet,
// and one without history stays out of the History view. `kName` has no option set, so its lookups
// have to go through Aevt.
core::Schema schema() {
  core::Schema s;
  s.insert(attribute(kName, ValueType::Str));
  s.insert(attribute(kAge, ValueType::Long, {.indexed = true}));
  s.insert(attribute(kFriend, ValueType::Ref));
  s.insert(attribute(kSecret, ValueType::Long, {.no_history = true}));
  s.insert(attribute(kEmail, ValueType::Str, {.unique = core::Unique::Identity}));
  return s;
}

// Ten transactions, instants t * 100. Entity 1: age 30 asserted at 3, retracted at 7, asserted
// again at 8. Entity 2: name "b" asserted at 3 and asserted again at 8 without a retraction.
// Entity 3: age 40 asserted at 2 and never touched again.
Db sample() {
  Db db(schema());
  // Transactions without facts still advance the basis and store an instant. That leaves room for
  // views between changes, such as as of 5, and makes as of 9 differ from the current state.
  for (std::uint64_t t = 1; t <= 10; ++t) {
    std::vector<Datom> data;
    if (t == 2) data.push_back(add(3, kAge, Value::of_long(40), t));
    if (t == 3) {
      data.push_back(add(1, kAge, Value::of_long(30), t));
      data.push_back(add(2, kName, Value::of_str("b"), t));
    }
    if (t == 7) data.push_back(retract(1, kAge, Value::of_long(30), t));
    if (t == 8) {
      data.push_back(add(1, kAge, Value::of_long(30), t));
      data.push_back(add(2, kName, Value::of_str("b"), t));
    }
    // `with_transaction_at` returns a new value and leaves the old one as it was, so the result
    // has to be assigned back.
    db = db.with_transaction_at(t, static_cast<std::int64_t>(t) * 100, data);
  }
  return db;
}

// (e, a, t of tx, added) of every datom of a scan, the transaction-instant datoms left out.
struct Seen {
  core::EntityId e, a;
  std::uint64_t t;
  bool added;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// Lets GoogleTest print readable rows on a mismatch. It must stay in the namespace of `Seen`,
// where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "[" << s.e << " " << s.a << " t" << s.t << (s.added ? " +" : " -") << "]";
}
std::vector<Seen> facts(const Db& db, Index index) {
  std::vector<Seen> out;
  // The empty prefix matches every key, so this walks the whole index in key order. Comparing the
  // result with a list therefore checks the order as well as the content.
  for (const Datom& d : db.datoms_prefix(index, "")) {
    if (d.a == kTxInstantAttr) continue;
    // `t_of` turns the transaction id held in `tx` into its t, so the tables can use small
    // numbers.
    out.push_back({d.e, d.a, core::t_of(d.tx), d.added});
  }
  return out;
}

TEST(Views, SelectTheDatomsOfTheirView) {
  const Db db = sample();
  struct Case {
    const char* name;
    Db value;
    std::string printed;
    std::vector<Seen> eavt;
  };
  // `as_of(t)` includes t and `since(t)` excludes it: as of 7 already lacks entity 1's age,
  // retracted at 7, and since 8 is empty although two facts were asserted at 8. Outside History a
  // repeated assertion takes the place of the earlier one, so entity 2's name moves from t 3 to t
  // 8.
  const std::vector<Case> cases = {
      {"current", db, "Current", {{1, kAge, 8, true}, {2, kName, 8, true}, {3, kAge, 2, true}}},
      {"as of 2", db.as_of(2), "AsOf(2)", {{3, kAge, 2, true}}},
      {"as of 5", db.as_of(5), "AsOf(5)", {{1, kAge, 3, true}, {2, kName, 3, true}, {3, kAge, 2, true}}},
      {"as of 7", db.as_of(7), "AsOf(7)", {{2, kName, 3, true}, {3, kAge, 2, true}}},
      {"as of 8", db.as_of(8), "AsOf(8)", {{1, kAge, 8, true}, {2, kName, 8, true}, {3, kAge, 2, true}}},
      {"as of 99", db.as_of(99), "AsOf(99)", {{1, kAge, 8, true}, {2, kName, 8, true}, {3, kAge, 2, true}}},
      {"since 0", db.since(0), "Since(0)", {{1, kAge, 8, true}, {2, kName, 8, true}, {3, kAge, 2, true}}},
      {"since 5", db.since(5), "Since(5)", {{1, kAge, 8, true}, {2, kName, 8, true}}},
      {"since 8", db.since(8), "Since(8)", {}},
      {"history", db.history(), "History",
       {{1, kAge, 3, true}, {1, kAge, 7, false}, {1, kAge, 8, true}, {2, kName, 3, true},
        {2, kName, 8, true}, {3, kAge, 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug(c.value.view()), c.printed);
    // A view narrows what is read but keeps the basis: as of 2 and as of 99 both report 10.
    EXPECT_EQ(c.value.basis_t(), 10u);
    EXPECT_EQ(facts(c.value, Index::Eavt), c.eavt);
    // Aevt holds the same datoms.
    EXPECT_EQ(c.value.indexes()[Index::Aevt].size(), c.value.indexes()[Index::Eavt].size());
  }
}

// How many distinct index caches a set of values uses: each is built once between its sharers.
std::size_t distinct_caches(const std::vector<Db>& values) {
  // Holds one value from each sharing group found so far; a value that shares with none of them
  // starts a new group. The pointers stay valid because `values` is not changed meanwhile.
  std::vector<const Db*> reps;
  for (const Db& v : values) {
    bool seen = false;
    for (const Db* r : reps) seen = seen || r->shares_caches_with(v);
    if (!seen) reps.push_back(&v);
  }
  return reps.size();
}

TEST(Views, ShareIndexesWithinAViewClass) {
  const Db db = sample();
  db.indexes();
  // Selecting the current state: one build between them, already done through `db`.
  std::vector<Db> current = {db, db.as_of(10), db.as_of(99), db.since(0)};
  EXPECT_EQ(distinct_caches(current), 1u);
  for (const Db& v : current) EXPECT_TRUE(v.indexes_built());
  // The same address proves that this is the same set of maps and not an equal copy.
  EXPECT_EQ(&db.as_of(99).indexes(), &db.indexes());

  // 9 is below the basis of 10, so this view gets its own cache, even though transaction 10 added
  // no facts. The class follows from t, not from comparing contents.
  Db as_of_9 = db.as_of(9);
  EXPECT_FALSE(as_of_9.indexes_built());
  EXPECT_FALSE(as_of_9.shares_caches_with(db));

  // Repeating a view clones; another t below the basis builds separately.
  Db as_of_5 = db.as_of(5);
  Db again = as_of_5.as_of(5);
  EXPECT_TRUE(again.shares_caches_with(as_of_5));
  Db as_of_6 = as_of_5.as_of(6);
  EXPECT_FALSE(as_of_6.shares_caches_with(as_of_5));
  // Building through one sharer must show in the other, while the view at t 6 stays unbuilt.
  as_of_5.indexes();
  EXPECT_TRUE(again.indexes_built());
  EXPECT_FALSE(as_of_6.indexes_built());

  // Since(t) and AsOf(t) with the same t select different datoms; so do History and Current.
  // Each derivation into another class makes a new cache; derivations within a class share it.
  Db a5 = db.as_of(5), s5 = db.since(5), h = db.history();
  std::vector<Db> all = {db, db.as_of(99), db.since(0), a5, a5.as_of(5), s5, s5.since(5),
                         h, h.history(), db.as_of(6), h.as_of(10)};
  // The six groups are `db` with as of 99 and since 0; the pair at `a5`; the pair at `s5`; the
  // pair at `h`; as of 6; and `h.as_of(10)`. The last selects the current state but comes from
  // History, so it does not rejoin the cache of `db`.
  EXPECT_EQ(distinct_caches(all), 6u);
  // Sharing follows derivation, not equality: a second `as_of(5)` taken from `db` is an equal view
  // with a cache of its own.
  EXPECT_FALSE(db.as_of(5).shares_caches_with(a5));
  // The statistics cache travels with the index cache.
  db.as_of(99).stats();
  EXPECT_TRUE(db.stats_built());
  EXPECT_FALSE(db.as_of(5).stats_built());
}

TEST(Views, InstantViewsUseTheLatestInstantAtOrBefore) {
  const Db db = sample();  // transaction t has the instant t * 100
  // 50 lies before the first instant, 100, so no transaction qualifies and t becomes 0.
  EXPECT_EQ(db.as_of_instant(50).view(), DbView::as_of(0));
  EXPECT_EQ(db.as_of_instant(300).view(), DbView::as_of(3));
  EXPECT_EQ(db.as_of_instant(399).view(), DbView::as_of(3));
  EXPECT_EQ(db.as_of_instant(INT64_MAX).view(), DbView::as_of(10));
  EXPECT_EQ(db.as_of_instant(INT64_MIN).view(), DbView::as_of(0));
  // 750 falls between 700 and 800 and resolves to t 7, so the first transaction in this view is t
  // 8.
  EXPECT_EQ(db.since_instant(750).view(), DbView::since(7));
  EXPECT_EQ(db.since_instant(-1).view(), DbView::since(0));
  // Two transactions with one instant: the larger t.
  Db same = db.with_transaction_at(11, 1000, {});
  EXPECT_EQ(same.as_of_instant(1000).view(), DbView::as_of(11));
}

TEST(Views, HistoryLeavesOutNoHistoryAttributes) {
  Db db(schema());
  db = db.with_transaction_at(1, 100, {add(1, kSecret, Value::of_long(1), 1)});
  db = db.with_transaction_at(2, 200, {retract(1, kSecret, Value::of_long(1), 2),
                                       add(1, kSecret, Value::of_long(2), 2)});
  auto current = facts(db, Index::Eavt);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(db.values(1, kSecret), std::vector<Value>{Value::of_long(2)});
  // Even the present value 2, which the current view returns, is absent from History.
  EXPECT_TRUE(facts(db.history(), Index::Eavt).empty());
}

TEST(Views, HistoryValuesAndLookupSeeRetractions) {
  const Db history = sample().history();
  // The three entries are the assertion at 3, the retraction at 7 and the assertion at 8. In a
  // History view `values` does not filter on `added`, so a caller cannot take the result as what
  // holds now.
  EXPECT_EQ(history.values(1, kAge),
            (std::vector<Value>{Value::of_long(30), Value::of_long(30), Value::of_long(30)}));
  Db db(schema());
  db = db.with_transaction_at(1, 100, {add(5, kName, Value::of_str("gone"), 1)});
  db = db.with_transaction_at(2, 200, {retract(5, kName, Value::of_str("gone"), 2)});
  EXPECT_EQ(db.lookup(kName, Value::of_str("gone")), std::nullopt);
  // The entity is found through datoms that no longer hold, where the current view above finds
  // nothing.
  EXPECT_EQ(db.history().lookup(kName, Value::of_str("gone")), std::optional<core::EntityId>(5));
  // Keys of the History view are full keys, an assertion and its retraction two entries.
  auto scan = db.history().datoms_prefix(Index::Eavt, key_prefix(Index::Eavt, 5, kName, {}));
  ASSERT_FALSE(scan.done());
  EXPECT_EQ(scan.key(), scan.datom().key(Index::Eavt));
}

TEST(Indexes, HoldTheDatomsOfTheirKind) {
  Db db(schema());
  db = db.with_transaction_at(1, 100,
                              {add(1, kName, Value::of_str("a"), 1), add(1, kAge, Value::of_long(3), 1),
                               add(1, kFriend, Value::of_ref(2), 1),
                               add(2, kEmail, Value::of_str("x@y"), 1),
                               add(2, 99, Value::of_long(1), 1)});  // 99 is not in the schema
  const IndexMaps& maps = db.indexes();
  EXPECT_EQ(maps[Index::Eavt].size(), 6u);  // five facts and the transaction's instant
  EXPECT_EQ(maps[Index::Aevt].size(), 6u);
  // Covered: indexed age, unique email, the built-in instant; not the plain name, not 99.
  std::vector<core::EntityId> avet_attrs;
  // Avet sorts by attribute first, so the expected list checks the order as well as the
  // membership.
  for (auto [k, d] : maps[Index::Avet]) avet_attrs.push_back(d->a);
  EXPECT_EQ(avet_attrs, (std::vector<core::EntityId>{kAge, kEmail, kTxInstantAttr}));
  ASSERT_EQ(maps[Index::Vaet].size(), 1u);
  EXPECT_EQ(maps[Index::Vaet].begin().value()->a, kFriend);
  // In the current view the map keys are short keys. Rebuilding the key from each datom ties key
  // and datom together in all four indexes.
  for (Index i : core::kAllIndexes) {
    for (auto [k, d] : maps[i]) {
      std::string short_key;
      d->append_short_key(i, short_key);
      EXPECT_EQ(k.view(), short_key);
    }
  }
  EXPECT_TRUE(avet_covered(db.schema(), kAge));
  EXPECT_TRUE(avet_covered(db.schema(), kEmail));
  EXPECT_FALSE(avet_covered(db.schema(), kName));
  EXPECT_FALSE(avet_covered(db.schema(), 99));
}

TEST(Indexes, CurrentStateHasNoCardinalityRule) {
  Db db(schema());
  db = db.with_transaction_at(1, 100, {add(1, kAge, Value::of_long(3), 1)});
  db = db.with_transaction_at(2, 200, {add(1, kAge, Value::of_long(4), 2)});
  // The second assertion does not displace the first. Whoever wants a single value has to put the
  // retraction of the old one in the transaction, as the test of `kSecret` does.
  EXPECT_EQ(db.values(1, kAge), (std::vector<Value>{Value::of_long(3), Value::of_long(4)}));
}

// Uses the library's own encoder, so tests built on it check which components a key holds and in
// what order, not the bytes of each component.
std::string be8(std::uint64_t n) {
  std::string out;
  core::encode_into(n, out);
  return out;
}
std::string enc(const Value& v) {
  std::string out;
  core::encode_into(v, out);
  return out;
}

TEST(KeyPrefix, StopsAtTheFirstMissingComponent) {
  const Value v = Value::of_long(7);
  struct Case {
    Index index;
    std::optional<core::EntityId> e, a;
    std::optional<Value> v;
    std::string expected;
  };
  // Components are taken in index order up to the first one missing, and whatever follows is
  // dropped even when given. Avet with e and a but no v yields just a; Eavt without e yields an
  // empty prefix, which would match the whole index.
  const std::vector<Case> cases = {
      {Index::Eavt, 1, 2, v, be8(1) + be8(2) + enc(v)},
      {Index::Aevt, 1, 2, v, be8(2) + be8(1) + enc(v)},
      {Index::Avet, 1, 2, v, be8(2) + enc(v) + be8(1)},
      {Index::Vaet, 1, 2, v, enc(v) + be8(2) + be8(1)},
      {Index::Avet, 1, 2, std::nullopt, be8(2)},
      {Index::Eavt, std::nullopt, 2, v, ""},
      {Index::Eavt, 1, std::nullopt, v, be8(1)},
      {Index::Vaet, 1, 2, std::nullopt, ""},
      {Index::Aevt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_prefix(c.index, c.e, c.a, c.v), c.expected) << core::debug_name(c.index);
  }
}

TEST(DatomsPrefix, YieldsOnlyKeysBeginningWithThePrefix) {
  const Db db = sample();
  // Entity 2 exists and entity 4 sorts after every entity: nothing begins with these prefixes.
  EXPECT_TRUE(collect(db.datoms_prefix(Index::Eavt, key_prefix(Index::Eavt, 2, kAge, {}))).empty());
  EXPECT_TRUE(collect(db.datoms_prefix(Index::Eavt, key_prefix(Index::Eavt, 0, {}, {}))).empty());
  // Entity 1 also has datoms at 3 and 7, but the current view holds one datom for its age.
  auto one = collect(db.datoms_prefix(Index::Eavt, key_prefix(Index::Eavt, 1, {}, {})));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].a, kAge);
  // An empty prefix yields the whole map, in key order.
  std::size_t n = 0;
  std::string last;
  for (DatomsPrefix scan = db.datoms_prefix(Index::Avet, ""); !scan.done(); scan.advance(), ++n) {
    // Strictly rising keys rule out duplicates as well as disorder. `last` starts empty, which
    // sorts before any key that has bytes.
    EXPECT_LT(last, std::string(scan.key()));
    last = scan.key();
  }
  EXPECT_EQ(n, db.indexes()[Index::Avet].size());
}

TEST(DatomsPrefix, OwnsItsPrefixAndOutlivesTheValue) {
  std::optional<DatomsPrefix> scan;
  {
    // The temporary from `sample()` is gone after this line, and `as_of(5)` made a separate cache.
    // When the block ends, the scan alone must keep the maps alive.
    Db db = sample().as_of(5);  // the only value holding this cache
    std::string prefix = key_prefix(Index::Aevt, std::nullopt, kAge, std::nullopt);
    scan.emplace(db.datoms_prefix(Index::Aevt, prefix));
    prefix.assign(prefix.size(), '\xff');  // the scan keeps its own copy
  }
  std::vector<core::EntityId> entities;
  // `next` returns the datom and moves on, giving null at the end; further calls must keep giving
  // null, as checked after the loop.
  while (const Datom* d = scan->next()) {
    EXPECT_EQ(d->a, kAge);
    entities.push_back(d->e);
  }
  EXPECT_EQ(entities, (std::vector<core::EntityId>{1, 3}));
  EXPECT_EQ(scan->next(), nullptr);
}

TEST(Lookup, FindsTheSmallestEntityThroughAvetOrAevt) {
  Db db(schema());
  // In both groups the larger entity is listed first, so returning the first datom added would
  // give 9 and 7 instead of 4 and 3.
  db = db.with_transaction_at(1, 100,
                              {add(9, kAge, Value::of_long(5), 1), add(4, kAge, Value::of_long(5), 1),
                               add(7, kName, Value::of_str("n"), 1), add(3, kName, Value::of_str("n"), 1),
                               add(2, kName, Value::of_str("m"), 1)});
  EXPECT_EQ(db.lookup(kAge, Value::of_long(5)), std::optional<core::EntityId>(4));
  EXPECT_EQ(db.lookup(kAge, Value::of_long(6)), std::nullopt);
  // The name is not covered: its Avet is empty and the lookup scans Aevt.
  EXPECT_TRUE(collect(db.datoms_prefix(Index::Avet, be8(kName))).empty());
  EXPECT_EQ(db.lookup(kName, Value::of_str("n")), std::optional<core::EntityId>(3));
  EXPECT_EQ(db.lookup(kName, Value::of_str("x")), std::nullopt);
  EXPECT_EQ(db.lookup(kAge, Value::of_str("5")), std::nullopt);  // another variant never matches
  EXPECT_EQ(db.values(7, kName), std::vector<Value>{Value::of_str("n")});
  EXPECT_TRUE(db.values(7, kAge).empty());
}

TEST(Lookup, LongKeysOrderLikeShortOnes) {
  // Texts long enough that their keys leave the inline buffer must sort and scan like short ones.
  Db db(schema());
  std::string base(60, 'x');
  std::vector<Datom> data;
  // Entities fall from 100 to 61 while the texts cycle through the alphabet, so entity order
  // cannot pass for value order. All of these texts share their first 60 characters, so
  // comparisons are decided near the end.
  for (int i = 0; i < 40; ++i) {
    data.push_back(add(static_cast<core::EntityId>(100 - i), kEmail,
                       Value::of_str(base + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i)), 1));
  }
  // A short text with a NUL inside: the explicit length keeps all three bytes, and its key must
  // neither end early nor sort out of place.
  data.push_back(add(1, kEmail, Value::of_str(std::string("x\0y", 3)), 1));
  db = db.with_transaction_at(1, 100, data);
  for (const Datom& d : data) EXPECT_EQ(db.lookup(kEmail, d.v), std::optional<core::EntityId>(d.e));
  std::vector<Value> seen;
  for (const Datom& d : db.datoms_prefix(Index::Avet, be8(kEmail))) seen.push_back(d.v);
  ASSERT_EQ(seen.size(), data.size());
  // Index order is compared with the order of `Value` itself, so the encoding must preserve that
  // order for long, short and NUL-holding texts alike.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(Caches, ConcurrentReadersShareOneBuild) {
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh value: `history()` on a current value makes a new cache, so the
    // threads start with nothing built.
    const Db db = sample().history();
    // Sized up front so that every thread writes a slot of its own and no lock is needed.
    std::vector<const IndexMaps*> seen(8);
    std::vector<const PlannerStats*> stats(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Odd threads copy the value and even ones derive the same view again; both must reach the
        // same cache. The stored pointers outlive `copy` because `db` still holds that cache.
        Db copy = i % 2 ? db : db.history();
        stats[i] = &copy.planner_stats();
        seen[i] = &copy.indexes();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < 8; ++i) {
      EXPECT_EQ(seen[i], seen[0]);
      EXPECT_EQ(stats[i], stats[0]);
    }
  }
}

TEST(Caches, DerivingOnOneThreadLeavesValuesReadOnOthersUnchanged) {
  const Db base = sample();
  // Reading here builds the indexes of `base` before any thread starts, so the writers derive from
  // built maps.
  const std::vector<Seen> expected = facts(base, Index::Eavt);
  const std::size_t aevt = base.indexes()[Index::Aevt].size();
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      Db db = base;
      // Each writer chains 200 transactions onto its own copy. If one of them reached the maps of
      // `base`, the readers would see other facts or another Aevt size.
      for (std::uint64_t t = 11; t < 211; ++t) {
        // Cycles through entities 1 to 4, shifted by the writer's number. Every third t retracts,
        // sometimes a fact that is not there: writer 1 at t 12 retracts age 30 from entity 2,
        // which has none.
        core::EntityId e = 1 + (t + static_cast<std::uint64_t>(w)) % 4;
        db = db.with_transaction_at(t, static_cast<std::int64_t>(t) * 100,
                                    {t % 3 ? add(e, kAge, Value::of_long(30), t)
                                           : retract(e, kAge, Value::of_long(30), t)});
      }
      // The indexes count as built after every derivation, without a read on the new value.
      EXPECT_TRUE(db.indexes_built());
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(facts(base, Index::Eavt), expected);
        EXPECT_EQ(base.indexes()[Index::Aevt].size(), aevt);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velsar::db
