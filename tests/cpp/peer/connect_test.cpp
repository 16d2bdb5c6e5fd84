// Connection::connect and the start of its subscription loop against scripted transactors on
// 127.0.0.1: the endpoint loop, the handshake checks, the backfill and the snapshot start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/connection.hpp"
#include "store/discovery.hpp"
#include "testing/encrypted_store_writer.hpp"
#include "testing/grpc_test_server.hpp"
#include "testing/store_writer.hpp"
#include "testing/wire_encoders.hpp"
#include "tests/cpp/peer/items.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using namespace std::chrono_literals;
using runtime::support::block_on;
using runtime::support::eventually;
using test::handshake_item;
using test::name_report;
using test::requested_basis;
using test::stream_of;
using standin::ClosedPort;
using standin::Script;
using standin::ScriptedServer;
namespace wt = velsar::standin;

constexpr const char* kSubscribe = "/velsar.v1.Transactor/Subscribe";

using Connected = std::expected<std::shared_ptr<Connection>, PeerError>;

// Takes the config by value so that it lives in the coroutine frame for the whole connect. The
// optional gives the result an empty state, which an expected of these types need not have; this
// coroutine always fills it.
asio::awaitable<std::optional<Connected>> connect_boxed(ConnectConfig config) {
  co_return co_await Connection::connect(std::move(config));
}

// Blocks the calling thread until connect has finished. The dereference relies on connect_boxed
// returning a filled optional.
Connected connect(ConnectConfig config) { return *block_on(connect_boxed(std::move(config))); }

std::string closed_endpoint(const ClosedPort& port) {
  return "http://127.0.0.1:" + std::to_string(port.port());
}

// Backoffs of 1 to 4 ms keep waits between attempts short. Tests that inspect the value after the
// scripted stream has ended raise initial_backoff to an hour, so the subscription loop does not
// reconnect during their checks.
ConnectConfig fast_config(std::vector<std::string> endpoints) {
  ConnectConfig config;
  config.endpoints = std::move(endpoints);
  config.database = "shop";
  config.initial_backoff = 1ms;
  config.max_backoff = 4ms;
  return config;
}

// Any other kind of error gives an empty string, so a comparison with an expected text fails
// cleanly instead of reading an alternative the error does not hold.
std::string message_of(const PeerError& e) {
  return e.kind() == PeerError::Kind::Message ? e.as<PeerError::Message>().text : "";
}

TEST(Connect, NoEndpointsIsRefusedAtOnce) {
  Connected c = connect(fast_config({}));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(message_of(c.error()), "no endpoints configured");
}

// Each block lists two endpoints whose failures differ, so the index or the error that comes back
// shows which endpoint decided the outcome.
TEST(Connect, TriesTheEndpointsInOrderAndKeepsTheLastError) {
  ClosedPort closed;
  ScriptedServer accepting;
  accepting.set_script(kSubscribe, stream_of({handshake_item(0)}));
  ScriptedServer refusing;
  refusing.set_script(kSubscribe,
                      stream_of({}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")));

  {
    SCOPED_TRACE("refused connection, then accepting");
    Connected c = connect(fast_config({closed_endpoint(closed), accepting.endpoint()}));
    ASSERT_TRUE(c.has_value());
    // The index counts from zero in the configured order, so 1 is the second endpoint, the one
    // that accepted.
    EXPECT_EQ((*c)->inner()->endpoint_index.load(), 1u);
  }
  {
    SCOPED_TRACE("Subscribe refused, then accepting");
    Connected c = connect(fast_config({refusing.endpoint(), accepting.endpoint()}));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->inner()->endpoint_index.load(), 1u);
  }
  {
    SCOPED_TRACE("both refuse: the last endpoint's error");
    // The same two bad endpoints are tried in both orders. With the closed port last the error is
    // a Transport error; with the unparsable text last it is the bad endpoint message, so the
    // earlier error is the one dropped.
    Connected c = connect(fast_config({"not a uri", closed_endpoint(closed)}));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), PeerError::Kind::Transport);
    c = connect(fast_config({closed_endpoint(closed), "not a uri"}));
    ASSERT_FALSE(c.has_value());
    // rfind with position 0 matches only at the start of the text, so the rest of the message may
    // vary.
    EXPECT_EQ(message_of(c.error()).rfind("bad endpoint: ", 0), 0u) << message_of(c.error());
  }
  {
    SCOPED_TRACE("the last endpoint refuses Subscribe");
    Connected c = connect(fast_config({closed_endpoint(closed), refusing.endpoint()}));
    ASSERT_FALSE(c.has_value());
    // A refusal by the server itself stays a Status error with its gRPC code, distinct from the
    // Transport error of a port that cannot be reached.
    ASSERT_EQ(c.error().kind(), PeerError::Kind::Status);
    EXPECT_EQ(c.error().as<PeerError::Status>().status.error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
  }
}

