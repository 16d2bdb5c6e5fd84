// Transact, bearer tokens and TLS over loopback gRPC.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cpp/devserver/fixture.hpp"

namespace velsar::standin::devserver_test {
namespace {

TEST_F(DevServerFixture, TransactRepliesBasesInstantAndTempids) {
  start();
  define_people();
  // "b" is written before "a" on purpose. Ids follow the order of appearance and the reply follows
  // key order, so the two orders can be told apart.
  auto r = ok(vec({edn_map({{kw("db/id"), str("b")}, {kw("person/name"), str("Bo")}}),
                   edn_map({{kw("db/id"), str("a")}, {kw("person/name"), str("Al")}})}));
  EXPECT_EQ(r.basis_before(), 1u);
  EXPECT_EQ(r.basis_t(), 2u);
  auto ids = tempids(r);
  ASSERT_EQ(ids.size(), 2u);
  // Ids are handed out one after another, and "b" came first.
  EXPECT_EQ(ids["b"] + 1, ids["a"]);
  // The tempid map is a Map of Str to Long in key order.
  auto map = protocol::decode_edn(r.tempids());
  ASSERT_TRUE(map);
  EXPECT_EQ(core::to_string(*map),
            "{\"a\" " + std::to_string(ids["a"]) + ", \"b\" " + std::to_string(ids["b"]) + "}");
  auto empty = ok(vec({}));
  // With no tempids the field still holds an encoded map, an empty one, so a client can decode it
  // without a special case.
  EXPECT_EQ(core::to_string(*protocol::decode_edn(empty.tempids())), "{}");
}

// Refusals are ABORTED, which a client never retries, with a message naming the form.
TEST_F(DevServerFixture, RefusedTransactionDataIsAbortedAndChangesNothing) {
  start();
  define_people();
  auto people = ok(vec({edn_map({{kw("db/id"), str("al")}, {kw("person/name"), str("Al")}}),
                        edn_map({{kw("db/id"), str("bo")}, {kw("person/name"), str("Bo")}})}));
  // The real entity id is needed for the conflict case. A tempid asserting the name "Al" would
  // simply resolve to the entity that holds it, and there would be no conflict.
  const std::int64_t bo = tempids(people)["bo"];
  // The definitions and the two people are transactions 1 and 2, so basis 2 leaves nothing to
  // replay and the next item can only be something committed later.
  auto sub = subscribe(2);
  ASSERT_TRUE(sub.next()->has_handshake());
  struct Case {
    std::string name;
    Edn forms;
    std::string message;
  };
  // The whole message is compared, including the form quoted at its end, so a change of wording or
  // of how forms are printed fails here.
  const std::vector<Case> cases = {
      {"unknown attribute", vec({vec({kw("db/add"), str("x"), kw("person/height"), lng(1)})}),
       "unknown attribute :person/height in [:db/add \"x\" :person/height 1]"},
      {"a value of the wrong type", vec({vec({kw("db/add"), str("x"), kw("person/age"), str("old")})}),
       "value \"old\" is not a Long in [:db/add \"x\" :person/age \"old\"]"},
      {"a unique conflict", vec({vec({kw("db/add"), lng(bo), kw("person/name"), str("Al")})}),
       "unique value of attribute :person/name already held by another entity (entity " +
           std::to_string(bo) + ") in [:db/add " + std::to_string(bo) + " :person/name \"Al\"]"},
      {"a malformed form", vec({vec({kw("db/add"), str("x")})}),
       ":db/add takes an entity, an attribute and a value in [:db/add \"x\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::TransactResponse r;
    grpc::Status status = transact(c.forms, &r);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), c.message);
  }

  // This request is built by hand because its payload has to be broken bytes, which encoding a
  // form would not produce.
  v1::TransactResponse r;
  v1::TransactRequest request;
  request.set_database("db");
  request.set_protocol_version(2);
  request.set_tx_data(std::string("\xA1\x05", 2));  // a Vector of five items, none present
  grpc::ClientContext ctx;
  guard(ctx);
  grpc::Status status = stub->Transact(&ctx, request, &r);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "transaction data does not decode: truncated wire payload");

