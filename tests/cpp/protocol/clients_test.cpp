// The service clients against a scripted gRPC server on 127.0.0.1: the token on the wire, the
// paths, and the exact failure statuses.
#include "protocol/service_clients.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/channel.hpp"
#include "runtime/grpc_call.hpp"
#include "testing/grpc_test_server.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::protocol {
namespace {

using runtime::support::block_on;
using standin::Script;
using standin::ScriptedServer;

// The false only concerns the endpoint check when opening. Tokens are attached later, by the
// client built on this channel.
std::shared_ptr<grpc::Channel> connect(const ScriptedServer& server) {
  auto channel = open_endpoint(server.endpoint(), std::nullopt, /*sends_token=*/false);
  EXPECT_TRUE(channel.has_value());
  return *channel;
}

// Reads all entries under the key rather than the first, so a duplicated header shows up as two
// values and a missing one as an empty list.
std::vector<std::string> authorization_of(const standin::ReceivedCall& call) {
  std::vector<std::string> values;
  auto [begin, end] = call.metadata.equal_range("authorization");
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

// One token and what must become of it. When refused is true the call has to fail before it is
// sent, and sent is not looked at.
struct TokenCase {
  const char* name;
  std::optional<std::string> token;
  std::optional<std::string> sent;  // nullopt: no entry
  bool refused;
};

TEST(ClientToken, TravelsOnTheWireOrFailsTheCallUnsent) {
  // An empty token is not the same as no token: it still sends "Bearer " with its trailing space.
  // The NUL row passes an explicit length of 1, because a string built from the bare literal would
  // stop at the NUL.
  const std::vector<TokenCase> cases = {
      {"none", std::nullopt, std::nullopt, false},
      {"empty", std::string(), "Bearer ", false},
      {"plain", std::string("s3cr3t"), "Bearer s3cr3t", false},
      {"tab", std::string("a\tb"), std::nullopt, true},
      {"line_feed", std::string("a\nb"), std::nullopt, true},
      {"del", std::string("a\x7f"), std::nullopt, true},
      {"e_acute", std::string("caf\xc3\xa9"), std::nullopt, true},
      {"nul", std::string("\0", 1), std::nullopt, true},
  };
  ScriptedServer server;
  v1::SyncResponse reply;
  reply.set_basis_t(9);
  // Set once for the whole loop: the server answers every accepted call with the same reply.
  server.set_script("/velsar.v1.Transactor/Sync", Script{{reply.SerializeAsString()}});
  auto channel = connect(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record grows over the whole loop, so each row compares against the count just
    // before its own call.
    const std::size_t calls_before = server.calls().size();
    auto client = make_client(channel, c.token);
    v1::SyncRequest request;
    request.set_database("db");
    auto result = block_on(client.sync(request));
    const auto calls = server.calls();
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(result.error().error_message(), "token is not valid metadata");
      EXPECT_EQ(calls.size(), calls_before) << "nothing reaches the server";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().error_message();
    EXPECT_EQ(result->basis_t(), 9u);
    ASSERT_EQ(calls.size(), calls_before + 1);
    const auto values = authorization_of(calls.back());
    // Comparing whole lists also rejects a second authorization entry next to the right one.
    if (c.sent) {
      EXPECT_EQ(values, std::vector<std::string>{*c.sent});
    } else {
      EXPECT_TRUE(values.empty());
    }
  }
}

// Every byte value: either the token arrives intact or the call fails unsent; the process never
// stops inside gRPC.
TEST(ClientToken, EveryByteValueTravelsIntactOrIsRefused) {
  ScriptedServer server;
  server.set_script("/velsar.v1.Transactor/Sync", Script{{""}});
  auto channel = connect(server);
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The byte sits between two letters, so trimming at either end cannot hide it: for 0x20 the
    // token is "t t", and the space has to arrive.
    const std::string token = std::string("t") + static_cast<char>(b) + "t";
    const std::size_t calls_before = server.calls().size();
    auto result = block_on(make_client(channel, token).sync({}));
    // Printable ASCII, space to tilde, both ends included: 95 values are carried and the other 161
    // are refused.
    const bool carried = b >= 0x20 && b <= 0x7E;
    ASSERT_EQ(result.has_value(), carried);
    const auto calls = server.calls();
    if (!carried) {
      EXPECT_EQ(result.error().error_message(), "token is not valid metadata");
      EXPECT_EQ(calls.size(), calls_before);
      continue;
    }
    // Exactly one more call, so a token that is accepted is not sent twice either.
    ASSERT_EQ(calls.size(), calls_before + 1);
    EXPECT_EQ(authorization_of(calls.back()), std::vector<std::string>{"Bearer " + token});
  }
}

// A request whose metadata already holds authorization entries leaves with exactly one: the
// interceptor's.
TEST(ClientToken, ReplacesAnEarlierAuthorizationEntryOnTheWire) {
  ScriptedServer server;
  server.set_script("/velsar.v1.Transactor/Sync", Script{{""}});
  auto channel = connect(server);
  const TokenInterceptor interceptor(std::string("new"));
  // Calls runtime::unary_call directly instead of a typed client, because the test needs to fill
  // the metadata before the interceptor sees it. The lambda holds the interceptor by reference,
  // which is fine as block_on finishes the call within this scope.
  runtime::CallSetup setup = [&](grpc::ClientContext& context) {
    RequestMetadata metadata;
    // Two earlier entries with different schemes, so replacing only the first or only a Bearer one
    // would leave a second value on the wire.
    metadata.entries = {{"authorization", "Bearer old"}, {"authorization", "Basic x"}};
    // The interceptor edits the metadata in place; it reaches the context only if the returned
    // status is OK.
    grpc::Status status = interceptor.call(metadata);
    if (status.ok()) metadata.apply_to(context);
    return status;
  };
  auto outcome = block_on(runtime::unary_call(channel, "/velsar.v1.Transactor/Sync", "", setup));
  EXPECT_TRUE(outcome.status.ok());
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(authorization_of(calls[0]), std::vector<std::string>{"Bearer new"});
}

// Each unary method's path and its failure statuses.
TEST(Clients, UnaryFailureStatusesAreExact) {
  ScriptedServer server;
  auto channel = connect(server);
  // Built without a token. The three clients share this call object and its channel, and differ in
  // the service paths they use.
  ClientCall call(channel, TokenInterceptor());
  const TransactorClient transactor(call);
  const CatalogClient catalog(call);
  const PeerServerClient peer(call);

  using Invoke = std::function<grpc::Status()>;
  // Each method returns a different reply type. Reducing every result to a status gives all rows
  // the same signature, so one loop can drive them.
  auto status_of = [](auto result) { return result ? grpc::Status::OK : result.error(); };
  // The path serves twice: as the key of the server's script and as the method the server must
  // have seen. The message name is needed only for the text of the decoding error.
  struct Method {
    const char* path;
    const char* message;  // reply message name
    Invoke invoke;
  };
  // The two Transact rows share a reply name and differ only in the service, so a client calling
  // the wrong one is caught by the path. The lambdas capture the clients by reference, so the
  // table must not outlive them.
  const std::vector<Method> methods = {
      {"/velsar.v1.Transactor/Sync", "SyncResponse",
       [&] { return status_of(block_on(transactor.sync({}))); }},
      {"/velsar.v1.Transactor/Transact", "TransactResponse",
       [&] { return status_of(block_on(transactor.transact({}))); }},
      {"/velsar.v1.Catalog/GetStorageInfo", "GetStorageInfoResponse",
       [&] { return status_of(block_on(catalog.get_storage_info({}))); }},
      {"/velsar.v1.PeerServer/DbStats", "DbStatsResponse",
       [&] { return status_of(block_on(peer.db_stats({}))); }},
      {"/velsar.v1.PeerServer/Transact", "TransactResponse",
       [&] { return status_of(block_on(peer.transact({}))); }},
      {"/velsar.v1.PeerServer/Pull", "PullResponse",
       [&] { return status_of(block_on(peer.pull({}))); }},
  };
  // Field 1 with wire type 7 does not decode in any reply.
  const std::string undecodable("\x0f", 1);
  for (const auto& m : methods) {
    SCOPED_TRACE(m.path);
    // An OK status without any message is still a failure for a unary call, which must return
    // exactly one reply. Each set_script below replaces the previous script for the path.
    server.set_script(m.path, Script{{}, grpc::Status::OK});
    grpc::Status s = m.invoke();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Missing response message.");
    EXPECT_EQ(server.calls().back().method, m.path);

    // 0x0f is (1 << 3) | 7, field 1 with wire type 7, which protobuf does not define. The error
    // has to name the reply type that failed to decode.
    server.set_script(m.path, Script{{undecodable}});
    s = m.invoke();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), std::string("failed to decode Protobuf message: ") + m.message +
                                     ": invalid wire type value: 7");

