// The same reads through a remote peer (the stand-in peer server over loopback gRPC) and through
// a local peer replicating the same transactor give the same answers: queries of every result
// shape, pulls, datom scans and stats, in every view, with limits, and with answers split into
// many stream chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <variant>

#include "tests/cpp/client/remote_fixture.hpp"

namespace velsar::client::test {
namespace {

using velsar::test::dbl;
using velsar::test::lst;

Edn inst(std::int64_t ms) { return tagged("inst", lng(ms)); }
Edn eid(std::int64_t n) { return tagged("eid", lng(n)); }
// Pads to two digits, so that 3 gives "P03" and 12 gives "P12": the names have equal length and
// sort as text in the order of their numbers.
Edn name_of(int i) { return str("P" + std::string(i < 10 ? "0" : "") + std::to_string(i)); }

struct QueryOp {
  Edn query;
  std::vector<Edn> inputs;
  std::optional<std::uint64_t> fuel;
};
// The entity stays an Edn because the cases name it in several ways: a plain long, a tagged eid,
// an ident keyword, or a lookup ref such as [:person/name "P01"].
struct PullOp {
  Edn pattern;
  Edn entity;
};
struct DatomsOp {
  core::Index index;
  std::vector<Edn> components;
  // Zero means no limit rather than no rows: many cases that scan with 0 expect more rows than one
  // chunk holds.
  std::uint64_t limit = 0;
};
struct StatsOp {};
using Op = std::variant<QueryOp, PullOp, DatomsOp, StatsOp>;

// What one read gave, comparable across the two peers, with a printed form for messages.
struct Answer {
  // When true, exactly one of the four result slots below is filled, the one for the operation
  // that ran; when false they are all empty, and error and failure are set. printed and same_value
  // rely on this.
  bool ok = false;
  std::string error;
  std::optional<ClientError> failure;
  std::optional<QueryOutput> query;
  std::optional<Edn> pulled;
  std::optional<std::vector<DatomRow>> rows;
  std::optional<StatsReport> stats;
  // How many rows or elements the answer holds (to check that chunked cases are chunked).
  std::size_t size = 0;

  // The failure branch must come first, because the last branch reads rows without asking whether
  // it is filled.
  std::string printed() const {
    if (!ok) return "error: " + error;
    if (query) return "shape " + std::to_string(int(query->shape)) + " " + to_string(query->result);
    if (pulled) return to_string(*pulled);
    if (stats) {
      return "stats " + std::to_string(stats->basis_t) + " " + std::to_string(stats->datom_count) +
             " " + std::to_string(stats->entity_count) + " " + std::to_string(stats->attribute_count);
    }
    std::string out;
    for (const DatomRow& r : *rows) {
      out += "[" + std::to_string(r.e) + " " + std::to_string(r.a) + " " + to_string(r.v) + " " +
             std::to_string(r.tx) + (r.added ? " +" : " -") + "] ";
    }
    return out;
  }
  // The slot filled on this side picks the comparison, and the other side must have the same slot
  // filled, so answers of different kinds are unequal. The shape counts too: an empty relation and
  // an empty collection are not the same answer. Call it on successful answers, as the last line
  // takes stats as given.
  bool same_value(const Answer& o) const {
    if (query) {
      return o.query && query->shape == o.query->shape && query->result == o.query->result;
    }
    if (pulled) return o.pulled && *pulled == *o.pulled;
    if (rows) return o.rows && *rows == *o.rows;
    return o.stats && *stats == *o.stats;
  }
};

// Settles one result into an Answer. The member pointer says which slot to fill, and T is deduced
// from both the result and the slot, so passing a slot of the wrong type does not compile. A
// failure leaves the slot empty and returns before the result is dereferenced.
template <class T>
void fill(Answer& a, ClientResult<T> r, std::optional<T> Answer::*slot) {
  a.ok = r.has_value();
  if (!r) {
    a.error = r.error().message();
    a.failure = r.error();
    return;
  }
  (a.*slot).emplace(std::move(*r));
}

// Runs one read to its end on whichever peer db belongs to. Both sides go through the same code,
// so the two answers are asked for in the same way. size stays 0 for pulls, stats and query
// results that are not vectors.
Answer run(const Db& db, const Op& op) {
  Answer a;
  if (const auto* q = std::get_if<QueryOp>(&op)) {
    fill(a, await(db.query_edn_with_fuel(q->query, q->inputs, q->fuel)), &Answer::query);
    if (a.query && a.query->result.is_vector()) a.size = a.query->result.as_vector().size();
  } else if (const auto* p = std::get_if<PullOp>(&op)) {
    fill(a, await(db.pull_edn(p->pattern, p->entity)), &Answer::pulled);
  } else if (const auto* d = std::get_if<DatomsOp>(&op)) {
    fill(a, await(db.datoms(d->index, d->components, d->limit)), &Answer::rows);
    if (a.rows) a.size = a.rows->size();
  } else {
    fill(a, await(db.stats()), &Answer::stats);
  }
  return a;
}

// SetUp writes through the remote peer, in three transactions (schema, people, changes), and then
// opens the local peer on the same transactor, so the tests begin with two handles on one history.
class RemoteCompare : public RemoteFixture {
 protected:
  standin::StandInOptions options() const override {
    auto o = RemoteFixture::options();
    // Instants a second apart, so that instant views fall between transactions.
    auto next = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    // fetch_add returns the value before the step: the calls give 1'700'000'000'000, then
    // 1'700'000'001'000, and so on. The counter sits behind a shared_ptr, so copies of the
    // function draw from one sequence instead of repeating instants.
    o.clock = [next] { return next->fetch_add(1000); };
    return o;
  }

