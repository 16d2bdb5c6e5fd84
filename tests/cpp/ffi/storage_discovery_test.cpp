// Storage discovery against real gRPC servers on loopback: the stand-in transactor and scripted
// catalog replies for the backends it does not serve.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "ffi/storage_discovery.hpp"
#include "store/segment_cache.hpp"
#include "store/store_error.hpp"
#include "testing/grpc_test_server.hpp"
#include "tests/cpp/ffi/fixture.hpp"

namespace velsar::ffi::test {
namespace {

namespace fs = std::filesystem;
using Spec = store::DiscoveredStoreSpec;

// The full gRPC method path, in the form /package.Service/Method. Scripts are registered under
// this string, so it has to match the path the client really calls.
constexpr const char* kStorageInfo = "/velsar.v1.Catalog/GetStorageInfo";
// Nothing listens on port 1 of the loopback address: connections are refused at once.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

// The last two fields stay unset, so a test that needs a token assigns it on the returned value
// before handing that value over.
StorageDiscovery discovery(std::vector<std::string> endpoints, std::string database = "db") {
  return StorageDiscovery{std::move(endpoints), std::move(database), std::nullopt, std::nullopt};
}

// A catalog that answers GetStorageInfo with `reply`.
std::unique_ptr<standin::ScriptedServer> catalog_answering(const v1::GetStorageInfoResponse& reply) {
  auto server = std::make_unique<standin::ScriptedServer>();
  // The script holds serialized bytes, not a message, so the client under test does its own
  // parsing of the reply.
  server->set_script(kStorageInfo, standin::Script{{reply.SerializeAsString()}});
  return server;
}

// Captureless lambdas convert to this plain function pointer. A null `set` leaves the storage
// field absent, while a lambda that does nothing still runs mutable_storage(), which marks the
// field present but empty. The two replies differ on the wire, and the backend table below covers
// both.
v1::GetStorageInfoResponse reply_with(void (*set)(v1::StorageConnection&)) {
  v1::GetStorageInfoResponse reply;
  reply.set_basis_t(3);
  if (set) set(*reply.mutable_storage());
  return reply;
}

// Which backend the description sets decides what to open; the other fields are never read.
TEST(StorageDiscovery, StoreSpecFromConnectionByBackend) {
  struct Case {
    const char* what;
    v1::StorageConnection connection;
    Spec expected;
  };
  std::vector<Case> cases;
  // A connection with no backend set gives Unsupported without a text, which keeps it distinct
  // from a backend that is known but refused.
  cases.push_back({"none", {}, {Spec::Unsupported{std::nullopt}}});
  {
    v1::StorageConnection c;
    // Called only for its side effect: a mutable accessor marks the submessage as present even
    // when none of its fields is set.
    c.mutable_memory();
    cases.push_back({"memory", c, {Spec::Unsupported{std::string(store::kMemoryRefusal)}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_filesystem()->set_data_dir("/srv/db");
    cases.push_back({"filesystem", c, {Spec::Filesystem{"/srv/db/store"}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_filesystem()->set_data_dir("");
    // An empty data_dir must give the relative path "store". Gluing the strings together with a
    // slash would give "/store", at the root of the file system.
    cases.push_back({"filesystem, empty data_dir", c, {Spec::Filesystem{"store"}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_filesystem()->set_data_dir("rel/dir");
    cases.push_back({"filesystem, relative data_dir", c, {Spec::Filesystem{"rel/dir/store"}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_postgres()->set_connection_string("host=db dbname=x");
    cases.push_back({"postgres", c, {Spec::Postgres{"host=db dbname=x"}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_turso()->set_path("/x");
    cases.push_back({"turso", c, {Spec::Unsupported{std::string(store::kTursoRefusal)}}});
  }
  {
    v1::StorageConnection c;
    c.mutable_s3()->set_bucket("b");
    // The expected refusal is a fixed constant, so a text that repeated the bucket or the key
    // would fail the comparison.
    c.mutable_s3()->set_secret_access_key("secret");
    cases.push_back({"s3", c, {Spec::Unsupported{std::string(store::kS3Refusal)}}});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(discovered_store_spec(c.connection), c.expected) << c.what;
  }
}

TEST(StorageDiscovery, EmptyEndpointListFailsWithoutContactingAnyone) {
  // With no endpoints there is no last failure to hand back, so the error has to come from the
  // fixed text instead.
  auto r = await(discover_storage_backend(discovery({})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FfiError(FfiErrorKind::ConnectionFailed, std::string(kNoEndpointAccepted)));
}

// Backend names and what opening each gives, over a scripted catalog.
TEST(StorageDiscovery, BackendNamesAndRefusals) {
  struct Case {
    const char* name;
    void (*set)(v1::StorageConnection&);
    // Holds the backend's name, or the refusal text when naming fails as well.
    std::expected<std::string_view, std::string> backend;
    std::string open_error;  // empty: not opened here
  };
  const std::string no_backend(store::kNoBackendRefusal);
  const Case cases[] = {
      {"memory", [](v1::StorageConnection& c) { c.mutable_memory(); }, "memory",
       std::string(store::kMemoryRefusal)},
      {"turso", [](v1::StorageConnection& c) { c.mutable_turso()->set_path("/x"); }, "turso",
       std::string(store::kTursoRefusal)},
      {"s3", [](v1::StorageConnection& c) { c.mutable_s3()->set_bucket("b"); }, "s3",
       std::string(store::kS3Refusal)},
      {"storage without backend", [](v1::StorageConnection&) {},
       std::unexpected(no_backend), no_backend},
      {"no storage", nullptr, std::unexpected(no_backend), no_backend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = catalog_answering(reply_with(c.set));
    // Naming a backend and opening it are separate questions: memory, turso and s3 are named
    // successfully here and refused only by the open below.
    auto name = await(discover_storage_backend(discovery({server->endpoint()})));
    if (c.backend) {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, *c.backend);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error(), FfiError(FfiErrorKind::Storage, c.backend.error()));
    }
    // The server is asked a second time and its single script answers again. Opening fails for
    // each row in the table, including those whose name was found.
    auto opened = await(discover_storage(discovery({server->endpoint()})));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), FfiError(FfiErrorKind::Storage, c.open_error));
  }
}

TEST(StorageDiscovery, TheRequestCarriesTheDatabaseAndTheToken) {
  auto server = catalog_answering(reply_with([](v1::StorageConnection& c) { c.mutable_memory(); }));
  StorageDiscovery d = discovery({server->endpoint()}, "people");
  d.token = "sesame";
  ASSERT_TRUE(await(discover_storage_backend(std::move(d))));
  auto calls = server->calls();
  // One discovery makes exactly one call, and the check also guards the calls[0] accesses that
  // follow.
  ASSERT_EQ(calls.size(), 1u);
  v1::GetStorageInfoRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.database(), "people");
  // gRPC metadata keys are lowercase, so the lookup must be too.
  auto auth = calls[0].metadata.find("authorization");
  ASSERT_NE(auth, calls[0].metadata.end());
  EXPECT_EQ(auth->second, "Bearer sesame");
}

TEST(StorageDiscovery, AFailedEndpointIsSkippedAndTheFirstAnswerDecides) {
  auto no_storage = catalog_answering(reply_with(nullptr));
  auto memory = catalog_answering(reply_with([](v1::StorageConnection& c) { c.mutable_memory(); }));

  // The first endpoint refuses the connection and the second cannot be parsed. Both count as
  // failures of that endpoint alone, so the search goes on to the third and returns its answer.
  auto r = await(discover_storage_backend(discovery({kUnreachable, "not a uri", memory->endpoint()})));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "memory");

  // An answer without storage ends the search; the next endpoint is never asked.
  auto none = await(discover_storage_backend(discovery({no_storage->endpoint(), memory->endpoint()})));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), store::kNoBackendRefusal);
  // The one call comes from the first search above. Had the second search gone past the answer
  // without storage, the count would be 2.
  EXPECT_EQ(memory->calls().size(), 1u);
}

TEST(StorageDiscovery, TheLastFailureIsReported) {
  auto refusing = std::make_unique<standin::ScriptedServer>();
  refusing->set_script(kStorageInfo,
                       standin::Script{{}, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who?")});

  // The same two failures are tried in both orders. The reported error follows the position in the
  // list, so neither kind of failure takes precedence over the other.
  auto auth_last = await(discover_storage_backend(discovery({kUnreachable, refusing->endpoint()})));
  ASSERT_FALSE(auth_last);
  EXPECT_EQ(auth_last.error(),
            FfiError::from_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who?")));
  EXPECT_EQ(auth_last.error().kind(), FfiErrorKind::Authentication);
  // 16 is the numeric value of UNAUTHENTICATED in gRPC.
  EXPECT_EQ(auth_last.error().grpc_code(), 16);

  auto unreachable_last =
      await(discover_storage_backend(discovery({refusing->endpoint(), kUnreachable})));
  ASSERT_FALSE(unreachable_last);
  EXPECT_EQ(unreachable_last.error().kind(), FfiErrorKind::ConnectionFailed);
  // A refused connection is reported without a gRPC code, unlike the status the server returned
  // above.
  EXPECT_FALSE(unreachable_last.error().grpc_code());

  auto bad_uri = await(discover_storage_backend(discovery({"not a uri"})));
  ASSERT_FALSE(bad_uri);
  EXPECT_EQ(bad_uri.error().kind(), FfiErrorKind::Protocol);
  // Only the prefix is pinned, which leaves the rest of the message free to change.
  EXPECT_TRUE(bad_uri.error().message().starts_with("bad endpoint: ")) << bad_uri.error().message();
}

TEST(StorageDiscovery, AMissingFilesystemStoreIsReportedAndNothingIsCreated) {
  // The process id keeps test processes running at the same time apart. An old directory may still
  // exist under a reused id, so it is removed first.
  const fs::path data = fs::temp_directory_path() / ("velsar-discovery-" + std::to_string(::getpid()));
  fs::remove_all(data);
  // The data directory exists but its "store" child does not, so the open below fails on the store
  // itself and not on a missing parent.
  fs::create_directories(data);
  v1::GetStorageInfoResponse reply;
  reply.mutable_storage()->mutable_filesystem()->set_data_dir(data.string());
  auto server = catalog_answering(reply);

  // Naming the backend succeeds although there is no store on disk.
  auto name = await(discover_storage_backend(discovery({server->endpoint()})));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "filesystem");
  auto opened = await(discover_storage(discovery({server->endpoint()})));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), FfiErrorKind::Storage);
  EXPECT_EQ(opened.error().message(), "the transactor's local storage at " +
                                          (data / "store").string() +
                                          " is not reachable from this process");
  EXPECT_FALSE(fs::exists(data / "store"));
  fs::remove_all(data);
}

// Runs the transactor with its store in a directory of this process, so discovery finds a real
// file-system store. options() is virtual and reads data_dir, so it can be called only once this
// object is constructed: from a base constructor the override would not be reached.
class DiscoveryFromTransactor : public ServerFixture {
 protected:
  standin::StandInOptions options() const override {
    auto o = ServerFixture::options();
    o.store_dir = data_dir;
    return o;
  }
  void TearDown() override { fs::remove_all(data_dir); }
  // The name depends on the process id alone, so tests run in one process share the path. Removing
  // it in TearDown keeps one test's store and cache from reaching the next.
  fs::path data_dir =
      fs::temp_directory_path() / ("velsar-discovered-" + std::to_string(::getpid()));
};

// The development transactor's file-system store opens and a local peer loads its snapshot
// through it, with and without the segment cache.
TEST_F(DiscoveryFromTransactor, ALocalPeerReadsTheDiscoveredStore) {
  core::Edn::Items forms;
  ASSERT_TRUE(transactor->publish_snapshot());
  auto opened = await(discover_storage(discovery({server->endpoint()})));
  ASSERT_TRUE(opened) << opened.error().message();

  PeerHandle direct = connect(StorageRequest{});
  EXPECT_TRUE(await(direct.db()));
  const fs::path cache_dir = data_dir / "cache";
  PeerHandle cached = connect(StorageRequest{store::SegmentCacheConfig{cache_dir, 1 << 20, 1 << 16}});
  EXPECT_TRUE(await(cached.db()));
  EXPECT_TRUE(fs::exists(cache_dir));
  // Pointers let the loop use the handles without copying them. close() goes first because the
  // wait does not succeed on a peer that is still open.
  for (const PeerHandle* peer : {&direct, &cached}) {
    peer->close();
    EXPECT_TRUE(await(peer->wound_down(kCloseWaitLimit)));
  }
}

// Once a closed peer has wound down, its cache directory is free at once: a new peer opens it
// (no "already owned"), and the closed one wrote its index first.
TEST_F(DiscoveryFromTransactor, AClosedPeersCacheDirectoryIsFreeOnceItHasWoundDown) {
  ASSERT_TRUE(transactor->publish_snapshot());
  const StorageRequest request{store::SegmentCacheConfig{data_dir / "cache", 1 << 20, 1 << 16}};
  // The second and third rounds open a directory that another peer has just given up, which is
  // where a late release would show.
  for (int round = 0; round < 3; ++round) {
    PeerHandle peer = connect(request);
    ASSERT_TRUE(await(peer.db()));
    // Removing the index while the peer is open means the file found after the wait was written by
    // this peer, not left by an earlier round. Removing a file that does not exist is not an
    // error.
    fs::remove(data_dir / "cache" / "index");
    peer.close();
    ASSERT_TRUE(await(peer.wound_down(kCloseWaitLimit)));
    EXPECT_TRUE(fs::exists(data_dir / "cache" / "index"));
  }
}

// A reference taken before the close (an operation in flight) keeps the peer: the wait ends at
// its limit, and succeeds once the reference is gone.
TEST_F(DiscoveryFromTransactor, AnOperationInFlightHoldsTheWaitToItsLimit) {
  ASSERT_TRUE(transactor->publish_snapshot());
  PeerHandle peer = connect(StorageRequest{store::SegmentCacheConfig{data_dir / "cache", 1 << 20, 0}});
  // The result wraps the reference, so the later in_flight->reset() drops the reference inside it
  // and not the wrapper.
  auto in_flight = peer.state()->peer();
  ASSERT_TRUE(in_flight);
  EXPECT_FALSE(await(peer.wound_down(std::chrono::milliseconds(50))));  // not closed yet
  peer.close();
  // The peer is closed now, but in_flight still holds it, so this wait runs out as well, for a
  // different reason than the one before.
  EXPECT_FALSE(await(peer.wound_down(std::chrono::milliseconds(50))));
  in_flight->reset();
  EXPECT_TRUE(await(peer.wound_down(kCloseWaitLimit)));
  // Opening the same directory directly shows that the cache was released along with the last
  // reference.
  EXPECT_TRUE(store::SegmentCache::open({data_dir / "cache", 1 << 20, 0}).has_value());
}

TEST_F(DiscoveryFromTransactor, AnUnusableSegmentCacheIsAStorageError) {
  // The test above connects with a third value of 0, so the 0 in second place is what sets this
  // configuration apart.
  auto r = await(PeerHandle::connect_local({server->endpoint()}, "db", std::nullopt, std::nullopt,
                                           StorageRequest{store::SegmentCacheConfig{data_dir / "cache", 0, 0}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FfiErrorKind::Storage);
  EXPECT_FALSE(r.error().grpc_code());
}

TEST(ConnectFlows, EmptyEndpointsAndBlankRemoteEndpointAreRefused) {
  auto local = await(PeerHandle::connect_local({}, "db", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), FfiError(FfiErrorKind::ConnectionFailed,
                                    "at least one transactor endpoint is required"));
  // Blanks alone count as a missing endpoint and give ConnectionFailed, not the Protocol error
  // that discovery gives for a malformed address.
  auto remote = await(PeerHandle::connect_remote("   ", "db", std::nullopt, std::nullopt));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(),
            FfiError(FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"));
}

}  // namespace
}  // namespace velsar::ffi::test