    // A failure reported by the server passes through with its code and text unchanged, unlike the
    // two above, which the client side produces.
    server.set_script(m.path, Script{{}, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                                      "transactor is standby")});
    s = m.invoke();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "transactor is standby");

    server.set_script(m.path, Script{{""}});
    EXPECT_TRUE(m.invoke().ok()) << "an empty message is a message";
  }
}

TEST(Clients, ReplyAboveTheReceiveLimitFailsWithGrpcsStatus) {
  ScriptedServer server;
  auto client = make_client(connect(server), std::nullopt);
  v1::TransactResponse big;
  // The string alone already has the size of the limit, so its field tag and length prefix push
  // the message just over it.
  big.set_tempids(std::string(kMaxReceiveMessageBytes, 'x'));
  server.set_script("/velsar.v1.Transactor/Transact", Script{{big.SerializeAsString()}});
  auto result = block_on(client.transact({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  v1::TransactResponse fits;
  // Sixteen bytes less leaves room for the tag and length. The assertion after it confirms that,
  // so the second half really tests a message within the limit.
  fits.set_tempids(std::string(kMaxReceiveMessageBytes - 16, 'x'));
  ASSERT_LE(fits.ByteSizeLong(), static_cast<std::size_t>(kMaxReceiveMessageBytes));
  server.set_script("/velsar.v1.Transactor/Transact", Script{{fits.SerializeAsString()}});
  EXPECT_TRUE(block_on(client.transact({})).has_value());
}

TEST(Clients, StreamsDecodeEachMessageAndEndWithTheServersStatus) {
  ScriptedServer server;
  ClientCall call(connect(server), TokenInterceptor());
  const PeerServerClient peer(call);
  v1::DatomChunk chunk;
  chunk.set_datoms("\x01");
  server.set_script("/velsar.v1.PeerServer/Datoms",
                    Script{{chunk.SerializeAsString(), chunk.SerializeAsString()},
                           grpc::Status(grpc::StatusCode::ABORTED, "gone")});
  auto stream = block_on(peer.datoms({}));
  ASSERT_TRUE(stream.has_value());
  // Both messages must be delivered before the error: the failing status belongs to the end of the
  // stream and must not discard what came earlier.
  for (int i = 0; i < 2; ++i) {
    auto item = block_on(stream->next());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->datoms(), "\x01");
  }
  auto end = block_on(stream->next());
  // A stream ending with a failure gives an error at this read, not an empty item.
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end.error().error_message(), "gone");

  // The first message, 08 01, is field 1 as a varint with value 1, read back below as shape 1. The
  // second does not decode, which must not affect the one before it.
  server.set_script("/velsar.v1.PeerServer/Query",
                    Script{{std::string("\x08\x01", 2), std::string("\x0f", 1)}});
  auto query = block_on(peer.query({}));
  ASSERT_TRUE(query.has_value());
  auto first = block_on(query->next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->shape(), 1);
  auto bad = block_on(query->next());
  ASSERT_FALSE(bad.has_value());
  // The stream itself did not report this failure; it arises from decoding, and the text names the
  // chunk type as in the unary case.
  EXPECT_EQ(bad.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error().error_message(),
            "failed to decode Protobuf message: QueryResultChunk: invalid wire type value: 7");

  // No messages and no error: the read succeeds with an empty item, which is how a caller tells a
  // normal end from a failure.
  server.set_script("/velsar.v1.PeerServer/Query", Script{});
  auto empty = block_on(peer.query({}));
  ASSERT_TRUE(empty.has_value());
  auto clean_end = block_on(empty->next());
  ASSERT_TRUE(clean_end.has_value());
  EXPECT_FALSE(clean_end->has_value());
}

TEST(Clients, StreamRefusedAtTheStartReturnsTheStatus) {
  ScriptedServer server;
  auto client = make_client(connect(server), std::nullopt);
  server.set_script("/velsar.v1.Transactor/Subscribe",
                    Script{{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such database")});
  auto stream = block_on(client.subscribe({}));
  // The refusal arrives either when opening or at the first read.
  grpc::Status status;
  // Either way the code and text must match what the server sent, so both branches feed the same
  // checks.
  if (!stream) {
    status = stream.error();
  } else {
    auto item = block_on(stream->next());
    ASSERT_FALSE(item.has_value());
    status = item.error();
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such database");
}

TEST(Clients, CallsOnAChannelToAStoppedServerFailWithAStatus) {
  // Held by pointer so that it can be destroyed in the middle of the test. The connection has to
  // be made first, because open_endpoint fails when nothing is listening.
  auto server = std::make_unique<ScriptedServer>();
  auto client = make_client(connect(*server), std::nullopt);
  server.reset();
  auto result = block_on(client.sync({}));
  ASSERT_FALSE(result.has_value());
  // The call must come back with a status; waiting for the server to return would leave block_on
  // hanging.
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace velsar::protocol
