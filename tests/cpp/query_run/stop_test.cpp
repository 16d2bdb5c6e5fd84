// The stop signal of a run: a raised signal ends the run at its next charge (datoms visited,
// rule passes, rows made, pull entries) with QueryError::stopped(); a signal never raised
// changes nothing.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/pull/pull.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

// `n` entities each with one :s/n value, and :s/f references from each of the first `linked`
// entities to each other one of them (a dense cycle).
std::shared_ptr<const db::Db> data(int n, int linked = 0) {
  std::vector<core::Datom> datoms;
  for (int i = 1; i <= n; ++i) {
    datoms.push_back(fact(static_cast<core::EntityId>(i), 50, Value::of_long(i)));
  }
  for (int e = 1; e <= linked; ++e) {
    for (int f = 1; f <= linked; ++f) {
      if (f != e) {
        datoms.push_back(fact(static_cast<core::EntityId>(e), 51,
                              Value::of_ref(static_cast<core::EntityId>(f))));
      }
    }
  }
  return make_db({{50, "s/n", ValueType::Long}, {51, "s/f", ValueType::Ref, true}},
                 std::move(datoms));
}

std::string numbers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::to_string(i) + " ";
  return out + "]";
}

QueryResult<RunResult> run_text(const std::shared_ptr<const db::Db>& db, const std::string& query,
                                const std::vector<std::string>& inputs, std::stop_token stop) {
  auto parsed = parse_query(edn(query));
  EXPECT_TRUE(parsed) << parsed.error().message();
  std::vector<QInput> bound = {QInput::db(db)};
  for (const auto& i : inputs) bound.push_back(QInput::edn(edn(i)));
  RunOptions options;
  options.stop = std::move(stop);
  return run(*parsed, bound, std::move(options));
}

std::string outcome(const QueryResult<RunResult>& r) {
  return r ? printed(r->result) : "error: " + r.error().message();
}

struct Case {
  const char* label;  // the charge that meets the signal first
  std::string query;
  std::vector<std::string> inputs;
};

// Each case is charged first where its label says. Small enough to answer quickly when the
// signal is not raised.
std::vector<Case> cases() {
  const std::string some = numbers(50);
  return {
      {"datoms visited", "[:find ?a ?b :where [?a :s/n] [?b :s/n]]", {}},
      {"rows of a ground", "[:find ?a ?b :where [(ground " + some + ") [?a ...]] [(ground " +
                               some + ") [?b ...]]]", {}},
      {"rows of a function", "[:find ?a ?c :in $ [?a ...] :where [(inc ?a) ?c]]", {some}},
      {"rows after a clause", "[:find ?a ?b :in $ [?a ...] [?b ...] :where [(< ?a ?b)]]",
       {some, some}},
      {"rows of an or", "[:find ?a :in $ [?a ...] :where (or [(< ?a 10)] [(> ?a 20)])]", {some}},
      {"rows of a rule", "[:find ?x :in $ % :where (r ?x)]",
       {"[[(r ?x) [(ground 1) ?x]] [(r ?y) (r ?x) [(< ?x 40)] [(inc ?x) ?y]]]"}},
      {"pull entries", "[:find (pull ?e [{:s/f ...}]) . :in $ ?e]", {"1"}},
  };
}

TEST(StopSignal, ARaisedSignalStopsEveryKindOfWork) {
  const auto db = data(50, 5);
  std::stop_source stop;
  stop.request_stop();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    auto r = run_text(db, c.query, c.inputs, stop.get_token());
    ASSERT_FALSE(r) << outcome(r);
    EXPECT_EQ(r.error(), QueryError::stopped());
    EXPECT_EQ(r.error().message(), "query stopped");
  }
  auto pulled = pull(*db, edn("[{:s/f ...}]"), 1, stop.get_token());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), QueryError::stopped());
}

TEST(StopSignal, ASignalNeverRaisedChangesNothing) {
  const auto db = data(50, 5);
  std::stop_source stop;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    auto without = run_text(db, c.query, c.inputs, {});
    auto with = run_text(db, c.query, c.inputs, stop.get_token());
    ASSERT_TRUE(without) << outcome(without);
    EXPECT_EQ(outcome(with), outcome(without));
    EXPECT_EQ(with->datoms_scanned, without->datoms_scanned);
  }
  EXPECT_EQ(pull(*db, edn("[{:s/f ...}]"), 1, stop.get_token()),
            pull(*db, edn("[{:s/f ...}]"), 1));
}

// Fuel runs out exactly where it did: the budget is handed to the scans in slices, and what a
// slice leaves unspent goes back to the run.
TEST(StopSignal, FuelIsSpentExactlyAcrossSlices) {
  const auto db = data(300);
  const std::string q = "[:find (count ?a) . :where [?a :s/n] [?b :s/n]]";
  const std::uint64_t first = 300, all = 300 + 300 * 300;
  std::stop_source stop;
  for (const std::uint64_t budget : {first - 1, first, all - 1, all, all + 1}) {
    SCOPED_TRACE(budget);
    auto parsed = parse_query(edn(q));
    ASSERT_TRUE(parsed);
    const std::vector<QInput> inputs = {QInput::db(db)};
    RunOptions options;
    options.fuel = budget;
    options.stop = stop.get_token();
    auto r = run(*parsed, inputs, std::move(options));
    if (budget >= all) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->datoms_scanned, all);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), QueryError::fuel_exhausted());
    }
  }
}

// The signal raised from another thread while the run is deep in its work: a cross product of
// patterns, and a recursive pull over a dense cycle, neither of which would end for a long
// while.
TEST(StopSignal, ASignalRaisedDuringTheRunEndsIt) {
  struct Running {
    const char* label;
    std::shared_ptr<const db::Db> db;
    std::string query;
    std::vector<std::string> inputs;
  };
  const std::vector<Running> running = {
      {"cross product", data(3000), "[:find ?a ?b :where [?a :s/n] [?b :s/n]]", {}},
      {"pull", data(1, 12), "[:find (pull ?e [{:s/f ...}]) . :in $ ?e]", {"1"}},
  };
  for (const Running& c : running) {
    SCOPED_TRACE(c.label);
    std::stop_source stop;
    std::optional<QueryResult<RunResult>> result;
    std::thread worker([&] { result = run_text(c.db, c.query, c.inputs, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result) << outcome(*result);
    EXPECT_EQ(result->error(), QueryError::stopped());
  }
}

}  // namespace
}  // namespace velsar::query
