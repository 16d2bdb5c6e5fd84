// Load: 16 tasks transact 250 transactions each through one local peer while 16 other tasks
// query and pull continuously: many more tasks than the run time has workers, so writes,
// queries and pulls interleave on every worker. At the end every transaction is visible exactly once, and every
// result a reader saw equals what the same query gives on the value of its basis.
//
// Every transaction after the schema adds one entity {:load/key "k-T-S", :load/task T,
// :load/seq S}; writer T sends S = 0, 1, ... one after another. So the value at basis b holds,
// for every writer, the prefix of its sequence numbers whose transactions have t <= b, and a
// reader's result is summarised exactly by its basis and one count per writer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>

#include "client/local_db_backend.hpp"
#include "tests/cpp/client/fixture.hpp"

namespace velsar::client::test {
namespace {

constexpr std::size_t kWriters = 16;
constexpr std::size_t kReaders = 16;
constexpr std::size_t kPerWriter = 250;

std::string key(std::size_t task, std::size_t seq) {
  return "k-" + std::to_string(task) + "-" + std::to_string(seq);
}

// What one reader saw in one result.
struct Seen {
  std::uint64_t basis = 0;
  std::array<std::uint32_t, kWriters> counts{};
};

struct Shared {
  std::array<std::array<std::uint64_t, kPerWriter>, kWriters> t{};  // t of (task, seq)
  std::array<std::array<core::EntityId, kPerWriter>, kWriters> entity{};
  std::atomic<std::size_t> writers_left{kWriters};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<Seen> seen;
  std::atomic<std::size_t> pulls{0};

