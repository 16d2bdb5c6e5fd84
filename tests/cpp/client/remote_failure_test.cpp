// Every way a remote peer's operation fails, over real loopback gRPC against the stand-in peer
// server: connect refusals, authentication, streams cut or failed mid-way, malformed chunks and
// replies (always an error, never a partial answer), and transactions refused or answered badly.
#include <gtest/gtest.h>

#include <future>

#include "protocol/channel.hpp"
#include "protocol/codec.hpp"
#include "protocol/token_interceptor.hpp"
#include "tests/cpp/client/remote_fixture.hpp"

namespace velsar::client::test {
namespace {

using standin::StreamFault;

// Six names in chunks of two make a names query or scan arrive as three chunks, numbered 0 to 2.
// The fault positions in the tests count on that: 1 is in the middle, and 99 lies past the end.
class RemoteFailure : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (HasFatalFailure()) return;
    peer_server().set_chunk_rows(2);
    std::vector<Edn> forms = {attribute("person/name", "string", false, "identity")};
    for (int i = 0; i < 6; ++i) {
      forms.push_back(edn_map({{kw("person/name"), str("P" + std::to_string(i))}}));
    }
    // The attribute goes in first and by itself, since the names use it. These two transactions
    // bring the basis to 2, which a later test checks.
    ok(remote->transact({forms[0]}));
    forms.erase(forms.begin());
    ok(remote->transact(std::move(forms)));
    db.emplace(ok(remote->db()));
  }

  static Edn names_query() {
    return vec({kw("find"), sym("?n"), kw("where"), vec({sym("_"), kw("person/name"), sym("?n")})});
  }

  std::optional<Db> db;
};

// The error of every operation of a remote peer and its database, by name.
std::vector<std::pair<std::string, std::optional<ClientError>>> every_operation(const RemotePeer& peer,
                                                                                const Db& db) {
  auto err = [](auto r) -> std::optional<ClientError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The elements of a braced list are evaluated left to right, and each await ends before the next
  // begins, so the five operations run one at a time in this order.
  return {
      {"query", err(await(db.query_edn_with_fuel(
                    vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("person/name")})}), {}, {})))},
      {"pull", err(await(db.pull_edn(vec({sym("*")}), lng(1))))},
      {"datoms", err(await(db.datoms(core::Index::Eavt, {}, 0)))},
      {"stats", err(await(db.stats()))},
      {"transact", err(await(peer.transact({})))},
  };
}

// The assertions are fatal to this helper alone: after one fails, it returns and the calling test
// goes on with its next case. Without a message just the kind and the code are compared.
void expect_status(const std::optional<ClientError>& e, grpc::StatusCode code,
                   std::optional<std::string> message = std::nullopt) {
  ASSERT_TRUE(e.has_value()) << "the operation succeeded";
  ASSERT_EQ(e->kind(), ClientError::Kind::Status) << e->message();
  const grpc::Status& s = e->as<ClientError::Status>().status;
  EXPECT_EQ(s.error_code(), code) << s.error_message();
  if (message) {
    EXPECT_EQ(s.error_message(), *message);
  }
}

TEST_F(RemoteFailure, ConnectRefusals) {
  // Takes the server out of the fixture to stop it here. The endpoint is read before the stop,
  // which leaves an address that is well formed but has no listener.
  std::unique_ptr<standin::DevServer> gone = std::move(server);
  const std::string dead_endpoint = gone->endpoint();
  gone->stop();  // nothing listens there any more
  struct Case {
    std::string endpoint;
    std::optional<std::string> token;
    std::optional<protocol::TlsConfig> tls;
    ClientError::Kind kind;
    // Only the start is compared, so the details after it, such as the platform's reason for a
    // refused connection, may vary.
    std::string message_prefix;
  };
  // The first four fail on the text of the endpoint, as Protocol errors: a blank before or after a
  // good address is refused and not trimmed. Because the address is dead, a trimmed one would show
  // up as a Transport error instead.
  const std::vector<Case> cases = {
      {"not a uri", {}, {}, ClientError::Kind::Protocol, "bad endpoint: invalid URI"},
      {" " + dead_endpoint, {}, {}, ClientError::Kind::Protocol, "bad endpoint: invalid URI"},
      {dead_endpoint + " ", {}, {}, ClientError::Kind::Protocol, "bad endpoint: invalid URI"},
      {"", {}, {}, ClientError::Kind::Protocol, "bad endpoint: invalid URI"},
      {dead_endpoint, {}, {}, ClientError::Kind::Transport, "transport error"},
      {"https://127.0.0.1:1", {}, {}, ClientError::Kind::Transport, "transport error"},
      {"http://127.0.0.1:1", {}, protocol::TlsConfig{std::string("not a certificate"), {}},
       ClientError::Kind::Transport, "transport error"},
      // A token is never sent in the clear to a host that is not loopback; refused before any
      // connection is tried.
      {"http://peer.invalid:50051", kRemoteToken, {}, ClientError::Kind::Protocol,
       std::string(protocol::kTokenWithoutTlsMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("endpoint '" + c.endpoint + "'");
    auto r = await(RemotePeer::connect(c.endpoint, "db", c.token, c.tls));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error().message();
  }
}

TEST_F(RemoteFailure, EveryCallNeedsTheBearerToken) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
  };
  // No token and an empty token are separate inputs, and both must be refused just as a wrong one
  // is.
  for (const Case& c : std::vector<Case>{{"no token", std::nullopt},
                                         {"wrong token", std::string("guess")},
                                         {"empty token", std::string("")}}) {
    SCOPED_TRACE(c.name);
    // Connecting sends nothing, so it succeeds; every call is refused.
    auto other = connect_remote(c.token);
    ASSERT_TRUE(other) << other.error().message();
    Db other_db = ok((*other)->db());
    for (const auto& [op, error] : every_operation(**other, other_db)) {
      SCOPED_TRACE(op);
      expect_status(error, grpc::StatusCode::UNAUTHENTICATED);
    }
  }
  EXPECT_EQ(transactor->basis_t(), 2u);  // the refused transact changed nothing
}

