// A transactor over a file-system store keeps what it committed: a new transactor over the same
// data directory continues from the published snapshot and the log after it, refuses a store it
// cannot read, and publishes incrementally, deleting blobs no recent snapshot reaches.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "store/root_record.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/devserver/fixture.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::standin::devserver_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> sorted_keys(std::vector<core::Datom> datoms) {
  std::vector<std::string> keys;
  for (const auto& d : datoms) keys.push_back(d.key(core::Index::Eavt));
  std::sort(keys.begin(), keys.end());
  return keys;
}

class Recovery : public DevServerFixture {
 protected:
  StandInOptions options(std::string database = "db") {
    StandInOptions o = default_options();
    o.database = std::move(database);
    o.store_dir = dir.path();
    return o;
  }
  void restart(StandInOptions o) {
    server.reset();
    transactor.reset();
    start(std::move(o));
  }
  // Stops the transactor and opens the data directory again; the message of the failure.
  std::string refused_restart(StandInOptions o) {
    server.reset();
    transactor.reset();
    auto t = StandInTransactor::create(std::move(o));
    EXPECT_FALSE(t);
    return t ? std::string() : t.error();
  }
  Edn person(std::string_view tempid, std::string_view name) {
    return edn_map({{kw("db/id"), str(tempid)}, {kw("person/name"), str(name)}});
  }
  fs::path log_path() const { return dir.path() / "txlog"; }
  fs::path blobs() const { return dir.path() / "store" / "blobs"; }

  store::test::TempDir dir;
};

TEST_F(Recovery, ARestartContinuesTheBasisEntityIdsSchemaAndInstants) {
  start(options());
  define_people();
  auto first = ok(vec({person("a", "Ann")}));
  const auto datoms = transactor->log_datoms();
  restart(options());
  EXPECT_EQ(transactor->basis_t(), 2u);
  EXPECT_EQ(sorted_keys(transactor->log_datoms()), sorted_keys(datoms));
  // The schema is known: the name is unique, so Ann is found again, not made anew.
  auto again = ok(vec({person("a", "Ann"), person("b", "Bob")}));
  EXPECT_EQ(again.basis_t(), 3u);
  EXPECT_EQ(tempids(again)["a"], tempids(first)["a"]);
  EXPECT_GT(tempids(again)["b"], tempids(first)["a"]);
  EXPECT_GE(again.tx_instant(), first.tx_instant());
  // A subscriber from 0 gets every transaction again, each once.
  auto sub = subscribe(0);
  auto handshake = sub.next();
  ASSERT_TRUE(handshake && handshake->has_handshake());
  EXPECT_EQ(handshake->handshake().basis_t(), 3u);
  for (std::uint64_t t = 1; t <= 3; ++t) {
    auto item = sub.next_skipping_heartbeats();
    ASSERT_TRUE(item && item->has_tx_report());
    EXPECT_EQ(item->tx_report().t(), t);
  }
}

// Reports held back keep the snapshot behind the log: the restart replays the log after it.
TEST_F(Recovery, TheLogAfterTheSnapshotIsReplayed) {
  start(options());
  define_people();
  transactor->hold_reports();
  auto r = ok(vec({person("a", "Ann")}));
  ok(vec({vec({kw("db/add"), lng(tempids(r)["a"]), kw("person/age"), lng(40)})}));
  EXPECT_EQ(transactor->store_basis_t(), 1u);
  const auto datoms = transactor->log_datoms();
  restart(options());
  EXPECT_EQ(transactor->basis_t(), 3u);
  EXPECT_EQ(transactor->store_basis_t(), 3u);
  EXPECT_EQ(sorted_keys(transactor->log_datoms()), sorted_keys(datoms));
  auto age = *transactor->db().idents().entid(core::Keyword::parse("person/age"));
  EXPECT_EQ(transactor->db().values(tempids(r)["a"], age), std::vector{core::Value::of_long(40)});
}