  void SetUp() override {
    RemoteFixture::SetUp();
    // A fatal assertion ends just the function it is in, so a failed base SetUp comes back here;
    // the lines below need the server and peer it sets up.
    if (HasFatalFailure()) return;
    // Small chunks: most answers below span several stream messages.
    peer_server().set_chunk_rows(3);
    // Committed by itself, since the people below use these attributes. Its basis marks a point
    // where the schema exists and no person does, which the "stats as of" case reads.
    schema_t = remote_transact({attribute("person/name", "string", false, "identity"),
                                attribute("person/age", "long", false, std::nullopt, true),
                                attribute("person/score", "double"),
                                attribute("person/born", "instant"),
                                attribute("person/id", "uuid"),
                                attribute("person/tag", "keyword", true),
                                attribute("person/photo", "bytes"),
                                attribute("person/active", "boolean"),
                                attribute("person/friend", "ref", true)})
                   .basis_t;
    std::vector<Edn> people;
    // Ages are 20 + i % 5, so persons 1, 6 and 11 are 21 and persons 2, 7 and 12 are 22.
    // Even-numbered persons have an empty photo, a value of no bytes. Friends form a ring, with 12
    // pointing back to 1; a friend can be named before its own map because the tempids belong to
    // one transaction. The uuid text is 30 zeros and two digits.
    for (int i = 1; i <= 12; ++i) {
      people.push_back(edn_map({{kw("db/id"), str("p" + std::to_string(i))},
                                {kw("person/name"), name_of(i)},
                                {kw("person/age"), lng(20 + i % 5)},
                                {kw("person/score"), dbl(i * 1.5)},
                                {kw("person/born"), inst(1000 * i)},
                                {kw("person/id"), tagged("uuid", str(std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i)))},
                                {kw("person/tag"), vec({kw("t/a"), kw(i % 2 ? "t/odd" : "t/even")})},
                                {kw("person/photo"), tagged("bytes", str(i % 2 ? "00ff" : ""))},
                                {kw("person/active"), Edn::bool_(i % 3 == 0)},
                                {kw("person/friend"), vec({str("p" + std::to_string(i % 12 + 1))})}}));
    }
    TransactReport people_tx = remote_transact(std::move(people));
    people_t = people_tx.basis_t;
    people_instant = people_tx.tx_instant;
    // at throws if the tempid is missing, which fails the setup at once instead of going on with
    // entity 0. The cast gives the signed type that lng and the id members use.
    p1 = static_cast<std::int64_t>(people_tx.tempids.at("p1"));
    p2 = static_cast<std::int64_t>(people_tx.tempids.at("p2"));
    // Changes that the views tell apart: new ages (retracting the old ones) and a retracted tag.
    update_t = remote_transact({vec({kw("db/add"), lng(p1), kw("person/age"), lng(70)}),
                                vec({kw("db/add"), lng(p2), kw("person/age"), lng(71)}),
                                vec({kw("db/retract"), lng(p1), kw("person/tag"), kw("t/a")})})
                   .basis_t;
    connect_local();
    if (HasFatalFailure()) return;
    local_db.emplace(ok(peer->sync()));
    remote_db.emplace(ok(remote->db()));
  }

