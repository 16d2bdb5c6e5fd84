// The PostgreSQL connection string as outside input: what is refused before any connection is
// made, and the parameters handed to libpq. Needs no server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/pg_settings.hpp"
#include "store/postgres_store.hpp"
#include "store/trust_roots.hpp"
#include "tests/cpp/store/scoped_env.hpp"
#include "tests/cpp/store/tcp_relay.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store {
namespace {

using test::ScopedEnv;

constexpr std::string_view kPassword = "pw-Z7q'x\\s3cr3t";

TEST(PgSettings, RefusedStringsFailWithPoolConfigAndNeverShowThePassword) {
  struct Case {
    std::string conninfo;
    std::string text;
  };
  // The password sits beside the faulty part in many of these strings, so a message that quoted
  // its surroundings would fail the search further down.
  const std::string pw = "password=s3cr3t-pw";
  // The string with an embedded NUL needs its explicit length: built from the plain literal it
  // would stop at dbname=x and be a complete, valid string. passfile='' shows that a refused
  // keyword is refused even with an empty value, and dbname='' that an empty name counts as no
  // database.
  const std::vector<Case> cases = {
      {"host=a dbname", "the connection string cannot be parsed"},
      {pw + " junk", "the connection string cannot be parsed"},
      {"host=a " + pw + " dbname='unterminated", "the connection string cannot be parsed"},
      {"postgresql://u:s3cr3t-pw@[::1/db", "the connection string cannot be parsed"},
      {std::string("host=a dbname=x\0 password=s3cr3t-pw", 36), "the connection string cannot be parsed"},
      {"host=a nosuchkeyword=1 dbname=x " + pw, "the connection string cannot be parsed"},
      {"host=a " + pw, "the connection string names no database"},
      {"host=a dbname='' " + pw, "the connection string names no database"},
      {"postgresql://u:s3cr3t-pw@h/", "the connection string names no database"},
      {"host=a dbname=x passfile=/tmp/p " + pw, "connection keyword \"passfile\" is not accepted"},
      {"host=a dbname=x service=prod " + pw, "connection keyword \"service\" is not accepted"},
      {"host=a dbname=x sslkey=/k " + pw, "connection keyword \"sslkey\" is not accepted"},
      {"host=a dbname=x sslcert=/c", "connection keyword \"sslcert\" is not accepted"},
      {"host=a dbname=x sslrootcert=/r", "connection keyword \"sslrootcert\" is not accepted"},
      {"host=a dbname=x sslcrl=/r", "connection keyword \"sslcrl\" is not accepted"},
      {"host=a dbname=x sslpassword=x", "connection keyword \"sslpassword\" is not accepted"},
      {"host=a dbname=x options='-c x=1'", "connection keyword \"options\" is not accepted"},
      {"host=a dbname=x requirepeer=root", "connection keyword \"requirepeer\" is not accepted"},
      {"host=a dbname=x gssencmode=require", "connection keyword \"gssencmode\" is not accepted"},
      {"host=a dbname=x passfile=''", "connection keyword \"passfile\" is not accepted"},
      {"postgresql://u:s3cr3t-pw@h/db?sslkey=/k", "connection keyword \"sslkey\" is not accepted"},
      {"postgresql://h/db?service=prod", "connection keyword \"service\" is not accepted"},
      {"host=a dbname=x sslmode=maybe", "sslmode must be one of disable, allow, prefer, require, "
                                        "verify-ca, verify-full"},
      {"host=a dbname=x connect_timeout=soon", "connect_timeout must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto settings = PgSettings::parse(c.conninfo);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), StoreError::pool_config(c.text));
    // s3cr3t is the piece shared by the keyword and URI forms of the password, so one search
    // covers both; cases without a password pass it trivially.
    EXPECT_EQ(settings.error().message().find("s3cr3t"), std::string::npos);
    // create_pool gives the same answer (the trust roots load first and are there).
    auto store = PostgresBlobStore::create_pool(c.conninfo);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), settings.error());
  }
}

TEST(PgSettings, AServiceNamedByTheEnvironmentIsRefusedRatherThanRead) {
  ScopedEnv service("PGSERVICE", "prod");
  auto settings = PgSettings::parse("host=a dbname=x");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind(), StoreError::Kind::PoolConfig);
  EXPECT_NE(settings.error().message().find("PGSERVICE"), std::string::npos);
}