  // After five refusals the basis is still 2. A refused transaction uses up no t, which is why the
  // next good one is 3.
  EXPECT_EQ(transactor->basis_t(), 2u);
  // Nothing was published: the next item is the report of the next good transaction.
  ok(vec({}));
  auto item = sub.next();
  ASSERT_TRUE(item && item->has_tx_report());
  EXPECT_EQ(item->tx_report().t(), 3u);
}

// Instants come from the clock but never go back.
TEST_F(DevServerFixture, InstantsNeverDecrease) {
  // The clock is read while a request is served and set from the test, so the value is atomic. It
  // is shared so that the function stored in the options keeps it alive.
  auto now = std::make_shared<std::atomic<std::int64_t>>(5000);
  StandInOptions o = default_options();
  o.clock = [now] { return now->load(); };
  start(o);
  EXPECT_EQ(ok(vec({})).tx_instant(), 5000);
  now->store(4000);
  // The clock went back to 4000, so the last instant is used again. Equal instants are allowed;
  // only a decrease is not.
  EXPECT_EQ(ok(vec({})).tx_instant(), 5000);
  now->store(6000);
  // Once the clock has passed the last instant, it is followed again.
  EXPECT_EQ(ok(vec({})).tx_instant(), 6000);
  // The history holds the instant that was used for transaction 2, 5000, and not the 4000 the
  // clock showed.
  EXPECT_EQ(transactor->db().instants().instant_of(2), 5000);
}

// Starts the server with a bearer token. The fixture's own calls send none, so a test that wants
// to pass has to add the header itself, as `sync_with` does.
class TokenTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerOptions so;
    so.token = "s3cret";
    start(default_options(), so);
  }
  grpc::Status sync_with(std::optional<std::string> authorization) {
    v1::SyncRequest request;
    request.set_database("db");
    v1::SyncResponse response;
    grpc::ClientContext ctx;
    guard(ctx);
    // No value means that no header is sent, which is a different case from a header with an empty
    // value. The tests cover both.
    if (authorization) ctx.AddMetadata("authorization", *authorization);
    return stub->Sync(&ctx, request, &response);
  }
};

TEST_F(TokenTest, OnlyTheRightBearerTokenPasses) {
  struct Case {
    std::optional<std::string> authorization;
    bool passes;
  };
  // The wrong headers are near misses: one character short, one too many, the scheme in lower
  // case, and the token without its scheme. The match is therefore on the exact text, case
  // included.
  for (const Case& c : {Case{std::nullopt, false}, Case{"Bearer s3cret", true},
                        Case{"Bearer s3cre", false}, Case{"Bearer s3cretx", false},
                        Case{"bearer s3cret", false}, Case{"s3cret", false}, Case{"", false}}) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    grpc::Status status = sync_with(c.authorization);
    if (c.passes) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      // A missing token and a wrong one get the same message, so the reply does not tell which it
      // was.
      EXPECT_EQ(status.error_message(), "missing or invalid bearer token");
    }
  }
}