  TransactReport remote_transact(std::vector<Edn> forms) {
    return ok(remote->transact(std::move(forms)));
  }

  std::uint64_t schema_t = 0, people_t = 0, update_t = 0;
  std::int64_t people_instant = 0;
  std::int64_t p1 = 0, p2 = 0;
  // Empty until the end of SetUp. The tests dereference them unchecked, which holds because gtest
  // does not run a test body after a fatal failure in SetUp.
  std::optional<Db> local_db, remote_db;
};

// Gives a row of entity and name for each named entity: 12 after SetUp, so four chunks of three.
Edn find_names() {
  return vec({kw("find"), sym("?e"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})});
}

TEST_F(RemoteCompare, ReadsAgreeWithTheLocalPeer) {
  using V = ViewSelector;
  struct Case {
    std::string name;
    V view;
    Op op;
    // The answer must hold more rows or elements than one chunk carries.
    bool spans_chunks = false;
  };
  // Matches ages alone, in spite of its name. As of people_t it finds 12 rows; the change of two
  // ages comes later.
  const Edn where_name_age = vec({sym("?e"), kw("person/age"), sym("?a")});
  // The collection input asks for ages 21 and 22. Persons 1 and 2 have moved to 70 and 71, so it
  // finds persons 6, 11, 7 and 12: four rows where a chunk holds three. The single age 22 finds
  // two datoms, so that case is not flagged. The scan limits lie around the chunk size in the same
  // way: 1 stays within a chunk, 4 and 5 pass it.
  const std::vector<Case> cases = {
      // Queries of every shape.
      {"relation", V::current(), QueryOp{find_names(), {}, {}}, true},
      {"collection", V::current(),
       QueryOp{vec({kw("find"), vec({sym("?n"), sym("...")}), kw("where"), vec({sym("_"), kw("person/name"), sym("?n")})}), {}, {}},
       true},
      {"tuple", V::current(),
       QueryOp{vec({kw("find"), vec({sym("?n"), sym("?a")}), kw("where"),
                    vec({sym("?e"), kw("person/name"), name_of(3)}), vec({sym("?e"), kw("person/name"), sym("?n")}),
                    vec({sym("?e"), kw("person/age"), sym("?a")})}),
               {}, {}}},
      {"scalar with an input", V::current(),
       QueryOp{vec({kw("find"), sym("?a"), sym("."), kw("in"), sym("$"), sym("?n"), kw("where"),
                    vec({sym("?e"), kw("person/name"), sym("?n")}), vec({sym("?e"), kw("person/age"), sym("?a")})}),
               {name_of(4)}, {}}},
      {"aggregate", V::current(),
       QueryOp{vec({kw("find"), lst({sym("count"), sym("?e")}), sym("."), kw("where"), vec({sym("?e"), kw("person/name")})}), {}, {}}},
      {"collection input", V::current(),
       QueryOp{vec({kw("find"), sym("?n"), kw("in"), sym("$"), vec({sym("?a"), sym("...")}), kw("where"),
                    vec({sym("?e"), kw("person/age"), sym("?a")}), vec({sym("?e"), kw("person/name"), sym("?n")})}),
               {vec({lng(21), lng(22)})}, {}},
       true},
      {"every value type", V::current(),
       QueryOp{vec({kw("find"), sym("?s"), sym("?b"), sym("?id"), sym("?p"), sym("?t"), sym("?act"), sym("?f"), kw("where"),
                    vec({sym("?e"), kw("person/score"), sym("?s")}), vec({sym("?e"), kw("person/born"), sym("?b")}),
                    vec({sym("?e"), kw("person/id"), sym("?id")}), vec({sym("?e"), kw("person/photo"), sym("?p")}),
                    vec({sym("?e"), kw("person/tag"), sym("?t")}), vec({sym("?e"), kw("person/active"), sym("?act")}),
                    vec({sym("?e"), kw("person/friend"), sym("?f")})}),
               {}, {}},
       true},
      {"empty relation", V::current(),
       QueryOp{vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("person/name"), str("nobody")})}), {}, {}}},
      {"empty collection", V::current(),
       QueryOp{vec({kw("find"), vec({sym("?e"), sym("...")}), kw("where"), vec({sym("?e"), kw("person/name"), str("nobody")})}), {}, {}}},
      {"fuel enough", V::current(), QueryOp{find_names(), {}, 1'000'000}, true},
      {"as of before the update", V::as_of(people_t),
       QueryOp{vec({kw("find"), sym("?e"), sym("?a"), kw("where"), where_name_age}), {}, {}}, true},
      {"as of 0", V::as_of(0), QueryOp{find_names(), {}, {}}},
      {"since the people", V::since(people_t),
       QueryOp{vec({kw("find"), sym("?e"), sym("?a"), kw("where"), where_name_age}), {}, {}}},
      {"history", V::history(),
       QueryOp{vec({kw("find"), sym("?e"), sym("?a"), sym("?tx"), sym("?added"), kw("where"),
                    vec({sym("?e"), kw("person/age"), sym("?a"), sym("?tx"), sym("?added")})}),
               {}, {}},
       true},
      {"as of the people's instant", V::as_of_instant(people_instant),
       QueryOp{vec({kw("find"), sym("?e"), sym("?a"), kw("where"), where_name_age}), {}, {}}, true},
      {"since the people's instant", V::since_instant(people_instant),
       QueryOp{vec({kw("find"), sym("?e"), sym("?a"), kw("where"), where_name_age}), {}, {}}},
      // Pulls.
      {"pull star by lookup ref", V::current(), PullOp{vec({sym("*")}), vec({kw("person/name"), name_of(1)})}},
      {"pull nested by entity id", V::current(),
       PullOp{vec({kw("person/name"), edn_map({{kw("person/friend"), vec({kw("person/name"), kw("person/age")})}})}), lng(p2)}},
      {"pull by #eid as of", V::as_of(people_t), PullOp{vec({sym("*")}), eid(p1)}},
      {"pull an attribute by ident", V::current(), PullOp{vec({sym("*")}), kw("person/age")}},
      {"pull history", V::history(), PullOp{vec({kw("person/age"), kw("person/tag")}), lng(p1)}},
      // Datom scans.
      {"eavt whole", V::current(), DatomsOp{core::Index::Eavt, {}, 0}, true},
      {"eavt limit 1", V::current(), DatomsOp{core::Index::Eavt, {}, 1}},
      {"eavt limit 5", V::current(), DatomsOp{core::Index::Eavt, {}, 5}, true},
      {"eavt one entity", V::current(), DatomsOp{core::Index::Eavt, {lng(p1)}, 0}, true},
      {"eavt entity and keyword attribute", V::current(), DatomsOp{core::Index::Eavt, {lng(p2), kw("person/tag")}, 0}},
      {"aevt names", V::current(), DatomsOp{core::Index::Aevt, {kw("person/name")}, 0}, true},
      {"aevt photos", V::current(), DatomsOp{core::Index::Aevt, {kw("person/photo")}, 0}, true},
      {"aevt ids and instants", V::current(), DatomsOp{core::Index::Aevt, {kw("person/id")}, 0}, true},
      {"avet ages", V::current(), DatomsOp{core::Index::Avet, {kw("person/age")}, 0}, true},
      {"avet one age", V::current(), DatomsOp{core::Index::Avet, {kw("person/age"), lng(22)}, 0}},
      {"vaet references", V::current(), DatomsOp{core::Index::Vaet, {eid(p1)}, 0}},
      {"aevt ages in history", V::history(), DatomsOp{core::Index::Aevt, {kw("person/age")}, 0}, true},
      {"aevt ages as of", V::as_of(people_t), DatomsOp{core::Index::Aevt, {kw("person/age")}, 4}, true},
      {"aevt since", V::since(people_t), DatomsOp{core::Index::Aevt, {}, 0}},
      // Stats.
      {"stats", V::current(), StatsOp{}},
      {"stats as of", V::as_of(schema_t), StatsOp{}},
      {"stats since", V::since(people_t), StatsOp{}},
      {"stats history", V::history(), StatsOp{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer local = run(local_db->with_view(c.view), c.op);
    Answer remote_answer = run(remote_db->with_view(c.view), c.op);
    ASSERT_TRUE(local.ok) << local.error;
    ASSERT_TRUE(remote_answer.ok) << remote_answer.error;
    EXPECT_TRUE(local.same_value(remote_answer))
        << "local:  " << local.printed() << "\nremote: " << remote_answer.printed();
    // Guards the table itself: if the data shrank, a flagged case would still pass while crossing
    // no chunk boundary. With chunks of three it needs at least four rows. The size is taken from
    // the local answer, which does not come through the stream.
    if (c.spans_chunks) {
      EXPECT_GT(local.size, peer_server().chunk_rows());
    }
  }
}