// Whether TLS may be used follows sslmode; whenever it is, the certificate and host name are
// verified against the roots given.
TEST(PgSettings, EveryTlsAttemptVerifiesTheServerAndItsName) {
  struct Case {
    std::string sslmode;  // as written in the string; empty: not given
    std::vector<std::string> modes;
  };
  // allow and prefer give the same two modes in opposite order: allow starts plain, prefer starts
  // with verified TLS. require and verify-ca are raised to verify-full, and leaving sslmode out
  // behaves as prefer does.
  const std::vector<Case> cases = {
      {"", {"verify-full", "disable"}},
      {"disable", {"disable"}},
      {"allow", {"disable", "verify-full"}},
      {"prefer", {"verify-full", "disable"}},
      {"require", {"verify-full"}},
      {"verify-ca", {"verify-full"}},
      {"verify-full", {"verify-full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sslmode);
    auto settings = PgSettings::parse("host=db.example dbname=x" +
                                      (c.sslmode.empty() ? "" : " sslmode=" + c.sslmode));
    ASSERT_TRUE(settings);
    const auto attempts = settings->attempts("/roots.pem");
    ASSERT_EQ(attempts.size(), c.modes.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_NE(attempts[i].find("sslmode='" + c.modes[i] + "'"), std::string::npos);
      // A plain attempt gets a path that cannot exist, since /dev/null is not a directory, so
      // libpq finds no root file there; only the TLS attempts carry the path passed in.
      const std::string roots = c.modes[i] == "disable" ? "/dev/null/none" : "/roots.pem";
      EXPECT_NE(attempts[i].find("sslrootcert='" + roots + "'"), std::string::npos);
    }
  }
}

TEST(PgSettings, NoFileOrEnvironmentFillsWhatTheStringLeavesOut) {
  ScopedEnv user("USER", "the_user");
  auto settings = PgSettings::parse("dbname=x");
  ASSERT_TRUE(settings);
  const std::string attempt = settings->attempts("/r")[0];
  // Each of these is written out, even when empty or unusable, because libpq fills a missing
  // keyword from its PG variables, built-in defaults or files under the home directory. An empty
  // password alone would still let libpq consult a password file, hence the unusable passfile next
  // to it.
  for (const char* expected : {"host='/run/postgresql,/var/run/postgresql,/tmp'",
                               "user='the_user'", "password=''", "passfile='/dev/null/none'",
                               "sslcert='/dev/null/none'", "sslkey='/dev/null/none'",
                               "sslcrl='/dev/null/none'", "port='5432'", "options=''",
                               "connect_timeout='0'", "gssencmode='disable'"}) {
    EXPECT_NE(attempt.find(expected), std::string::npos) << expected << " in " << attempt;
  }
  EXPECT_EQ(attempt.find("service"), std::string::npos);

  // An empty user takes the default too; hostaddr alone keeps the socket directories out.
  auto empty_user = PgSettings::parse("user='' hostaddr=127.0.0.1 dbname=x");
  ASSERT_TRUE(empty_user);
  EXPECT_NE(empty_user->attempts("/r")[0].find("user='the_user'"), std::string::npos);
  EXPECT_EQ(empty_user->attempts("/r")[0].find("/run/postgresql"), std::string::npos);
}

TEST(PgSettings, ValuesAreQuotedSoTheyCannotAddKeywords) {
  // In the string the parser sees, the quote after a is escaped with a backslash, so the value
  // runs on to the last quote and swallows what looks like an sslmode setting.
  auto settings =
      PgSettings::parse(std::string("host=h dbname=x password='") + "a\\' sslmode=disable'");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->password(), "a' sslmode=disable");
  const std::string attempt = settings->attempts("/r")[0];
  // Writing the value back must escape the quote again. Left bare, it would end the password after
  // a, and sslmode=disable would become a setting of its own, turning TLS off.
  EXPECT_NE(attempt.find("password='a\\' sslmode=disable'"), std::string::npos);
}

TEST(PgSettings, HostNamesAreResolvedBeforeLibpqSeesThem) {
  auto settings = PgSettings::parse("host=/sock,localhost port=5,6 dbname=x");
  ASSERT_TRUE(settings);
  auto targets = settings->resolve_hosts();
  ASSERT_TRUE(targets && *targets) << targets.error();
  const auto& t = **targets;
  // The socket directory keeps an empty address; localhost has one entry per address.
  EXPECT_TRUE(t.host.starts_with("/sock,localhost")) << t.host;
  EXPECT_TRUE(t.hostaddr.starts_with(",")) << t.hostaddr;
  EXPECT_NE(t.hostaddr.find("127.0.0.1"), std::string::npos) << t.hostaddr;
  // Only the start is compared because the number of addresses of localhost depends on the
  // machine. With two of them the port list would be 5,6,6, as host, hostaddr and port have to
  // stay in step entry by entry.
  EXPECT_TRUE(t.port.starts_with("5,6")) << t.port;
  const std::string attempt = settings->attempts("/r", &t)[0];
  EXPECT_NE(attempt.find("hostaddr='" + t.hostaddr + "'"), std::string::npos);
  // The name travels beside the address: libpq connects to hostaddr but checks the certificate
  // against host, so dropping it would leave verify-full without a name to compare.
  EXPECT_NE(attempt.find("host='" + t.host + "'"), std::string::npos);

  // An address given by the string itself is used as it is.
  auto given = PgSettings::parse("host=db.example hostaddr=10.0.0.1 dbname=x");
  ASSERT_TRUE(given);
  auto none = given->resolve_hosts();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto uneven = PgSettings::parse("host=a,b port=1,2,3 dbname=x");
  // The uneven lists pass parse() and are refused only by resolve_hosts(), with the counts in the
  // message rather than a lookup error for a or b.
  ASSERT_TRUE(uneven);
  auto refused = uneven->resolve_hosts();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the connection string lists 3 ports for 2 hosts");
}

TEST(PgSettings, RedactTakesOutEveryCopyOfTheSecret) {
  EXPECT_EQ(redact("a pw b pw", "pw"), "a <redacted> b <redacted>");
  // An empty secret needs its own handling, since an empty search text matches at every position.
  EXPECT_EQ(redact("nothing", ""), "nothing");
  EXPECT_EQ(redact("pwpw", "pw"), "<redacted><redacted>");
}

TEST(PostgresBlobStore, CreatePoolConnectsNowhere) {
  test::TcpRelay relay("127.0.0.1", 9);  // nothing behind it: only accepts are counted
  relay.start();
  auto store = PostgresBlobStore::create_pool(
      "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=x password=p");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pool().open(), 0u);
  EXPECT_EQ(relay.accepted(), 0u);
  EXPECT_EQ(store->pool().max_size(), PostgresBlobStore::max_connections());
  EXPECT_GE(PostgresBlobStore::max_connections(), 2u);
  EXPECT_EQ(PostgresBlobStore::max_connections() % 2, 0u);
}