TEST_F(RemoteFailure, ATokenThatCannotBeMetadataFailsEveryCallUnsent) {
  auto other = connect_remote(std::string("line\nfeed"));
  ASSERT_TRUE(other) << other.error().message();
  Db other_db = ok((*other)->db());
  const std::uint64_t calls = peer_server().calls();
  for (const auto& [op, error] : every_operation(**other, other_db)) {
    SCOPED_TRACE(op);
    // The status is made on the client side: the unchanged call count below shows that the server
    // took no part in it.
    expect_status(error, grpc::StatusCode::INTERNAL, std::string(protocol::kInvalidTokenMessage));
  }
  EXPECT_EQ(peer_server().calls(), calls);
}

TEST_F(RemoteFailure, RefusedCallsReturnTheServersStatus) {
  // The 5 matches the five operations of every_operation, which make one call each; a smaller
  // number would let the last ones through.
  peer_server().refuse_calls(grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy \"now\""), 5);
  for (const auto& [op, error] : every_operation(*remote, *db)) {
    SCOPED_TRACE(op);
    expect_status(error, grpc::StatusCode::UNAVAILABLE, "busy \"now\"");
    EXPECT_EQ(error->message(), "code: 'The service is currently unavailable', message: \"busy \\\"now\\\"\"");
  }
}