// The fallback would complete a handshake at once, so a connect that moved on after a broken
// stream would succeed here. In each case the first server accepts Subscribe and then fails in the
// handshake or the backfill, and that failure must be the result.
TEST(Connect, AfterAnAcceptedSubscribeNoOtherEndpointIsTried) {
  ScriptedServer fallback;
  fallback.set_script(kSubscribe, stream_of({handshake_item(0)}));
  v1::SubscribeItem no_item;
  struct Case {
    const char* name;
    Script script;
    PeerError::Kind kind;
    // Left empty where only the kind of error is compared.
    std::string message;
  };
  // A handshake at basis 2 followed by a report for transaction 1 still owes transaction 2, so the
  // end of that stream is an error. A default item carries nothing and does not count as a
  // handshake, which gives the same message as a stream that ends straight away.
  const std::vector<Case> cases = {
      {"a report first", stream_of({name_report(1, 1000, "ann")}), PeerError::Kind::Message,
       "subscription must begin with a handshake"},
      {"ended before any message", stream_of({}), PeerError::Kind::Message,
       "subscription ended before handshake"},
      {"a message without an item", stream_of({no_item}), PeerError::Kind::Message,
       "subscription ended before handshake"},
      {"a schema that does not decode", stream_of({handshake_item(0, "\x01")}),
       PeerError::Kind::Codec, ""},
      {"backfill cut short", stream_of({handshake_item(2), name_report(1, 1000, "ann")}),
       PeerError::Kind::Message, "subscription ended during backfill"},
      {"backfill status", stream_of({handshake_item(2)}, grpc::Status(grpc::StatusCode::ABORTED, "x")),
       PeerError::Kind::Status, ""},
      {"backfill payload that does not decode",
       stream_of({handshake_item(1), test::report_item(1, 5, "\xff")}), PeerError::Kind::Codec, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its script apart from the others, while the fallback is
    // shared, so the single check after the loop covers every case.
    ScriptedServer first;
    first.set_script(kSubscribe, c.script);
    Connected connected = connect(fast_config({first.endpoint(), fallback.endpoint()}));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(connected.error()), c.message);
    }
  }
  EXPECT_TRUE(fallback.calls().empty());
}

// Transaction 1 is applied once; the heartbeat, the item without content, the repeated report and
// the index basis leave the value alone. Transaction 2 carries no datoms but still moves the basis
// and records its instant, and transaction 3 reaches the handshake's basis, where connect may
// return.
TEST(Connect, BackfillsToTheHandshakesBasisSkippingWhatChangesNothing) {
  ScriptedServer server;
  v1::SubscribeItem no_item;
  server.set_script(kSubscribe,
                    stream_of({handshake_item(3), name_report(1, 1001, "ann"), test::heartbeat_item(1),
                               no_item, name_report(1, 1001, "ann"), test::index_basis_item(1),
                               test::report_item(2, 2000, test::datoms_payload({})),
                               name_report(3, 1003, "cy")}));
  ConnectConfig config = fast_config({server.endpoint()});
  config.initial_backoff = 1h;  // the loop stays asleep after the stream ends
  Connected c = connect(std::move(config));
  ASSERT_TRUE(c.has_value()) << message_of(c.error());
  const db::Db value = (*c)->db();
  // The five recorded datoms counted below are the names ann and cy and the instants of
  // transactions 1, 2 and 3.
  EXPECT_EQ(value.basis_t(), 3u);
  // Three transactions, each with its instant datom; the duplicate is applied once.
  EXPECT_EQ(value.recorded().size(), 5u);
  EXPECT_EQ(value.instants().instant_of(2), 2000);
  // No storage is configured, so there is no snapshot to start from and the subscription asks for
  // everything after basis 0.
  EXPECT_EQ(requested_basis(server.calls().at(0)), 0u);
}

