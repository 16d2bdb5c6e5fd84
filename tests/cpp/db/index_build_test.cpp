// Randomised checks of the index maps against a literal replay of the log, one datom at a time:
// the bulk builder for every view, and the maps that applying transactions carries forward.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/idents.hpp"
#include "db/db.hpp"
#include "tests/cpp/db/db_test_support.hpp"

namespace velsar::db {
namespace {

using core::Datom;
using core::Index;
using core::Value;
using core::ValueType;
using velsar::test::attribute;

core::Schema schema() {
  core::Schema s;
  s.insert(attribute(10, ValueType::Long, {.indexed = true}));
  s.insert(attribute(11, ValueType::Ref));
  s.insert(attribute(12, ValueType::Str, {.unique = core::Unique::Value}));
  s.insert(attribute(13, ValueType::Str, {.no_history = true}));
  s.insert(tx_instant_attribute());
  return s;  // attribute 14 is used but left out of the schema
}

// The index maps the view selects, built the slow and obvious way: replay the log datom by datom
// into ordered maps, then derive the other maps from Eavt.
IndexMaps reference_maps(const std::vector<Datom>& log, const core::Schema& schema, DbView view,
                         std::uint64_t basis_t) {
  IndexMaps maps;
  ViewClass c = classify(view, basis_t);
  if (c.kind == ViewClass::Kind::History) {
    maps.full_keys = true;
    for (const Datom& d : log) {
      const core::Attribute* a = schema.find(d.a);
      if (a && a->no_history) continue;
      insert_datom(maps, DatomPtr::make(d), schema, true);
    }
    return maps;
  }
  IndexMap eavt;
  for (const Datom& d : log) {
    if (c.kind == ViewClass::Kind::StateAsOf && core::t_of(d.tx) > c.t) continue;
    std::string key;
    d.append_short_key(Index::Eavt, key);
    if (d.added) {
      eavt.insert(IndexKey(key), DatomPtr::make(d));
    } else {
      eavt.erase(std::string_view(key));
    }
  }
  for (auto [k, d] : eavt) {
    if (c.kind == ViewClass::Kind::ChangesSince && core::t_of(d->tx) <= c.t) continue;
    insert_datom(maps, d, schema, false);
  }
  return maps;
}

void expect_same_maps(const IndexMaps& got, const IndexMaps& want) {
  EXPECT_EQ(got.full_keys, want.full_keys);
  for (Index i : core::kAllIndexes) {
    SCOPED_TRACE(std::string(core::debug_name(i)));
    EXPECT_EQ(got[i].size(), want[i].size());
    EXPECT_TRUE(got[i].check_invariants());
    EXPECT_EQ(support::entries(got[i]), support::entries(want[i]));
  }
}

// A random transaction over a small domain, so that facts are asserted, asserted again and
// retracted often. Some values are long texts, whose keys are stored out of line.
std::vector<Datom> random_tx(std::mt19937_64& rng, std::uint64_t t, std::vector<Datom>& live) {
  std::vector<Datom> data;
  int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::uint64_t roll = rng() % 10;
    if (roll < 3 && !live.empty()) {
      // Retract (or re-assert) something asserted before.
      Datom d = live[rng() % live.size()];
      d.tx = core::tx_entity_id(t);
      d.added = roll != 0;
      data.push_back(d);
      continue;
    }
    if (roll == 3) {
      // A retraction of something that may never have been asserted.
      data.push_back(Datom{rng() % 6, 10, Value::of_long(static_cast<std::int64_t>(rng() % 3)),
                           core::tx_entity_id(t), false});
      continue;
    }
    core::EntityId e = 1 + rng() % 6;
    core::EntityId a = 10 + rng() % 5;
    Value v;
    switch (a) {
      case 10: v = Value::of_long(static_cast<std::int64_t>(rng() % 3) - 1); break;
      case 11: v = Value::of_ref(1 + rng() % 6); break;
      case 12:
      case 13: v = Value::of_str(std::string(rng() % 2 ? 3 : 70, static_cast<char>('a' + rng() % 3))); break;
      default: v = Value::of_double(static_cast<double>(rng() % 3) / 2); break;
    }
    data.push_back(Datom{e, a, v, core::tx_entity_id(t), true});
    live.push_back(data.back());
  }
  return data;
}

TEST(ApplyTransaction, CarriesIndexesForwardExactlyAsAFreshBuild) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<Datom> live;
    Db db(schema());
    db.indexes();
    for (std::uint64_t t = 1; t <= 150; ++t) {
      std::int64_t instant = static_cast<std::int64_t>(t) * 10;
      Db next = db.with_transaction_at(t, instant, random_tx(rng, t, live));
      ASSERT_TRUE(next.indexes_built()) << "t " << t;  // carried forward, not left to rebuild
      EXPECT_FALSE(next.stats_built());
      if (t % 15 == 0 || t == 150) {
        std::vector<Datom> log;
        for (const DatomPtr& d : next.recorded()) log.push_back(*d);
        Db fresh = Db::from_current_snapshot(t, schema(), core::Idents(), core::KeywordInterner(), log);
        expect_same_maps(next.indexes(), fresh.indexes());
        EXPECT_EQ(next.planner_stats(), fresh.planner_stats());
      }
      db = next;
    }
  }
}

// What a value shows, captured so that a later change made through another handle would show.
struct Shown {
  std::uint64_t basis_t = 0;
  std::size_t log_size = 0;
  std::string instants;
  std::vector<std::vector<std::pair<std::string, Datom>>> maps;

