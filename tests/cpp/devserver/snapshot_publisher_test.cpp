// SnapshotPublisher over a real file-system store: a publication writes only the blobs whose
// bytes are new, a reopened publisher continues from what the store holds, and dropped blobs are
// deleted only after two more publications and the grace period, never while another
// database's snapshot reaches them.
#include <set>

#include <gtest/gtest.h>

#include "store/root_record.hpp"
#include "testing/snapshot_publisher.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::standin {
namespace {

namespace fs = std::filesystem;

// Datom i: entity 1000 + i, attribute 2000 + i % 3, a Long, in transaction 1 + i / 10.
core::Datom datom(std::uint64_t i) {
  return core::Datom{1000 + i, 2000 + i % 3, core::Value::of_long(static_cast<std::int64_t>(i)),
                     core::tx_entity_id(1 + i / 10), true};
}

std::vector<core::Datom> datoms(std::uint64_t from, std::uint64_t to) {
  std::vector<core::Datom> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(datom(i));
  return out;
}

class Publisher : public ::testing::Test {
 protected:
  std::unique_ptr<SnapshotPublisher> open(std::string database = "db", PublisherOptions options = {}) {
    auto writer = FsStoreWriter::create(dir.path());
    EXPECT_TRUE(writer);
    auto p = SnapshotPublisher::open(std::make_unique<FsStoreWriter>(std::move(*writer)),
                                     std::move(database), "the store", options);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }
  std::set<std::string> blobs() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "blobs"))
      names.insert(e.path().filename().string());
    return names;
  }
  static std::size_t added(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::size_t n = 0;
    for (const auto& name : after) n += before.contains(name) ? 0 : 1;
    return n;
  }

  store::test::TempDir dir;
};

TEST_F(Publisher, APublicationWritesOnlyTheBlobsThatChanged) {
  auto p = open();
  ASSERT_TRUE(p->publish(datoms(0, 20'000), 2000, "meta"));
  const auto first = blobs();
  ASSERT_GT(first.size(), 4u * 50u);
  for (std::uint64_t i : {20'000u, 5u, 12'345u}) {
    SCOPED_TRACE(i);
    const auto before = blobs();
    // A datom at the end of the entities and, in AEVT and AVET, in the middle of an attribute.
    ASSERT_TRUE(p->publish(std::vector{datom(i == 20'000 ? i : 100'000 + i)}, 2001, "meta"));
    // The four manifests, and one or two segments per index.
    EXPECT_LE(added(before, blobs()), 4u + 4u * 2u);
  }
}

TEST_F(Publisher, AReopenedPublisherContinuesFromTheStore) {
  {
    auto p = open();
    ASSERT_TRUE(p->publish(datoms(0, 3000), 300, "meta 1"));
  }
  const auto before = blobs();
  auto p = open();
  ASSERT_TRUE(p->loaded());
  EXPECT_EQ(p->loaded()->basis_t, 300u);
  EXPECT_EQ(p->loaded()->metadata, "meta 1");
  ASSERT_EQ(p->loaded()->datoms.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(p->loaded()->datoms.begin(), p->loaded()->datoms.end(),
                             [](const core::Datom& a, const core::Datom& b) {
                               return a.key(core::Index::Eavt) < b.key(core::Index::Eavt);
                             }));
  // Publishing the same datoms again writes no blob.
  ASSERT_TRUE(p->publish({}, 300, "meta 1"));
  EXPECT_EQ(blobs(), before);
  ASSERT_TRUE(p->publish(datoms(3000, 3001), 301, "meta 2"));
  EXPECT_LE(added(before, blobs()), 4u + 4u * 2u);
}

// A blob the second publication drops was in the first: readers of the first may go on until
// two publications after the second.
TEST_F(Publisher, DroppedBlobsGoAfterTwoMorePublicationsAndTheGrace) {
  auto p = open("db", {.grace = std::chrono::milliseconds(0), .grace_publications = 2});
  ASSERT_TRUE(p->publish(datoms(0, 2000), 200, "m"));
  const auto first = blobs();
  ASSERT_TRUE(p->publish(datoms(2000, 2001), 201, "m"));
  ASSERT_EQ(p->collect(), 0u);
  ASSERT_TRUE(p->publish(datoms(2001, 2002), 202, "m"));
  ASSERT_EQ(p->collect(), 0u);
  const auto third = blobs();
  ASSERT_TRUE(p->publish(datoms(2002, 2003), 203, "m"));
  auto deleted = p->collect();
  ASSERT_TRUE(deleted);
  EXPECT_GT(*deleted, 0u);
  // Gone: what only the first publication reached. Kept: everything the second reached.
  const auto now = blobs();
  for (const auto& name : third) {
    if (!now.contains(name)) {
      EXPECT_TRUE(first.contains(name)) << name;
    }
  }
  EXPECT_EQ(now.size(), p->live_blobs() + p->dropped_blobs());

  // With a grace period not over yet, nothing goes however many publications follow.
  auto patient = open("db", {.grace = std::chrono::hours(1), .grace_publications = 2});
  const auto kept = blobs();
  for (std::uint64_t i = 2003; i < 2007; ++i) ASSERT_TRUE(patient->publish(datoms(i, i + 1), i, "m"));
  ASSERT_EQ(patient->collect(), 0u);
  for (const auto& name : kept) EXPECT_TRUE(blobs().contains(name));
}

// Blobs are named by their bytes, so two databases of one store can share one: the empty
// index manifest, here.
TEST_F(Publisher, ABlobAnotherDatabaseReachesIsKept) {
  auto other = open("other");
  ASSERT_TRUE(other->publish({}, 0, "m"));
  const auto shared = blobs();
  ASSERT_EQ(shared.size(), 1u);  // the four indexes: one empty manifest
  auto p = open("db", {.grace = std::chrono::milliseconds(0), .grace_publications = 2});
  ASSERT_TRUE(p->publish({}, 0, "m"));
  // A ref datom: all four indexes stop being empty.
  const core::Datom ref{1000, 2000, core::Value::of_ref(1001), core::tx_entity_id(1), true};
  ASSERT_TRUE(p->publish(std::vector{ref}, 1, "m"));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(p->publish(datoms(i, i + 1), i + 2, "m"));
  ASSERT_TRUE(p->collect());
  EXPECT_TRUE(blobs().contains(*shared.begin()));
}

}  // namespace
}  // namespace velsar::standin