// A read the server refuses comes back as its status, carrying the local backend's own text.
TEST_F(RemoteCompare, RefusedReadsCarryTheLocalText) {
  struct Case {
    std::string name;
    Op op;
  };
  const std::vector<Case> cases = {
      {"query that does not parse", QueryOp{vec({kw("find")}), {}, {}}},
      {"query missing an input",
       QueryOp{vec({kw("find"), sym("?e"), kw("in"), sym("$"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})}), {}, {}}},
      {"fuel used up", QueryOp{find_names(), {}, 1}},
      {"pull of a negative entity", PullOp{vec({sym("*")}), lng(-1)}},
      {"pull of an unresolved lookup ref", PullOp{vec({sym("*")}), vec({kw("person/name"), str("nobody")})}},
      {"datoms with four components", DatomsOp{core::Index::Eavt, {lng(1), lng(2), lng(3), lng(4)}, 0}},
      {"datoms of an unknown attribute", DatomsOp{core::Index::Aevt, {kw("no/such")}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer local = run(*local_db, c.op);
    Answer remote_answer = run(*remote_db, c.op);
    ASSERT_FALSE(local.ok);
    ASSERT_FALSE(remote_answer.ok) << remote_answer.printed();
    // as<ClientError::Status>() below needs this kind, so a transport or decode error has to stop
    // the test here.
    ASSERT_EQ(remote_answer.failure->kind(), ClientError::Kind::Status);
    const grpc::Status& status = remote_answer.failure->as<ClientError::Status>().status;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // The bare status text is compared, not message(), which wraps the text in the status code's
    // description and escapes its quotes.
    EXPECT_EQ(status.error_message(), local.error);
  }
}

TEST_F(RemoteCompare, TransactReportsMatchTheTransactorAndDbAfterStaysAsOfItsBasis) {
  TransactReport r = remote_transact(
      {edn_map({{kw("db/id"), str("new")}, {kw("person/name"), str("Zoe")}}),
       edn_map({{kw("db/id"), str("new2")}, {kw("person/name"), str("Yan")}})});
  EXPECT_EQ(r.basis_before, update_t);
  EXPECT_EQ(r.basis_t, update_t + 1);
  EXPECT_EQ(r.basis_t, transactor->basis_t());
  ASSERT_EQ(r.tempids.size(), 2u);
  EXPECT_EQ(r.db_after.view(), ViewSelector::as_of(r.basis_t));
  EXPECT_EQ(r.db_after.backend(), remote_db->backend());  // one backend, one channel

  // A lookup ref is resolved within the view that reads it, so this same value succeeds in one
  // view and fails in another later in the test.
  const Edn zoe = vec({kw("person/name"), str("Zoe")});
  const Edn pattern = vec({kw("db/id")});
  EXPECT_EQ(ok(r.db_after.pull_edn(pattern, zoe)),
            edn_map({{kw("db/id"), lng(static_cast<std::int64_t>(r.tempids.at("new")))}}));
  // A later transaction: the current view sees it, db_after keeps its basis.
  remote_transact({vec({kw("db/retract"), lng(static_cast<std::int64_t>(r.tempids.at("new"))),
                        kw("person/name"), str("Zoe")})});
  // Awaited without ok because this read has to fail: with the name retracted, the lookup ref
  // leads to no entity in the current view.
  auto now = await(remote_db->pull_edn(pattern, zoe));
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().message(),
            "code: 'Client specified an invalid argument', message: \"lookup ref [:person/name "
            "\\\"Zoe\\\"] did not resolve\"");
  EXPECT_EQ(ok(r.db_after.pull_edn(pattern, zoe)),
            edn_map({{kw("db/id"), lng(static_cast<std::int64_t>(r.tempids.at("new")))}}));
  // An empty transaction is sent as an empty vector and commits.
  TransactReport empty = remote_transact({});
  EXPECT_TRUE(empty.tempids.empty());
  EXPECT_EQ(empty.basis_t, transactor->basis_t());
}