TEST(Connect, AHandshakeAtBasisZeroStartsAnEmptyValueOverItsSchema) {
  ScriptedServer server;
  // The third argument is the heartbeat interval in milliseconds, read back from the connection at
  // the end of the test. With basis 0 no report is owed, so the handshake alone completes connect.
  server.set_script(kSubscribe, stream_of({handshake_item(0, test::person_schema(true), 40)}));
  ConnectConfig config = fast_config({server.endpoint()});
  config.initial_backoff = 1h;
  Connected c = connect(std::move(config));
  ASSERT_TRUE(c.has_value());
  const db::Db value = (*c)->db();
  EXPECT_EQ(value.basis_t(), 0u);
  EXPECT_TRUE(value.schema().get(101).has_value());
  EXPECT_EQ((*c)->inner()->heartbeat_interval_ms.load(), 40u);
}

// A published snapshot at basis 3 (two names) in a file-system store.
struct Published {
  // Must be declared before writer, which is created from its path. Members are destroyed in
  // reverse order, so the directory also outlasts the writer.
  store::test::TempDir dir;
  wt::FsStoreWriter writer = *wt::FsStoreWriter::create(dir.path());

  // The two names always belong to transactions 1 and 2, whatever basis is passed. The basis is
  // only the number published with them, so a test can claim 100 or 120 without writing that many
  // transactions.
  explicit Published(std::uint64_t basis) {
    std::vector<core::Datom> datoms;
    for (std::uint64_t t = 1; t <= 2; ++t) {
      datoms.push_back({1000 + t, 100, core::Value::of_str("snap"), core::tx_entity_id(t), true});
    }
    // The interner starts empty, so color/red gets id 0, which a later test looks up to show that
    // the snapshot's naming was loaded.
    core::KeywordInterner interner;
    interner.intern(core::Keyword::parse("color/red"));
    EXPECT_TRUE(wt::publish_snapshot(
        writer, "shop", datoms, basis,
        wt::encode_metadata(test::person_schema(), wt::encode_naming(interner))));
  }
  // Opens the directory this object owns, so the Published must stay alive as long as the storage
  // is read.
  std::shared_ptr<PeerStorage> storage() const {
    return std::make_shared<DiscoveredPeerStorage>(
        *store::DiscoveredStoreSpec::open_existing_filesystem(dir.path()));
  }
};

// The subscription asks for what follows basis 3. The report for transaction 3 is skipped because
// the snapshot already covers it, and 4 and 5 are applied, which brings the value to the
// handshake's basis of 5.
TEST(Connect, StartsFromAPublishedSnapshotAndBackfillsFromItsBasis) {
  Published published(3);
  ScriptedServer server;
  v1::SubscribeItem no_item;
  // The snapshot's own transaction again, a message without an item, then the two after it.
  server.set_script(kSubscribe, stream_of({handshake_item(5, test::person_schema(true)),
                                           name_report(3, 1003, "old"), no_item,
                                           name_report(4, 1004, "dee"),
                                           name_report(5, 1005, "eve")}));
  ConnectConfig config = fast_config({server.endpoint()}).with_storage(published.storage());
  config.initial_backoff = 1h;
  Connected c = connect(std::move(config));
  ASSERT_TRUE(c.has_value()) << message_of(c.error());
  EXPECT_EQ(requested_basis(server.calls().at(0)), 3u);
  const db::Db value = (*c)->db();
  EXPECT_EQ(value.basis_t(), 5u);
  EXPECT_EQ(value.values(1001, 100), std::vector<core::Value>{core::Value::of_str("snap")});
  EXPECT_EQ(value.values(1005, 100), std::vector<core::Value>{core::Value::of_str("eve")});
  EXPECT_TRUE(value.values(1003, 100).empty()) << "a transaction at the snapshot's basis is held";
  // Two datoms come from the snapshot; transactions 4 and 5 add a name and an instant each, which
  // makes the other four.
  EXPECT_EQ(value.recorded().size(), 2u + 4u);
  EXPECT_TRUE(value.schema().get(101).has_value()) << "the handshake's schema is installed";
  // The backfill and the handshake's schema must not disturb the keyword ids that came with the
  // snapshot.
  EXPECT_EQ(value.interner().get(core::Keyword::parse("color/red")), 0u);
}