// Takes connections (the kernel completes them) and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then writes the chosen port back into the same struct. The calls are chained so that the
    // port is read back only after bind and listen have succeeded.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(at.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PostgresBlobStore, ConnectTimeoutBoundsEachAttemptAgainstASilentServer) {
  SilentServer silent;
  auto store = PostgresBlobStore::create_pool("host=127.0.0.1 port=" +
                                              std::to_string(silent.port()) +
                                              " dbname=x password=secret-pw connect_timeout=1");
  ASSERT_TRUE(store);
  auto conn = *runtime::support::block_on(
      [](PostgresBlobStore s)
          -> asio::awaitable<std::optional<std::expected<PooledConnection, StoreError>>> {
        co_return co_await s.client();
      }(*store));
  // connect_timeout=1 is applied as 2 seconds, and to each attempt separately, so with two
  // attempts this test takes about four seconds.
  ASSERT_FALSE(conn);
  // Both attempts of the default sslmode (verified TLS, then plain) time out.
  EXPECT_EQ(conn.error().message(),
            "PostgreSQL connection pool failed: timeout expired after 2 seconds; "
            "timeout expired after 2 seconds");
  // A failed attempt must give up its place in the pool; otherwise a few failures would use up the
  // limit.
  EXPECT_EQ(store->pool().open(), 0u);
}

TEST(TrustRoots, NoLoadableRootIsNativeCertsWithTheListOfErrors) {
  ScopedEnv file("SSL_CERT_FILE", "/nonexistent/roots.pem");
  // Both variables are needed: with one left unset, the system's own certificates could still be
  // found and the load would succeed.
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent/certs");
  auto roots = TrustRoots::load();
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().kind(), StoreError::Kind::NativeCerts);
  const std::string text = roots.error().message();
  EXPECT_TRUE(text.starts_with("cannot load native certificate roots for PostgreSQL TLS: [\""))
      << text;
  EXPECT_TRUE(text.ends_with("\"]")) << text;
  EXPECT_NE(text.find("/nonexistent/roots.pem"), std::string::npos);
  EXPECT_NE(text.find("/nonexistent/certs"), std::string::npos);

  auto store = PostgresBlobStore::create_pool("host=h dbname=x");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::NativeCerts);
}

TEST(TrustRoots, SkipsWhatCannotBeReadAndKeepsTheRest) {
  const char* ca = std::getenv("VELSAR_PG_CA");
  std::string file = ca ? ca : "/etc/ssl/certs/ca-certificates.crt";
  ScopedEnv f("SSL_CERT_FILE", file.c_str());
  test::TempDir junk;
  // The header makes this look like a certificate while the body cannot be decoded. The temporary
  // stream closes at the end of the statement, so the bytes are written out before load() reads
  // them.
  std::ofstream(junk.path() / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  // A colon separates the directories, here one that is missing and one with only the broken file,
  // so the single source of usable roots is SSL_CERT_FILE.
  const std::string dirs = "/nonexistent/certs:" + junk.path().string();
  ScopedEnv d("SSL_CERT_DIR", dirs.c_str());
  auto roots = TrustRoots::load();
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_GE((*roots)->count(), 1u);
}

}  // namespace
}  // namespace velsar::store