  void fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
};

asio::awaitable<void> writer(std::shared_ptr<LocalPeer> peer, Shared& shared, std::size_t task,
                             std::latch& done) {
  for (std::size_t seq = 0; seq < kPerWriter; ++seq) {
    // Built apart from the co_await: g++ 12 cannot keep a braced list's array in a coroutine
    // frame.
    std::vector<Edn> forms;
    forms.push_back(edn_map({{kw("db/id"), str("e")},
                             {kw("load/key"), str(key(task, seq))},
                             {kw("load/task"), lng(static_cast<std::int64_t>(task))},
                             {kw("load/seq"), lng(static_cast<std::int64_t>(seq))}}));
    auto r = co_await peer->transact(std::move(forms));
    if (!r) {
      shared.fail("transact: " + r.error().message());
      break;
    }
    shared.t[task][seq] = r->basis_t;
    shared.entity[task][seq] = r->tempids.at("e");
    // Read your own write on the value handed back.
    auto backend = std::static_pointer_cast<const LocalDbBackend>(r->db_after.backend());
    if (backend->value().basis_t() < r->basis_t) shared.fail("db_after behind its transaction");
  }
  shared.writers_left.fetch_sub(1);
  done.count_down();
}

const Edn kPairs = vec({kw("find"), sym("?task"), sym("?seq"), kw("where"),
                        vec({sym("?e"), kw("load/task"), sym("?task")}),
                        vec({sym("?e"), kw("load/seq"), sym("?seq")})});

Edn pull_pattern() { return vec({kw("load/task"), kw("load/seq")}); }
Edn lookup(const std::string& k) { return vec({kw("load/key"), str(k)}); }
Edn pulled_entity(std::size_t task, std::uint32_t seq) {
  return edn_map({{kw("load/seq"), lng(seq)}, {kw("load/task"), lng(static_cast<std::int64_t>(task))}});
}

asio::awaitable<void> reader(std::shared_ptr<LocalPeer> peer, Shared& shared, std::latch& done) {
  while (shared.writers_left.load() > 0) {
    auto db = co_await peer->db();
    if (!db) {
      shared.fail("db: " + db.error().message());
      break;
    }
    const std::uint64_t basis =
        std::static_pointer_cast<const LocalDbBackend>(db->backend())->value().basis_t();
    auto q = co_await db->query_edn_with_fuel(kPairs, std::vector<Edn>(), std::nullopt);
    if (!q) {
      shared.fail("query: " + q.error().message());
      break;
    }
    // Each writer's sequence numbers must be a prefix 0..n-1 of its sends.
    Seen seen;
    seen.basis = basis;
    bool torn = false;
    for (const Edn& row : q->result.as_vector()) {
      const auto task = static_cast<std::size_t>(row.as_vector()[0].as_long());
      const auto seq = static_cast<std::uint32_t>(row.as_vector()[1].as_long());
      if (task >= kWriters || seq != seen.counts[task]) torn = true;
      if (task < kWriters) ++seen.counts[task];
    }
    if (torn) shared.fail("a writer's sequence with a gap at basis " + std::to_string(basis));
    // Pull the newest entity of one writer through a lookup ref, on the same value.
    for (std::size_t task = 0; task < kWriters; ++task) {
      if (seen.counts[task] == 0) continue;
      const std::uint32_t last = seen.counts[task] - 1;
      Edn pattern = pull_pattern();
      Edn entity = lookup(key(task, last));
      auto pulled = co_await db->pull_edn(std::move(pattern), std::move(entity));
      const Edn expected = pulled_entity(task, last);
      if (!pulled || *pulled != expected) shared.fail("pull of " + key(task, last));
      shared.pulls.fetch_add(1);
      break;
    }
    std::lock_guard lock(shared.mu);
    shared.seen.push_back(seen);
  }
  done.count_down();
}

class Load : public PeerFixture {};

TEST_F(Load, ConcurrentWritersAndReadersSeeEveryTransactionOnceAndNoTornState) {
  connect();
  TransactReport schema = transact({attribute("load/key", "string", false, "identity"),
                                    attribute("load/task", "long"), attribute("load/seq", "long")});
  auto shared = std::make_unique<Shared>();
  std::latch done(kWriters + kReaders);
  std::vector<runtime::TaskHandle> tasks;
  for (std::size_t i = 0; i < kWriters; ++i) tasks.push_back(runtime::spawn(writer(peer, *shared, i, done)));
  for (std::size_t i = 0; i < kReaders; ++i) tasks.push_back(runtime::spawn(reader(peer, *shared, done)));
  done.wait();
  for (const auto& f : shared->failures) ADD_FAILURE() << f;
  ASSERT_TRUE(shared->failures.empty());

  // Every transaction committed exactly once, each with a t of its own after the schema.
  const std::uint64_t first = schema.basis_t + 1;
  EXPECT_EQ(transactor->basis_t(), schema.basis_t + kWriters * kPerWriter);
  std::vector<bool> t_used(kWriters * kPerWriter, false);
  std::set<core::EntityId> entities;
  for (std::size_t task = 0; task < kWriters; ++task) {
    for (std::size_t seq = 0; seq < kPerWriter; ++seq) {
      const std::uint64_t t = shared->t[task][seq];
      ASSERT_GE(t, first);
      ASSERT_LT(t - first, t_used.size());
      EXPECT_FALSE(t_used[t - first]) << "t " << t << " reported twice";
      t_used[t - first] = true;
      if (seq > 0) {
        EXPECT_GT(t, shared->t[task][seq - 1]);
      }
      entities.insert(shared->entity[task][seq]);
    }
  }
  EXPECT_EQ(entities.size(), kWriters * kPerWriter);

  // Each reader's result equals the query on the value of its basis: per writer, exactly the
  // sequence numbers whose transactions have t <= basis.
  EXPECT_FALSE(shared->seen.empty());
  for (const Seen& s : shared->seen) {
    for (std::size_t task = 0; task < kWriters; ++task) {
      const auto& ts = shared->t[task];
      std::size_t expected = 0;
      while (expected < kPerWriter && ts[expected] <= s.basis) ++expected;
      ASSERT_EQ(s.counts[task], expected) << "writer " << task << " at basis " << s.basis;
    }
  }

  // The final value holds every entity once.
  Db last = ok(peer->sync());
  auto rows = ok(last.datoms(core::Index::Aevt, {kw("load/key")}, 0));
  EXPECT_EQ(rows.size(), kWriters * kPerWriter);
  std::set<core::EntityId> seen_entities;
  for (const DatomRow& r : rows) seen_entities.insert(r.e);
  EXPECT_EQ(seen_entities, entities);
  auto count = ok(last.query_edn_with_fuel(kPairs, {}, std::nullopt));
  EXPECT_EQ(count.result.as_vector().size(), kWriters * kPerWriter);
}

}  // namespace
}  // namespace velsar::client::test