  explicit Shown(const Db& db)
      : basis_t(db.basis_t()), log_size(db.recorded().size()), instants(debug(db.instants())) {
    for (Index i : core::kAllIndexes) maps.push_back(support::entries(db.indexes()[i]));
  }
  friend bool operator==(const Shown&, const Shown&) = default;
};

// Consuming the current value while others hold it in various ways: copies, a derived view
// sharing its caches, open scans. The consumed stream must give the very values the copying form
// gives (itself checked against a fresh build), and everything held must keep showing what it
// showed when it was taken, however the stream goes on changing nodes in place.
TEST(ApplyTransaction, ConsumingTheValueChangesNothingAnotherHandleHolds) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed * 104729);
    std::vector<Datom> live;
    Db consumed(schema());
    consumed.indexes();
    Db copied = consumed;
    struct HeldValue {
      Db db;
      Shown shown;
    };
    struct HeldScan {
      DatomsPrefix scan;
      std::vector<std::string> want;
    };
    auto read = [](DatomsPrefix scan) {
      std::vector<std::string> out;
      for (const Datom& d : support::collect(std::move(scan))) out.push_back(core::debug(d));
      return out;
    };
    std::vector<HeldValue> values;
    std::vector<HeldScan> scans;
    for (std::uint64_t t = 1; t <= 200; ++t) {
      switch (rng() % 8) {
        case 0: values.push_back({consumed, Shown(consumed)}); break;
        case 1: {
          Db view = consumed.as_of(t + 5);  // the current state: shares the caches
          values.push_back({view, Shown(view)});
          break;
        }
        case 2: {
          const IndexMap& map = consumed.indexes()[static_cast<Index>(rng() % 4)];
          scans.push_back({DatomsPrefix(map, ""), read(DatomsPrefix(map, ""))});
          break;
        }
        case 3:
          if (!values.empty()) values.erase(values.begin() + static_cast<long>(rng() % values.size()));
          break;
        case 4:
          if (!scans.empty()) scans.erase(scans.begin() + static_cast<long>(rng() % scans.size()));
          break;
        default: break;
      }
      const std::int64_t instant = static_cast<std::int64_t>(t) * 10;
      std::vector<Datom> data = random_tx(rng, t, live);
      copied = copied.with_transaction_at(t, instant, data);
      consumed = std::move(consumed).with_transaction_at(t, instant, std::move(data));
      ASSERT_TRUE(consumed.indexes_built()) << "t " << t;
      EXPECT_FALSE(consumed.shares_caches_with(copied));
      if (t % 10 == 0) {
        SCOPED_TRACE("t " + std::to_string(t));
        EXPECT_TRUE(Shown(consumed) == Shown(copied));
        expect_same_maps(consumed.indexes(), copied.indexes());
        for (const HeldValue& held : values) EXPECT_TRUE(Shown(held.db) == held.shown);
      }
    }
    for (const HeldValue& held : values) EXPECT_TRUE(Shown(held.db) == held.shown);
    for (HeldScan& held : scans) EXPECT_EQ(read(std::move(held.scan)), held.want);
    std::vector<Datom> log;
    for (const DatomPtr& d : consumed.recorded()) log.push_back(*d);
    Db fresh = Db::from_current_snapshot(200, schema(), core::Idents(), core::KeywordInterner(), log);
    expect_same_maps(consumed.indexes(), fresh.indexes());
  }
}

TEST(BuildIndexes, MatchesALiteralReplayForEveryView) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed * 7919);
    std::vector<Datom> live, log;
    const std::uint64_t basis = 60;
    for (std::uint64_t t = 1; t <= basis; ++t) {
      for (Datom& d : random_tx(rng, t, live)) log.push_back(d);
      core::EntityId txe = core::tx_entity_id(t);
      log.push_back(Datom{txe, 50, Value::of_instant(static_cast<std::int64_t>(t)), txe, true});
    }
    // The log as a snapshot delivers it (Eavt order) and as transactions appended it.
    std::vector<Datom> sorted = log;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Datom& x, const Datom& y) {
      return x.key(Index::Eavt) < y.key(Index::Eavt);
    });
    for (const std::vector<Datom>* order : {&log, &sorted}) {
      Db db = Db::from_current_snapshot(basis, schema(), core::Idents(), core::KeywordInterner(), *order);
      const std::vector<DbView> views = {DbView::current(), DbView::as_of(0),  DbView::as_of(17),
                                         DbView::as_of(59), DbView::as_of(60), DbView::since(0),
                                         DbView::since(1),  DbView::since(33), DbView::since(60),
                                         DbView::history()};
      for (DbView view : views) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " view " + debug(view) +
                     (order == &sorted ? " sorted" : " log order"));
        Db v = view == DbView::current() ? db : db.with_view(view);
        expect_same_maps(v.indexes(), reference_maps(*order, v.schema(), view, basis));
      }
    }
  }
}

TEST(ApplyTransaction, LeavesOtherViewsToBuildAfresh) {
  Db db(schema());
  db = db.with_transaction_at(1, 10, {Datom{1, 10, Value::of_long(1), core::tx_entity_id(1), true}});
  Db history = db.history();
  history.indexes();
  Db next = history.with_transaction_at(2, 20, {Datom{1, 10, Value::of_long(1), core::tx_entity_id(2), false}});
  EXPECT_FALSE(next.indexes_built());
  EXPECT_EQ(next.view(), DbView::history());
  EXPECT_EQ(next.indexes()[Index::Eavt].size(), 4u);  // both facts and both instants, full keys
}

}  // namespace
}  // namespace velsar::db