TEST(Connect, ASnapshotAtTheHandshakesBasisNeedsNoBackfill) {
  // Equal to the handshake's basis, so the distance to backfill is zero and connect returns
  // without reading another item.
  Published published(100);
  ScriptedServer server;
  // A report after the handshake would fail the backfill if it were read.
  server.set_script(kSubscribe, stream_of({handshake_item(100, test::person_schema(true)),
                                           test::report_item(101, 1, "\xff")}));
  ConnectConfig config = fast_config({server.endpoint()}).with_storage(published.storage());
  config.initial_backoff = 1h;
  Connected c = connect(std::move(config));
  ASSERT_TRUE(c.has_value()) << message_of(c.error());
  EXPECT_EQ((*c)->db().basis_t(), 100u);
  // The schema must be taken from the handshake on this path too, although no report is applied
  // after it.
  EXPECT_TRUE((*c)->db().schema().get(101).has_value());
}

// The snapshot's basis may be at most the handshake's: 3 against 5 and 100 against 100 are
// accepted above, while 120 against 100 would put the peer ahead of its transactor.
TEST(Connect, ASnapshotNewerThanTheTransactorIsRefused) {
  Published published(120);
  ScriptedServer server;
  server.set_script(kSubscribe, stream_of({handshake_item(100)}));
  Connected c = connect(fast_config({server.endpoint()}).with_storage(published.storage()));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(message_of(c.error()),
            "published snapshot basis 120 is newer than transactor basis 100");
}

TEST(Connect, ASnapshotFailureEndsConnectBeforeAnyEndpoint) {
  Published published(3);
  // Replaces the root under which the snapshot of database shop is found, so the blobs are still
  // there but the root no longer parses.
  ASSERT_TRUE(published.writer.put_root("db:shop", "velsar-root-v9\n1\n"));
  ScriptedServer server;
  server.set_script(kSubscribe, stream_of({handshake_item(3)}));
  Connected c = connect(fast_config({server.endpoint()}).with_storage(published.storage()));
  ASSERT_FALSE(c.has_value());
  ASSERT_EQ(c.error().kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(c.error().as<PeerError::Snapshot>().error.kind(), SnapshotError::Kind::MalformedRoot);
  // The server is ready to accept, so an empty call list shows that the snapshot is loaded before
  // the endpoint loop begins.
  EXPECT_TRUE(server.calls().empty());
}

TEST(Connect, AnEncryptedSnapshotLoadsOnlyWithAKeySource) {
  store::test::TempDir dir;
  auto writer = *wt::FsStoreWriter::create(dir.path());
  const auto keys = wt::make_encrypted_keys(*crypt::KeyId::create("kek-a"), 4, {1, 2});
  const std::vector<core::Datom> datoms = {
      {1001, 100, core::Value::of_str("secret"), core::tx_entity_id(1), true}};
  wt::PublishOptions options;
  options.keys_per_segment = 1;
  ASSERT_TRUE(wt::publish_encrypted_snapshot(
      writer, "shop", keys, datoms, 2,
      wt::encode_metadata(test::person_schema(), wt::encode_naming(core::KeywordInterner())),
      options));
  auto storage = std::make_shared<DiscoveredPeerStorage>(
      *store::DiscoveredStoreSpec::open_existing_filesystem(dir.path()));
  ScriptedServer server;
  // The handshake is at the snapshot's own basis of 2, so nothing is backfilled and the name read
  // at the end can only come from the decrypted snapshot.
  server.set_script(kSubscribe, stream_of({handshake_item(2)}));

  // Both attempts use the same storage and server; the keyring is the only difference that matters
  // to the load. The refusal can name the key, so the key's id is readable without the key itself.
  Connected refused = connect(fast_config({server.endpoint()}).with_storage(storage));
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(refused.error().as<PeerError::Snapshot>().error.message(),
            "database \"shop\" is encrypted under key kek-a; no storage key is configured");
  EXPECT_TRUE(server.calls().empty());

  ConnectConfig config = fast_config({server.endpoint()}).with_storage(storage);
  // Must be set before connect, since the snapshot is read before any endpoint is tried.
  config.keyring = keys.keyring;
  config.initial_backoff = 1h;
  Connected c = connect(std::move(config));
  ASSERT_TRUE(c.has_value()) << message_of(c.error());
  EXPECT_EQ((*c)->db().basis_t(), 2u);
  EXPECT_EQ((*c)->db().values(1001, 100), std::vector<core::Value>{core::Value::of_str("secret")});
}

}  // namespace
}  // namespace velsar::peer