TEST_F(Recovery, ATornLastLogRecordIsDroppedWithAWarning) {
  start(options());
  transactor->hold_reports();
  ok(vec({}));
  ok(vec({}));
  server.reset();
  transactor.reset();
  fs::resize_file(log_path(), fs::file_size(log_path()) - 2);
  start(options());
  EXPECT_EQ(transactor->basis_t(), 1u);
  EXPECT_TRUE(transactor->recovery_warning().starts_with(log_path().string() + ": dropped a torn last record"))
      << transactor->recovery_warning();
  EXPECT_EQ(ok(vec({})).basis_t(), 2u);
}

TEST_F(Recovery, AStoreItCannotReadStopsTheStart) {
  const std::string store = (dir.path() / "store").string();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;  // of the data directory
    std::string database;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another database's snapshot", [](const fs::path&) {}, "other",
       "the store at " + store + " holds the snapshot of database \"db\", not of \"other\""},
      {"a damaged middle record",
       [](const fs::path& d) {
         std::fstream f(d / "txlog", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20 + 30);  // inside the payload of the first record, after the header
         f.put('\xff');
       },
       "db", (dir.path() / "txlog").string() + ": damaged record at byte 20: the checksum does not match"},
      {"a newer storage format",
       [](const fs::path& d) {
         std::ifstream in(d / "store" / "roots" / "db:db");
         std::string text((std::istreambuf_iterator<char>(in)), {});
         auto root = store::DbRoot::decode(text);
         root->format = 5;
         std::ofstream(d / "store" / "roots" / "db:db", std::ios::trunc) << encode_root_record(*root);
       },
       "db", "the store at " + store + ": the root \"db:db\" has storage format 5, newer than supported format 4"},
      {"a missing blob",
       [](const fs::path& d) {
         for (const auto& e : fs::directory_iterator(d / "store" / "blobs")) fs::remove(e.path());
       },
       "db", "the store at " + store + ": the blob "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    start(options());
    define_people();
    ok(vec({person("a", "Ann")}));
    server.reset();
    transactor.reset();
    c.damage(dir.path());
    const std::string message = refused_restart(options(c.database));
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

// Each commit writes only the blobs whose bytes are new, and blobs no recent snapshot reaches
// go once their grace is over: the store stays near the size of one publication.
TEST_F(Recovery, PublishingWritesWhatChangedAndDeletesWhatNoSnapshotReaches) {
  StandInOptions o = options();
  o.retention.grace = std::chrono::milliseconds(0);
  start(o);
  define_people();
  for (int i = 0; i < 40; ++i) ok(vec({person("p", "person " + std::to_string(i))}));
  const auto before = files_in(blobs());
  ok(vec({person("p", "one more")}));
  const auto after = files_in(blobs());
  std::size_t added = 0;
  for (const auto& name : after) added += before.contains(name) ? 0 : 1;
  // Four index manifests and, per index, the segment or two the new datoms fall into.
  EXPECT_LE(added, 4u + 4u * 2u);

  // The same database published once into an empty store.
  store::test::TempDir fresh;
  auto writer = FsStoreWriter::create(fresh.path());
  ASSERT_TRUE(writer);
  auto publisher = SnapshotPublisher::open(std::make_unique<FsStoreWriter>(std::move(*writer)), "db",
                                           "fresh", {});
  ASSERT_TRUE(publisher);
  ASSERT_TRUE((*publisher)->publish(transactor->log_datoms(), transactor->basis_t(), "metadata"));
  const std::size_t one_publication = files_in(fresh.path() / "blobs").size();
  // Dropped blobs wait for two more publications.
  EXPECT_LE(after.size(), 3 * one_publication) << one_publication;
  ok(vec({}));
  ok(vec({}));
  // What the last two publications dropped is kept for their readers; the rest is gone.
  EXPECT_LE(files_in(blobs()).size(), one_publication + 2 * (4u + 4u * 2u));
}

}  // namespace
}  // namespace velsar::standin::devserver_test