TEST_F(RemoteFailure, StreamsThatFailMidwayReturnTheStatusAndNothingPartial) {
  struct Case {
    std::string name;
    StreamFault fault;
    // Each case brings its own read, reduced to its error, so query and datoms share one loop
    // although their result types differ.
    std::function<std::optional<ClientError>()> read;
  };
  auto query = [&]() -> std::optional<ClientError> {
    auto r = await(db->query_edn_with_fuel(names_query(), {}, {}));
    if (r) return std::nullopt;
    return r.error();
  };
  auto datoms = [&]() -> std::optional<ClientError> {
    auto r = await(db->datoms(core::Index::Aevt, {kw("person/name")}, 0));
    if (r) return std::nullopt;
    return r.error();
  };
  // The argument is the number of chunks sent before the failure. With 2 of the three sent, a
  // reader that returned what it had would show four names as a success.
  const auto cut_after = [](std::size_t chunks) {
    return StreamFault{.kind = StreamFault::Kind::Fail,
                       .after = chunks,
                       .status = grpc::Status(grpc::StatusCode::ABORTED, "cut short")};
  };
  const std::vector<Case> cases = {
      {"query fails after two chunks", cut_after(2), query},
      {"query fails before any chunk", cut_after(0), query},
      {"datoms fail after one chunk", cut_after(1), datoms},
      {"datoms fail before any chunk", cut_after(0), datoms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_server().inject_stream_fault(c.fault);
    expect_status(c.read(), grpc::StatusCode::ABORTED, "cut short");
  }
}

// The server goes away while the stream is open, after some chunks were sent.
TEST_F(RemoteFailure, AStreamCutByTheServerGoingAwayIsAnError) {
  for (bool is_query : {true, false}) {
    SCOPED_TRACE(is_query ? "query" : "datoms");
    // The first round finds the fixture's server and ends by resetting it. The second round
    // therefore serves the same transactor again, which still holds the six names.
    if (!server) {
      // Serve again on a new port for the second read.
      standin::DevServerOptions o;
      o.token = kRemoteToken;
      o.peer_server = true;
      auto s = standin::DevServer::start(transactor, std::move(o));
      ASSERT_TRUE(s) << s.error();
      server = std::move(*s);
      auto r = connect_remote(kRemoteToken);
      ASSERT_TRUE(r) << r.error().message();
      remote = std::move(*r);
      // The old Db came from the peer that has just been replaced, so it is taken again. The chunk
      // size has to be set again too, as it belongs to the server.
      db.emplace(ok(remote->db()));
      peer_server().set_chunk_rows(2);
    }
    // The stream stops after one chunk without ending, so the read is still pending when the
    // server goes away.
    peer_server().inject_stream_fault({.kind = StreamFault::Kind::Stall, .after = 1});
    const std::uint64_t calls = peer_server().calls();
    // Runs on another thread because the read blocks until the server is stopped below. It uses db
    // by reference, so get must have returned before the next round replaces db.
    std::future<std::optional<ClientError>> read = std::async(std::launch::async, [&] {
      std::optional<ClientError> e;
      if (is_query) {
        auto r = await(db->query_edn_with_fuel(names_query(), {}, {}));
        if (!r) e = r.error();
      } else {
        auto r = await(db->datoms(core::Index::Aevt, {kw("person/name")}, 0));
        if (!r) e = r.error();
      }
      return e;
    });
    // Without this wait the server could stop before the read reached it, and the test would show
    // a failed connection instead of a cut stream.
    ASSERT_TRUE(eventually([&] { return peer_server().calls() > calls; }));
    server->stop();
    server.reset();
    std::optional<ClientError> error = read.get();
    ASSERT_TRUE(error.has_value()) << "a cut stream was reported as a success";
    EXPECT_EQ(error->kind(), ClientError::Kind::Status) << error->message();
  }
}

TEST_F(RemoteFailure, MalformedQueryChunksAreDecodeErrors) {
  const std::string garbage = "\xff\xff";
  // Decodes without error but is not a vector, so it tests the check on the chunk's form that
  // comes after decoding.
  const std::string a_map = protocol::encode_edn(edn_map({{kw("a"), lng(1)}}));
  struct Case {
    std::string name;
    StreamFault fault;
    std::string message;
  };
  // The fault's fields are kind, position, status, payload and shape. Replace puts the payload in
  // place of the chunk at that position; at 99, past the last of the three, it comes as one more
  // chunk.
  const std::vector<Case> cases = {
      {"first chunk does not decode", {StreamFault::Kind::Replace, 0, {}, garbage, 1}, "unknown wire tag 0xff"},
      {"middle chunk does not decode", {StreamFault::Kind::Replace, 1, {}, garbage, 1}, "unknown wire tag 0xff"},
      {"empty rows", {StreamFault::Kind::Replace, 1, {}, "", 1}, "truncated wire payload"},
      {"a map among vectors", {StreamFault::Kind::Replace, 1, {}, a_map, 1}, "bad result chunk {:a 1}"},
      {"an extra chunk holding a map", {StreamFault::Kind::Replace, 99, {}, a_map, 2}, "bad result chunk {:a 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_server().inject_stream_fault(c.fault);
    auto r = await(db->query_edn_with_fuel(names_query(), {}, {}));
    ASSERT_FALSE(r) << "a malformed answer was reported as a success";
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Decode);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(RemoteFailure, TheFirstChunksShapeDecidesTheAnswer) {
  struct Case {
    std::string name;
    StreamFault fault;
    ShapeCode shape;
    std::optional<Edn> result;  // none: the six names, checked by count
  };
  // Codes 4 and 3 make the first chunk the whole answer, and the chunks after it add nothing. The
  // codes 0, 7 and -1 are read as a relation: two strings from the replaced chunk and four rows
  // from the other two give six elements.
  const std::vector<Case> cases = {
      {"scalar first chunk", {StreamFault::Kind::Replace, 0, {}, protocol::encode_edn(lng(42)), 4}, ShapeCode::Scalar, lng(42)},
      {"tuple first chunk", {StreamFault::Kind::Replace, 0, {}, protocol::encode_edn(vec({lng(1), lng(2)})), 3},
       ShapeCode::Tuple, vec({lng(1), lng(2)})},
      {"shape 0", {StreamFault::Kind::Replace, 0, {}, protocol::encode_edn(vec({str("P0"), str("P1")})), 0}, ShapeCode::Relation, {}},
      {"shape 7", {StreamFault::Kind::Replace, 0, {}, protocol::encode_edn(vec({str("P0"), str("P1")})), 7}, ShapeCode::Relation, {}},
      {"negative shape", {StreamFault::Kind::Replace, 0, {}, protocol::encode_edn(vec({str("P0"), str("P1")})), -1}, ShapeCode::Relation, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_server().inject_stream_fault(c.fault);
    auto r = await(db->query_edn_with_fuel(names_query(), {}, {}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->shape, c.shape);
    if (c.result) {
      EXPECT_EQ(r->result, *c.result);
    } else {
      ASSERT_TRUE(r->result.is_vector());
      EXPECT_EQ(r->result.as_vector().size(), 6u);
    }
  }
}

TEST_F(RemoteFailure, MalformedDatomChunksAndPullResultsAreCodecErrors) {
  // Position 1 is the second chunk, so a good chunk comes before the bad one, and its rows must
  // not be returned as an answer.
  peer_server().inject_stream_fault({StreamFault::Kind::Replace, 1, {}, "\x07", 0});
  auto rows = await(db->datoms(core::Index::Aevt, {kw("person/name")}, 0));
  ASSERT_FALSE(rows) << "a malformed scan was reported as a success";
  EXPECT_EQ(rows.error().kind(), ClientError::Kind::Codec);

  peer_server().replace_reply("\xff");
  auto pulled = await(db->pull_edn(vec({sym("*")}), vec({kw("person/name"), str("P1")})));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), ClientError::Kind::Codec);
  EXPECT_EQ(pulled.error().message(), "unknown wire tag 0xff");
}

TEST_F(RemoteFailure, AReplyOverTheReceiveLimitFailsTheCall) {
  // 5 MiB lies above gRPC's default receive limit of 4 MiB. The payload is well formed, so its
  // size alone makes the call fail.
  const std::string huge = protocol::encode_edn(vec({str(std::string(5 * 1024 * 1024, 'x'))}));
  peer_server().inject_stream_fault({StreamFault::Kind::Replace, 0, {}, huge, 1});
  auto r = await(db->query_edn_with_fuel(names_query(), {}, {}));
  expect_status(r ? std::nullopt : std::optional<ClientError>(r.error()),
                grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(RemoteFailure, TransactRepliesAreCheckedBeforeAReportIsMade) {
  auto tempids = [](std::initializer_list<std::pair<Edn, Edn>> entries) {
    return protocol::encode_edn(edn_map(entries));
  };
  struct Case {
    std::string name;
    std::string payload;
    ClientError::Kind kind;
    std::string message;
  };
  // The payloads get further from case to case: one does not decode, one is not a map, two have a
  // key or value of the wrong type, and the last has a negative id. The decoding failure is a
  // Codec error, the rest are Protocol errors.
  const std::vector<Case> cases = {
      {"empty tempids", "", ClientError::Kind::Codec, "truncated wire payload"},
      {"not a map", protocol::encode_edn(vec({})), ClientError::Kind::Protocol, "tempids must be a map"},
      {"keyword key", tempids({{kw("a"), lng(1)}}), ClientError::Kind::Protocol, "bad tempid entry"},
      {"string value", tempids({{str("a"), str("1")}}), ClientError::Kind::Protocol, "bad tempid entry"},
      {"negative id", tempids({{str("a"), lng(-1)}}), ClientError::Kind::Protocol, "bad entity id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_server().replace_reply(c.payload);
    auto r = await(remote->transact({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  struct Good {
    std::string name;
    std::string payload;
    peer::TempidMap expected;
  };
  for (const Good& g : std::vector<Good>{
           {"empty map", tempids({}), {}},
           {"id 0", tempids({{str("a"), lng(0)}}), {{"a", 0}}},
           {"a repeated tempid keeps the later", "", {{"a", 9}}},
       }) {
    SCOPED_TRACE(g.name);
    std::string payload = g.payload;
    // Empty marks the repeated-key case, whose payload is built here from a list of entries: "a"
    // maps to 1 and then to 9, and the report keeps 9.
    if (payload.empty()) {
      payload = protocol::encode_edn(Edn::map(Edn::Entries{{str("a"), lng(1)}, {str("a"), lng(9)}}));
    }
    peer_server().replace_reply(payload);
    auto r = await(remote->transact({}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tempids, g.expected);
  }
}

TEST_F(RemoteFailure, ATransactionTheTransactorRefusesReturnsItsStatus) {
  const std::uint64_t before = transactor->basis_t();
  auto r = await(remote->transact({vec({kw("db/add"), str("x"), kw("no/such"), lng(1)})}));
  ASSERT_FALSE(r);
  // The attribute was never defined, so the transactor turns the form down. The client gets that
  // as an ABORTED status, and the basis stays where it was.
  expect_status(r.error(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(transactor->basis_t(), before);
}

}  // namespace
}  // namespace velsar::client::test
