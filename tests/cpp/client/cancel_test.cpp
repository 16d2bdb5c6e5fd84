// Cancelling a read stops its work: a local query or pull over a cross product ends by its stop
// signal and gives back its memory; through a remote peer the call is cancelled and the stand-in
// peer server stops its run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include "client/local_db_backend.hpp"
#include "client/remote_peer.hpp"
#include "testing/stand_in_peer_server.hpp"
#include "tests/cpp/client/fixture.hpp"
#include "tests/cpp/client/remote_fixture.hpp"

namespace velsar::client::test {
namespace {

using namespace std::chrono_literals;

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
}

template <class T>
asio::awaitable<void> keep(Pending<T> op, std::shared_ptr<std::optional<ClientResult<T>>> out) {
  *out = co_await std::move(op);
}

// A read started as a task and aborted 10 ms later: its result (none when the abort unwound the
// task before one arrived) and the time from the abort to the task's end.
template <class T>
struct Cancelled {
  std::optional<ClientResult<T>> result;
  std::chrono::steady_clock::duration abort_to_end{};
};

// `started` tells when the work has begun (by default at once).
template <class T>
Cancelled<T> cancel_after_10ms(Pending<T> op, std::function<bool()> started = [] { return true; }) {
  auto out = std::make_shared<std::optional<ClientResult<T>>>();
  runtime::TaskHandle task = runtime::spawn(keep(std::move(op), out));
  EXPECT_TRUE(eventually(started));
  std::this_thread::sleep_for(10ms);
  const auto aborted = std::chrono::steady_clock::now();
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
  return {*out, std::chrono::steady_clock::now() - aborted};
}

template <class T>
bool stopped(const std::optional<ClientResult<T>>& r) {
  return r && !*r && (*r).error().kind() == ClientError::Kind::Query &&
         (*r).error().template as<ClientError::Query>().error == query::QueryError::stopped();
}

// `n` entities with a :c/n number, and each of the first `linked` referring to each other one
// through :c/f (a dense cycle, which a recursive pull walks factorially).
std::vector<Edn> cross_data(int n, int linked) {
  std::vector<Edn> forms;
  for (int i = 0; i < n; ++i) {
    Edn::Entries e{{kw("db/id"), str("e" + std::to_string(i))}, {kw("c/n"), lng(i)}};
    if (i < linked) {
      Edn::Items refs;
      for (int j = 0; j < linked; ++j) {
        if (j != i) refs.push_back(str("e" + std::to_string(j)));
      }
      e.emplace_back(kw("c/f"), Edn::vector(std::move(refs)));
    }
    forms.push_back(Edn::map(std::move(e)));
  }
  return forms;
}

std::vector<Edn> cross_schema() {
  return {attribute("c/n", "long"), attribute("c/f", "ref", true)};
}

const Edn& cross_query() {
  static const Edn q = vec({kw("find"), sym("?a"), sym("?b"), kw("where"), vec({sym("?a"), kw("c/n")}),
                            vec({sym("?b"), kw("c/n")})});
  return q;
}

const Edn& cycle_pattern() {
  static const Edn p = vec({edn_map({{kw("c/f"), sym("...")}})});
  return p;
}

class LocalCancel : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    connect();
    transact(cross_schema());
    TransactReport r = transact(cross_data(3000, 12));
    db.emplace(r.db_after);
    first = lng(static_cast<std::int64_t>(r.tempids.at("e0")));
  }
  std::optional<Db> db;
  Edn first;
};

TEST_F(LocalCancel, CancelledQueryAndPullEndByTheStopSignalAndGiveBackTheirMemory) {
  // Warm the shared indexes and statistics, so that what stays resident afterwards is theirs.
  ok(db->query_edn_with_fuel(vec({kw("find"), sym("?a"), kw("where"), vec({sym("?a"), kw("c/n")})}),
                             {}, std::nullopt));
  const std::uint64_t before = resident_bytes();
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull" : "query");
    bool ended_by_signal = false;
    std::chrono::steady_clock::duration abort_to_end{};
    if (pull) {
      auto c = cancel_after_10ms(db->pull_edn(cycle_pattern(), first));
      ended_by_signal = stopped(c.result);
      abort_to_end = c.abort_to_end;
    } else {
      auto c = cancel_after_10ms(db->query_edn_with_fuel(cross_query(), {}, std::nullopt));
      ended_by_signal = stopped(c.result);
      abort_to_end = c.abort_to_end;
    }
    EXPECT_TRUE(ended_by_signal);
    RecordProperty(pull ? "pull_abort_to_end_us" : "query_abort_to_end_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(abort_to_end).count()));
    // Near the level before: well below what either run holds a moment later when not stopped.
    EXPECT_TRUE(eventually([&] { return resident_bytes() < before + (64u << 20); }))
        << "resident " << (resident_bytes() >> 20) << " MiB, before " << (before >> 20) << " MiB";
  }
  // The database answers as before.
  QueryOutput small = ok(db->query_edn_with_fuel(
      vec({kw("find"), sym("?a"), kw("where"), vec({sym("?a"), kw("c/n"), lng(7)})}), {}, std::nullopt));
  EXPECT_EQ(small.result.as_vector().size(), 1u);
}

// Datom scans read their stop signal too.
TEST_F(LocalCancel, DatomScansStopAtTheirSignal) {
  auto backend = std::static_pointer_cast<const LocalDbBackend>(db->backend());
  std::stop_source stop;
  stop.request_stop();
  auto rows = backend->datoms_now(db->view(), core::Index::Eavt, {}, 0, stop.get_token());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().as<ClientError::Query>().error, query::QueryError::stopped());
  auto scanned = LocalDbBackend::scan(backend->value(), core::Index::Aevt, {}, 0, stop.get_token());
  ASSERT_FALSE(scanned);
  // Never raised: the whole scan.
  std::stop_source idle;
  auto all = backend->datoms_now(db->view(), core::Index::Aevt, {kw("c/n")}, 0, idle.get_token());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3000u);
}

class RemoteCancel : public RemoteFixture {};

TEST_F(RemoteCancel, ACancelledRemoteReadStopsThePeerServersRun) {
  ok(remote->transact(cross_schema()));
  TransactReport r = ok(remote->transact(cross_data(3000, 12)));
  const Edn first = lng(static_cast<std::int64_t>(r.tempids.at("e0")));
  Db db = ok(remote->db());
  ASSERT_EQ(peer_server().reads_stopped(), 0u);
  // Cancelled once the server has the call, so that its run is under way.
  auto received = [this] {
    return [this, at = peer_server().calls()] { return peer_server().calls() > at; };
  };
  auto query = cancel_after_10ms(db.query_edn_with_fuel(cross_query(), {}, std::nullopt), received());
  EXPECT_FALSE(query.result && *query.result) << "a cancelled remote query answered";
  EXPECT_TRUE(eventually([&] { return peer_server().reads_stopped() == 1; }));
  auto pulled = cancel_after_10ms(db.pull_edn(cycle_pattern(), first), received());
  EXPECT_FALSE(pulled.result && *pulled.result) << "a cancelled remote pull answered";
  EXPECT_TRUE(eventually([&] { return peer_server().reads_stopped() == 2; }));
  // The server goes on answering.
  StatsReport stats = ok(db.stats());
  EXPECT_GT(stats.datom_count, 3000u);
}

}  // namespace
}  // namespace velsar::client::test