TEST_F(TokenTest, EveryServiceChecksTheToken) {
  // Sent without a token, as are the other calls in this test.
  EXPECT_EQ(transact(vec({})).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The basis has not moved, so the refusal came before the transaction was applied.
  EXPECT_EQ(transactor->basis_t(), 0u);
  auto sub = subscribe(0);
  EXPECT_FALSE(sub.next());
  EXPECT_EQ(sub.finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The transactor has no subscription on record, so the refused call was not passed on to it.
  EXPECT_EQ(transactor->subscribe_bases().size(), 0u);
  v1::GetStorageInfoRequest request;
  request.set_database("db");
  v1::GetStorageInfoResponse response;
  grpc::ClientContext ctx;
  guard(ctx);
  EXPECT_EQ(catalog->GetStorageInfo(&ctx, request, &response).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

// Reads a whole file into a string. A file that cannot be opened gives an empty string and no
// error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A self-signed certificate for 127.0.0.1 made by the openssl command.
class TlsTest : public DevServerFixture {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory distinct, so tests running at the same
    // time in several processes do not overwrite each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("devserver-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The client connects by IP address, and the name check of TLS compares that with the
    // alternative name, so the common name alone would not do. -nodes leaves the key without a
    // passphrase, which nobody would be there to type. The output is discarded, so a failure shows
    // only in the exit status.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                          "' >/dev/null 2>&1";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // certificate, for instance where openssl is not installed. TearDown still runs and removes
    // the directory.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    // The server goes before the files it was started from. In a test that started none, the reset
    // does nothing.
    server.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(TlsTest, ServesTlsToAClientThatTrustsTheCertificate) {
  DevServerOptions so;
  so.tls_cert = dir_ / "cert.pem";
  so.tls_key = dir_ / "key.pem";
  start(default_options(), so);
  // The endpoint is the address with its scheme, and the scheme follows from the TLS options. The
  // address alone is what the gRPC channel below takes.
  EXPECT_EQ(server->endpoint(), "https://" + server->address());
  grpc::SslCredentialsOptions ssl;
  // The certificate is self-signed, so it is its own root, and the client trusts it by being given
  // that same file.
  ssl.pem_root_certs = slurp(dir_ / "cert.pem");
  auto tls_channel = grpc::CreateChannel(server->address(), grpc::SslCredentials(ssl));
  auto tls_stub = v1::Transactor::NewStub(tls_channel);
  v1::SyncRequest request;
  request.set_database("db");
  v1::SyncResponse response;
  grpc::ClientContext ctx;
  guard(ctx);
  grpc::Status status = tls_stub->Sync(&ctx, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The plain-text channel of the fixture cannot talk to it.
  grpc::ClientContext plain_ctx;
  guard(plain_ctx);
  // Only the failure is checked and not its code, since the call breaks down in the connection
  // before any service answers.
  EXPECT_FALSE(stub->Sync(&plain_ctx, request, &response).ok());
}

// DevServer::start is called directly so that its error can be read.
TEST_F(TlsTest, StartFailsWithoutBothFiles) {
  auto t = StandInTransactor::create(default_options());
  ASSERT_TRUE(t);
  struct Case {
    std::optional<std::filesystem::path> cert, key;
    std::string message;
  };
  // Either file alone is refused before anything is read. In the last case both are named and the
  // key exists, so the unreadable certificate is the only fault, and the message gives its path.
  for (const Case& c : {Case{dir_ / "cert.pem", std::nullopt, "TLS needs both a certificate and a key"},
                        Case{std::nullopt, dir_ / "key.pem", "TLS needs both a certificate and a key"},
                        Case{dir_ / "missing.pem", dir_ / "key.pem",
                             "cannot read " + (dir_ / "missing.pem").string()}}) {
    DevServerOptions so;
    so.tls_cert = c.cert;
    so.tls_key = c.key;
    auto s = DevServer::start(*t, so);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST_F(DevServerFixture, StartFailsOnABadListenAddress) {
  auto t = StandInTransactor::create(default_options());
  ASSERT_TRUE(t);
  // The first address has no colon to split at, and the second has a port but an empty host.
  for (const char* listen : {"nocolon", ":1"}) {
    DevServerOptions so;
    so.listen = listen;
    auto s = DevServer::start(*t, so);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), std::string("listen address must be HOST:PORT, not ") + listen);
  }
  // A port already taken.
  start();
  // The fixture's server is listening on this address, so the second bind must fail; the text is
  // well formed, which sets this apart from the cases above.
  DevServerOptions taken;
  taken.listen = server->address();
  auto s = DevServer::start(*t, taken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot listen on " + server->address());
}

}  // namespace
}  // namespace velsar::standin::devserver_test
