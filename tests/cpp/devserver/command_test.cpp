// The velsar-devserver command: its command line, and the built program run as a process: the
// first line, serving over loopback, and a clean stop on SIGTERM and SIGINT.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/devserver_command.hpp"
#include "tests/cpp/devserver/fixture.hpp"
#include "tests/cpp/support/devserver_process.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::standin::devserver_test {
namespace {

// Lets the tests pass a braced list. The views point at string literals, so they stay valid after
// the call.
std::expected<DevServerCommand, std::string> parse(std::vector<std::string_view> args) {
  return parse_devserver_args(args);
}

TEST(DevServerCommandLine, AcceptsTheDocumentedOptions) {
  // Mixes the two spellings, `--name value` and `--name=value`, on one line; both must fill the
  // same fields.
  auto c = parse({"--listen", "127.0.0.1:0", "--database=shop", "--store", "/tmp/s", "--token",
                  "t0k", "--tls-cert", "c.pem", "--tls-key=k.pem"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server.listen, "127.0.0.1:0");
  EXPECT_EQ(c->transactor.database, "shop");
  EXPECT_EQ(c->transactor.store_dir, std::filesystem::path("/tmp/s"));
  EXPECT_EQ(c->server.token, "t0k");
  EXPECT_EQ(c->server.tls_cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(c->server.tls_key, std::filesystem::path("k.pem"));
  // Options that were not given stay unset or false.
  EXPECT_FALSE(c->transactor.postgres);
  EXPECT_FALSE(c->server.peer_server);
  // The one flag: no value, anywhere on the line.
  auto flagged = parse({"--peer-server", "--listen", "h:1", "--database", "d"});
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_TRUE(flagged->server.peer_server);
  EXPECT_EQ(flagged->server.listen, "h:1");
  auto pg = parse({"--listen", "h:1", "--database", "d", "--postgres", "host=/tmp dbname=x"});
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->transactor.postgres, "host=/tmp dbname=x");
  // A value may start with dashes or hold "=".
  auto token = parse({"--listen", "h:1", "--database", "d", "--token", "--a=b"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->server.token, "--a=b");
}

TEST(DevServerCommandLine, RefusalsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Messages are compared in full, so rewording one means changing this table. An empty line lacks
  // both required options but reports `--listen`; a trailing `--listen` is told that its value is
  // missing, not that the option is; and `--peer-servers` shows that names must match exactly.
  for (const Case& c : std::vector<Case>{
           {{}, "--listen is required"},
           {{"--listen", "h:1"}, "--database is required"},
           {{"--database", "d", "--listen"}, "--listen needs a value"},
           {{"--listen", "h:1", "--database", "d", "--peer-server=yes"}, "--peer-server takes no value"},
           {{"--listen", "h:1", "--database", "d", "--peer-server", "--peer-server"},
            "--peer-server given twice"},
           {{"--listen", "h:1", "--database", "d", "--peer-servers"}, "unknown option --peer-servers"},
           {{"--listen", "h:1", "--database", "d", "extra"}, "unknown option extra"},
           {{"--listen", "h:1", "--listen=h:2", "--database", "d"}, "--listen given twice"},
           {{"--listen", "h:1", "--database", "d", "--store", "s", "--postgres", "p"},
            "--store and --postgres exclude each other"},
           {{"--listen", "h:1", "--database", "d", "--tls-cert", "c"},
            "--tls-cert and --tls-key go together"},
           {{"--listen", "h:1", "--database", "d", "--tls-key", "k"},
            "--tls-cert and --tls-key go together"},
       }) {
    auto r = parse(c.args);
    // ASSERT, because reading the error of a parse that succeeded would be undefined.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

// The built command run as a child process.
class DevServerProcess : public velsar::test::DevServerProcess {
 public:
  // Supplies the path of the built program and the guard value, so a test names just the
  // arguments. The base class has the same name and must be written with its namespace.
  explicit DevServerProcess(std::vector<std::string> args)
      : velsar::test::DevServerProcess(VELSAR_DEVSERVER_PATH, std::move(args), kHangGuard) {}
};

TEST(DevServerCommand, ServesUntilAStopSignalThenExitsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A new directory for each signal, so the second run also starts at basis 0 and its
    // transaction gets t 1. It is declared before the process and so destroyed after it, which
    // keeps the store in place while the program runs.
    store::test::TempDir dir;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    DevServerProcess p({"--listen", "127.0.0.1:0", "--database", "shop", "--store",
                        dir.path().string()});
    // The chosen port is known from this line alone, so it must be read before a client can
    // connect.
    std::string line = p.first_line();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    std::string address = line.substr(std::string("listening on ").size());
    // The line must name the port actually bound, not repeat the one requested.
    EXPECT_NE(address, "127.0.0.1:0");
    auto stub = v1::Transactor::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    v1::TransactRequest request;
    request.set_database("shop");
    request.set_protocol_version(2);
    // An empty list of operations is still a transaction: it moves the basis to 1.
    request.set_tx_data(protocol::encode_edn(vec({})));
    v1::TransactResponse response;
    grpc::ClientContext ctx;
    guard(ctx);
    ASSERT_TRUE(stub->Transact(&ctx, request, &response).ok());
    EXPECT_EQ(response.basis_t(), 1u);
    // --store names the data directory; the store is its subdirectory "store".
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "roots" / "db:shop"));
    int status = p.stop(signal);
    // Dying from the signal would not count as an exit, so this proves that the program handled
    // the signal and ended by itself. Status 0 then marks a clean stop.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(DevServerCommand, PeerServerFlagServesPeerServerOnTheSamePort) {
  // Transactor and peer server share the one address given; no second port is configured.
  DevServerProcess p({"--listen", "127.0.0.1:0", "--database", "shop", "--token", "t0k",
                      "--peer-server"});
  std::string line = p.first_line();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  std::string address = line.substr(std::string("listening on ").size());
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto transactor = v1::Transactor::NewStub(channel);
  auto peer_server = v1::PeerServer::NewStub(channel);

  v1::TransactRequest tx;
  tx.set_database("shop");
  tx.set_protocol_version(2);
  tx.set_tx_data(protocol::encode_edn(vec({})));
  v1::TransactResponse tx_reply;
  grpc::ClientContext tx_ctx;
  guard(tx_ctx);
  // With `--token` set, the call carries the token as bearer metadata.
  tx_ctx.AddMetadata("authorization", "Bearer t0k");
  ASSERT_TRUE(peer_server->Transact(&tx_ctx, tx, &tx_reply).ok());
  EXPECT_EQ(tx_reply.basis_t(), 1u);

  v1::DbStatsRequest stats;
  stats.mutable_db()->set_database("shop");
  // The same request is sent with and without the token, so the refusal can come from nothing but
  // the missing header.
  for (bool with_token : {true, false}) {
    v1::DbStatsResponse reply;
    // gRPC allows a client context to serve one call, so each request makes its own.
    grpc::ClientContext ctx;
    guard(ctx);
    if (with_token) ctx.AddMetadata("authorization", "Bearer t0k");
    grpc::Status status = peer_server->DbStats(&ctx, stats, &reply);
    if (with_token) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply.basis_t(), 1u);  // the transaction made through the peer server
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }
  }
  int status = p.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerCommand, ARefusedCommandLineExitsWithTwo) {
  // `--database` is missing, so the command line is refused before anything is served.
  DevServerProcess p({"--listen", "127.0.0.1:0"});
  EXPECT_EQ(p.first_line(), "");
  // No signal is sent: the program has to end by itself, and status 2 tells a refused command line
  // from the 0 of a normal stop.
  int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace velsar::standin::devserver_test