TEST_F(RemoteCompare, DbAndSyncMakeNoCallAndNeedNoServer) {
  const std::uint64_t calls = peer_server().calls();
  Db db = ok(remote->db());
  Db synced = ok(remote->sync());
  EXPECT_EQ(db.view(), ViewSelector::current());
  EXPECT_EQ(synced.view(), ViewSelector::current());
  EXPECT_EQ(peer_server().calls(), calls);
  // An operation does nothing until awaited: dropped unawaited, it sends nothing.
  const std::uint64_t basis = transactor->basis_t();
  {
    auto stats = db.stats();
    auto scan = db.datoms(core::Index::Eavt, {}, 0);
    auto tx = remote->transact({edn_map({{kw("person/name"), str("never")}})});
  }
  EXPECT_EQ(peer_server().calls(), calls);
  EXPECT_EQ(transactor->basis_t(), basis);
  EXPECT_EQ(remote->db_name(), "db");
  EXPECT_EQ(db.db_name(), "db");
  // With the server gone a call would fail, so success here shows that neither db nor sync
  // contacts it.
  server->stop();
  EXPECT_TRUE(await(remote->sync()).has_value());
  EXPECT_TRUE(await(remote->db()).has_value());
}

}  // namespace
}  // namespace velsar::client::test

namespace velsar::client::test {
namespace {

// Answers larger than one message may carry (4 MiB) arrive whole, cut into many chunks.
TEST_F(RemoteCompare, AnswersLargerThanOneMessageArriveWhole) {
  // Twelve rows fit in one chunk by this count, so the row count by itself would not split the
  // query's answer.
  peer_server().set_chunk_rows(256);
  // Two transactions of six keep the photo text in each request at 2.4 million characters, below 4
  // MiB (4'194'304); one of twelve would carry 4.8 million.
  for (int batch = 0; batch < 2; ++batch) {
    std::vector<Edn> forms;
    for (int i = 0; i < 6; ++i) {
      // Names run from big0 to big11 across the batches. They must differ, as person/name is an
      // identity attribute and a repeated name would address the same entity.
      forms.push_back(edn_map({{kw("person/name"), str("big" + std::to_string(batch * 6 + i))},
                               {kw("person/tag"), kw("t/big")},
                               {kw("person/photo"), tagged("bytes", str(std::string(400'000, 'a')))}}));
    }
    remote_transact(std::move(forms));
  }
  Db local = ok(peer->sync());
  Db remote_now = ok(remote->db());
  // The tag keeps out the people of SetUp, so this finds just the 12 new rows.
  const Edn query = vec({kw("find"), sym("?e"), sym("?p"), kw("where"), vec({sym("?e"), kw("person/tag"), kw("t/big")}),
                         vec({sym("?e"), kw("person/photo"), sym("?p")})});
  QueryOutput from_local = ok(local.query_edn_with_fuel(query, {}, {}));
  QueryOutput from_remote = ok(remote_now.query_edn_with_fuel(query, {}, {}));
  ASSERT_EQ(from_local.result.as_vector().size(), 12u);
  EXPECT_TRUE(from_local.result == from_remote.result);
  std::vector<DatomRow> local_rows = ok(local.datoms(core::Index::Aevt, {kw("person/photo")}, 0));
  std::vector<DatomRow> remote_rows = ok(remote_now.datoms(core::Index::Aevt, {kw("person/photo")}, 0));
  // The scan has no tag to narrow it: 12 photos from SetUp, the empty ones included, and 12 big
  // ones.
  EXPECT_EQ(local_rows.size(), 24u);
  EXPECT_TRUE(local_rows == remote_rows);
}

}  // namespace
}  // namespace velsar::client::test
