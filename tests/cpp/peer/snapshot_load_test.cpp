// load_current_snapshot over a real file-system store that the store writer published into.
#include "peer/snapshot_load.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "store/discovery.hpp"
#include "store/root_record.hpp"
#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "testing/wire_encoders.hpp"
#include "tests/cpp/peer/items.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using core::Datom;
using core::Value;
using runtime::support::block_on;
namespace wt = velsar::standin;

using Loaded = std::expected<std::optional<db::Db>, SnapshotError>;

// Storage and name are taken by value, so the coroutine frame owns them until the load finishes.
// The result is wrapped in an optional, which Fixture::load takes off again.
asio::awaitable<std::optional<Loaded>> load_boxed(std::shared_ptr<const PeerStorage> storage,
                                                  std::string database) {
  co_return co_await load_current_snapshot(std::move(storage), std::move(database));
}

// Two datoms for each t from 1 to 3: a string on entity 1000 + t and an instant of t * 10 on the
// transaction entity. For t = 2 that is "name 2" on entity 1002 and instant 20, which the tests
// look up.
std::vector<Datom> shop_datoms() {
  std::vector<Datom> datoms;
  for (std::uint64_t t = 1; t <= 3; ++t) {
    const core::EntityId tx = core::tx_entity_id(t);
    datoms.push_back({1000 + t, 100, Value::of_str("name " + std::to_string(t)), tx, true});
    datoms.push_back({tx, 50, Value::of_instant(static_cast<std::int64_t>(t) * 10), tx, true});
  }
  return datoms;
}

// A store in its own temporary directory. Members are initialised in declaration order, which
// matters here: the writer creates the store in `dir` before `storage` opens it.
struct Fixture {
  store::test::TempDir dir;
  wt::FsStoreWriter writer = *wt::FsStoreWriter::create(dir.path());
  std::shared_ptr<const PeerStorage> storage = std::make_shared<DiscoveredPeerStorage>(
      *store::DiscoveredStoreSpec::open_existing_filesystem(dir.path()));
  core::KeywordInterner interner;

  std::string metadata() {
    // The first keyword interned in a fresh interner, so it gets id 0; BuildsThePublishedValue
    // reads that id back from the loaded value.
    interner.intern(core::Keyword::parse("color/red"));
    return wt::encode_metadata(test::person_schema(), wt::encode_naming(interner));
  }
  Loaded load(std::string database = "shop") { return *block_on(load_boxed(storage, database)); }

  // Publishes database "shop" at `basis_t` with an index of hand-made segments, one per entry of
  // `segments` (each its keys, in order); returns the segments' blob ids.
  std::vector<store::BlobId> publish_segments(const std::vector<std::vector<std::string>>& segments,
                                              std::uint64_t basis_t) {
    std::vector<std::string> blobs;
    for (const std::vector<std::string>& keys : segments) blobs.push_back(wt::encode_segment(keys));
    return publish_segment_blobs(blobs, basis_t);
  }

  // The same with each segment given as its blob's bytes.
  std::vector<store::BlobId> publish_segment_blobs(const std::vector<std::string>& blobs,
                                                   std::uint64_t basis_t) {
    std::vector<store::BlobId> children;
    for (const std::string& blob : blobs) {
      auto id = writer.put_blob(blob);
      // An EXPECT, since a gtest ASSERT can't be used in a function that returns a value. A blob
      // that fails to store is left out of the result, so callers compare the returned size with
      // the number of segments they passed.
      EXPECT_TRUE(id);
      if (id) children.push_back(*id);
    }
    auto manifest = writer.put_blob(wt::encode_index_manifest(children));
    EXPECT_TRUE(manifest);
    if (!manifest) return {};
    EXPECT_TRUE(writer.put_root("meta:shop", metadata()));
    store::DbRoot root;
    root.format = 4;
    root.basis_t = basis_t;
    // All four index roots name the same manifest, so the given segments are what gets read
    // whichever root the load follows. The database root is written last, once the blobs and the
    // metadata root it depends on are in place.
    root.roots = std::array<store::BlobId, 4>{*manifest, *manifest, *manifest, *manifest};
    EXPECT_TRUE(writer.put_root("db:shop", wt::encode_root_record(root)));
    return children;
  }
};

TEST(LoadCurrentSnapshot, BuildsThePublishedValue) {
  Fixture f;
  const auto datoms = shop_datoms();
  wt::PublishOptions options;
  // Six datoms at two keys a segment fill three segments.
  options.keys_per_segment = 2;  // a manifest over several segments
  ASSERT_TRUE(wt::publish_snapshot(f.writer, "shop", datoms, 3, f.metadata(), options));
  Loaded loaded = f.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Two layers to check: the expected says whether the load failed, the optional inside it whether
  // a snapshot was published. Only then is `**loaded` valid.
  ASSERT_TRUE(loaded->has_value());
  const db::Db& value = **loaded;
  EXPECT_EQ(value.basis_t(), 3u);
  EXPECT_EQ(value.recorded().size(), datoms.size());
  EXPECT_EQ(value.values(1002, 100), std::vector<Value>{Value::of_str("name 2")});
  EXPECT_EQ(value.instants().instant_of(2), 20);
  EXPECT_TRUE(value.schema().get(100).has_value());
  EXPECT_EQ(value.idents().entid(core::Keyword::parse("person/name")), 100u);
  EXPECT_EQ(value.interner().get(core::Keyword::parse("color/red")), 0u);
}

TEST(LoadCurrentSnapshot, NoPublishedSnapshotIsNoValue) {
  Fixture f;
  // With no database root at all, the load succeeds and holds an empty optional; absence is not an
  // error.
  Loaded absent = f.load();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A root record that exists and has a basis but names no index roots. It too loads as no value,
  // so the basis of 9 alone doesn't make a snapshot.
  store::DbRoot dashes;
  dashes.format = 4;
  dashes.basis_t = 9;
  ASSERT_TRUE(f.writer.put_root("db:shop", wt::encode_root_record(dashes)));
  Loaded no_roots = f.load();
  ASSERT_TRUE(no_roots.has_value());
  EXPECT_FALSE(no_roots->has_value());
}

TEST(LoadCurrentSnapshot, AnIndexManifestWithoutChildrenIsAnEmptyValueAtTheBasis) {
  Fixture f;
  // Unlike a root without index roots, publishing zero datoms gives a real value: it holds no
  // datoms but keeps basis 6.
  auto published = wt::publish_snapshot(f.writer, "shop", {}, 6, f.metadata());
  ASSERT_TRUE(published);
  Loaded loaded = f.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->basis_t(), 6u);
  EXPECT_EQ((*loaded)->recorded().size(), 0u);
}

TEST(LoadCurrentSnapshot, EachFaultEndsTheLoadWithItsError) {
  struct Case {
    const char* name;
    // Prepares the store; the database is "shop".
    std::function<void(Fixture&)> prepare;
    SnapshotError::Kind kind;
    std::string message;  // empty: not compared
  };
  // An ASSERT that fails inside a lambda returns from that lambda only, so the load below still
  // runs after a failed preparation and the case may report a second failure.
  auto publish = [](Fixture& f, wt::PublishOptions options = {}) {
    ASSERT_TRUE(wt::publish_snapshot(f.writer, "shop", shop_datoms(), 3, f.metadata(), options));
  };
  const std::vector<Case> cases = {
      {"malformed root",
       [](Fixture& f) { ASSERT_TRUE(f.writer.put_root("db:shop", "velsar-root-vx\n")); },
       SnapshotError::Kind::MalformedRoot, "malformed published root for database \"shop\""},
      {"format 5",
       [&](Fixture& f) {
         wt::PublishOptions o;
         o.format = 5;
         publish(f, o);
       },
       SnapshotError::Kind::FormatTooNew, "storage format 5 is newer than supported format 4"},
      {"no metadata root",
       [&](Fixture& f) {
         publish(f);
         // Roots are files named after the root, so deleting this one leaves a database root whose
         // metadata root is gone.
         std::filesystem::remove(f.dir.path() / "roots" / "meta:shop");
       },
       SnapshotError::Kind::MissingMetadataRoot,
       "published snapshot for database \"shop\" has no metadata root"},
      {"metadata that does not decode",
       [&](Fixture& f) {
         publish(f);
         ASSERT_TRUE(f.writer.put_root("meta:shop", "\x00\x00"));
       },
       SnapshotError::Kind::Codec, ""},
      {"missing index root",
       [&](Fixture& f) {
         // Publishes directly instead of through `publish` because it needs the returned record to
         // find the blob id of the first index root. The database root still names that blob after
         // its file is removed.
         auto published = wt::publish_snapshot(f.writer, "shop", shop_datoms(), 3, f.metadata());
         ASSERT_TRUE(published);
         std::filesystem::remove(f.dir.path() / "blobs" / (*published->root.roots)[0].text());
       },
       SnapshotError::Kind::Store, ""},
      {"a key that does not decode",
       [&](Fixture& f) {
         auto keys = wt::sorted_index_keys(shop_datoms(), core::Index::Eavt);
         // The bad key goes second, after a good one, so the load has to fail partway through a
         // segment.
         keys.insert(keys.begin() + 1, "short");
         auto segment = f.writer.put_blob(wt::encode_segment(keys));
         ASSERT_TRUE(segment);
         ASSERT_TRUE(f.writer.put_root("meta:shop", f.metadata()));
         store::DbRoot root;
         root.format = 4;
         root.basis_t = 3;
         // Here the segment itself is the index root, with no manifest above it; the load must
         // still reach its keys to report a decode error.
         root.roots = std::array<store::BlobId, 4>{*segment, *segment, *segment, *segment};
         ASSERT_TRUE(f.writer.put_root("db:shop", wt::encode_root_record(root)));
       },
       SnapshotError::Kind::Decode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.prepare(f);
    Loaded loaded = f.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
}

// Segments are decoded as they arrive, yet the outcome is that of reading the whole index first:
// a storage failure in a later segment wins over a bad key in an earlier one, and of two bad keys
// the first in index order is reported.
TEST(LoadCurrentSnapshot, AStorageFailureAnywhereWinsOverTheFirstBadKey) {
  const auto good = wt::sorted_index_keys(shop_datoms(), core::Index::Eavt);
  const std::string truncated = "short";
  std::string unknown_tag = good[0];
  unknown_tag[16] = '\xEE';  // the value's tag
  // Decodes the same key directly to get the expected message, so the test doesn't repeat the
  // decoder's wording.
  const auto error_of = [](const std::string& key) {
    return SnapshotError::decode(core::Datom::from_key(core::Index::Eavt, key).error()).message();
  };
  // If both keys gave the same text, the message check below couldn't tell which of them was
  // reported.
  ASSERT_NE(error_of(truncated), error_of(unknown_tag));

  for (bool last_missing : {false, true}) {
    SCOPED_TRACE(last_missing ? "last segment missing" : "every segment present");
    Fixture f;
    // The first segment fails at its second key, the second at its only key, and the third is
    // good. With all three present the error is that of `truncated`; with the third one's blob
    // removed it is a store error, although both bad keys come earlier.
    const std::vector<store::BlobId> children =
        f.publish_segments({{good[0], truncated}, {unknown_tag}, {good[1]}}, 3);
    ASSERT_EQ(children.size(), 3u);
    if (last_missing) {
      std::filesystem::remove(f.dir.path() / "blobs" / children.back().text());
    }

    Loaded loaded = f.load();
    ASSERT_FALSE(loaded.has_value());
    if (last_missing) {
      EXPECT_EQ(loaded.error().kind(), SnapshotError::Kind::Store) << loaded.error().message();
    } else {
      EXPECT_EQ(loaded.error().kind(), SnapshotError::Kind::Decode);
      EXPECT_EQ(loaded.error().message(), error_of(truncated));
    }
  }
}

// Segments are decoded several at once, so a small segment late in the index may fail before a
// big one ahead of it has been decoded; the big one's bad key is still the one reported, and a
// load with no bad key keeps the index order.
TEST(LoadCurrentSnapshot, ParallelDecodingKeepsIndexOrder) {
  std::vector<Datom> many;
  // Entities run from 2000 to 21999 in ascending order, so the sorted keys are in the same order
  // as `many`, and loaded datoms can be compared by position.
  for (std::uint64_t i = 0; i < 20'000; ++i) {
    many.push_back({2000 + i, 100, Value::of_str("n" + std::to_string(i)), core::tx_entity_id(1),
                    true});
  }
  const auto big = wt::sorted_index_keys(many, core::Index::Eavt);
  std::string bad_tag = big.back();
  bad_tag[16] = '\xEE';  // the value's tag
  const std::string truncated = "short";
  const auto error_of = [](const std::string& key) {
    return SnapshotError::decode(core::Datom::from_key(core::Index::Eavt, key).error()).message();
  };
  ASSERT_NE(error_of(truncated), error_of(bad_tag));
  std::vector<std::string> big_then_bad = big;
  // The bad key replaces the last of 20,000, so the whole segment has to be decoded before the
  // fault shows. That gives the one-key segment after it time to fail first.
  big_then_bad.back() = bad_tag;

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> segments;
    std::string error;  // empty: the load succeeds
  };
  const std::vector<Case> cases = {
      {"the big first segment's bad key wins over a later one",
       {big_then_bad, {truncated}, big},
       error_of(bad_tag)},
      {"a bad key after a big good segment", {big, {truncated}, big}, error_of(truncated)},
      {"every segment good", {big, big, big}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.publish_segments(c.segments, 1).size(), c.segments.size());

    Loaded loaded = f.load();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), SnapshotError::Kind::Decode);
      EXPECT_EQ(loaded.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    const auto& recorded = (**loaded).recorded();
    // The same 20,000 datoms are published three times and all 60,000 must come back, in order and
    // without merging. Position 20,000 is compared with many[0] again.
    ASSERT_EQ(recorded.size(), 3 * many.size());
    std::size_t i = 0;
    for (const auto& datom : recorded) {
      EXPECT_EQ(*datom, many[i % many.size()]) << "at " << i;
      // Stops at the first mismatch; one shifted datom would otherwise print a failure for nearly
      // every later position.
      if (*datom != many[i % many.size()]) break;
      ++i;
    }
  }
}

// An index of many segments, each decoded on a task of its own: whichever segment fails and
// however far apart, the outcome is that of reading the index in order first.
TEST(LoadCurrentSnapshot, ManySegmentsKeepTheErrorOrderOfAnOrderedRead) {
  constexpr std::size_t kSegments = 40;
  std::vector<Datom> datoms;
  std::vector<std::vector<std::string>> segments;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::vector<Datom> part;
    for (std::uint64_t k = 0; k < 3; ++k) {
      // Segment i takes entities 3000 + 3i to 3002 + 3i, so segment 0 ends at 3002 and segment 39
      // at 3119. The ranges don't overlap and they ascend, so appending the parts gives `datoms`
      // in index order.
      part.push_back({3000 + 3 * i + k, 100, Value::of_str("s" + std::to_string(i)),
                      core::tx_entity_id(1), true});
    }
    datoms.insert(datoms.end(), part.begin(), part.end());
    segments.push_back(wt::sorted_index_keys(part, core::Index::Eavt));
  }
  std::string bad_tag = segments[0][0];
  bad_tag[16] = '\xEE';  // the value's tag
  const std::string truncated = "short";
  const auto decode_error = [](const std::string& key) {
    return SnapshotError::decode(core::Datom::from_key(core::Index::Eavt, key).error()).message();
  };
  const std::string malformed = "xyz";  // a segment blob cut short
  // The expected text comes from parsing the same bytes as a segment and wrapping the failure as a
  // store error, which is how the load must report it.
  const std::string malformed_error =
      SnapshotError::store(store::snapshot::segment_key_views(malformed).error()).message();
  ASSERT_NE(decode_error(truncated), decode_error(bad_tag));

  struct Case {
    const char* name;
    std::map<std::size_t, std::string> bad_keys;  // appended to the segment at the index
    std::set<std::size_t> missing;                // segments whose blob is removed
    std::optional<std::size_t> malformed_at;
    std::string error;  // a segment index as "#N": that segment's missing-blob error
  };
  // Missing and malformed blobs both count as storage failures, and the lowest segment index among
  // them wins: 3 beats 25 whichever kind comes first. Bad keys count only when there is no storage
  // failure, so a missing segment 37 hides the bad keys in 2 and 11, while bad keys in 2 and 30
  // alone report segment 2.
  const std::vector<Case> cases = {
      {"every segment good", {}, {}, std::nullopt, ""},
      {"two missing segments far apart", {}, {33, 4}, std::nullopt, "#4"},
      {"a malformed segment before a missing one", {}, {25}, 3, malformed_error},
      {"a missing segment before a malformed one", {}, {3}, 25, "#3"},
      {"bad keys, then a missing segment far behind", {{2, truncated}, {11, bad_tag}}, {37},
       std::nullopt, "#37"},
      {"two bad keys far apart", {{30, bad_tag}, {2, truncated}}, {}, std::nullopt,
       decode_error(truncated)},
      {"one bad key far behind the first segments", {{35, bad_tag}}, {}, std::nullopt,
       decode_error(bad_tag)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> blobs;
    for (std::size_t i = 0; i < kSegments; ++i) {
      std::vector<std::string> keys = segments[i];
      if (c.bad_keys.contains(i)) keys.push_back(c.bad_keys.at(i));
      // An empty optional compares unequal to every index, so cases without a malformed segment
      // encode all forty normally.
      blobs.push_back(c.malformed_at == i ? malformed : wt::encode_segment(keys));
    }
    const std::vector<store::BlobId> children = f.publish_segment_blobs(blobs, 1);
    ASSERT_EQ(children.size(), kSegments);
    // Blobs are removed only after publishing, so the manifest still lists their ids and the load
    // finds out when it reads them.
    for (std::size_t i : c.missing) {
      std::filesystem::remove(f.dir.path() / "blobs" / children[i].text());
    }

    Loaded loaded = f.load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      ASSERT_TRUE(loaded->has_value());
      std::vector<Datom> recorded;
      // Copies the datoms out so that content, order and count are checked in one comparison.
      for (const auto& d : (**loaded).recorded()) recorded.push_back(*d);
      EXPECT_EQ(recorded, datoms);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    std::string expected = c.error;
    // Blob ids exist only once the segments are published, so the table holds an index instead.
    // "#4" becomes the missing-blob error for children[4].
    if (expected.starts_with("#")) {
      const std::size_t at = std::stoul(expected.substr(1));
      expected = SnapshotError::store(store::StoreError::missing_blob(children[at])).message();
    }
    EXPECT_EQ(loaded.error().message(), expected);
  }
}

// Passes reads on to `inner` and calls `on_read(n)` before the n-th blob read (from 1).
class WatchedStorage final : public PeerStorage {
 public:
  WatchedStorage(std::shared_ptr<const PeerStorage> inner, std::function<void(int)> on_read)
      : inner_(std::move(inner)), on_read_(std::move(on_read)) {}
  // Not a coroutine itself: the callback runs as soon as the read is asked for, before the
  // returned awaitable is awaited. A read that is requested but never started is therefore counted
  // too.
  asio::awaitable<store::ReadResult> get_blob(store::BlobId id) const override {
    on_read_(++reads_);
    return inner_->get_blob(std::move(id));
  }
  // Root lookups aren't counted, so the read numbers refer to blobs alone.
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    return inner_->get_peer_root(std::move(name));
  }
 private:
  std::shared_ptr<const PeerStorage> inner_;
  std::function<void(int)> on_read_;
  // Mutable because get_blob is const, and atomic so that calls from different threads still get
  // distinct numbers.
  mutable std::atomic<int> reads_{0};
};

asio::awaitable<void> load_and_note(std::shared_ptr<const PeerStorage> storage,
                                    std::shared_ptr<std::atomic<bool>> loaded) {
  auto result = co_await load_current_snapshot(std::move(storage), "shop");
  // Reached only if the awaited load returns, with a value or an error. An abort during the await
  // ends the coroutine before this line, so the flag stays false.
  loaded->store(true);
}

// A load aborted while its segments are being read ends without a value, starts no read after the
// one under way, and its decoding tasks finish alone and let go of the storage.
TEST(LoadCurrentSnapshot, AnAbortedLoadEndsAndLetsGoOfTheStorage) {
  Fixture f;
  std::vector<Datom> datoms;
  for (std::uint64_t i = 0; i < 32'000; ++i) {
    datoms.push_back({5000 + i, 100, Value::of_str("n" + std::to_string(i)), core::tx_entity_id(1),
                      true});
  }
  wt::PublishOptions options;
  options.keys_per_segment = 500;  // 64 segments
  ASSERT_TRUE(wt::publish_snapshot(f.writer, "shop", datoms, 1, f.metadata(), options));

  std::promise<runtime::TaskHandle> spawned;
  // The callback needs the handle of the task it runs in, which exists only after spawn returns,
  // and the fifth read may come sooner. handle.get() then blocks until set_value below. The future
  // is shared because std::function needs a copyable callable.
  std::shared_future<runtime::TaskHandle> handle = spawned.get_future().share();
  // The counter lives outside the storage, so it can still be read after the storage has been
  // destroyed.
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto storage = std::make_shared<WatchedStorage>(f.storage, [handle, reads](int n) {
    reads->fetch_add(1);
    if (n == 5) handle.get().abort();  // the root blob, then the first segments
  });
  std::weak_ptr<const PeerStorage> watched = storage;
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskHandle task = runtime::spawn(load_and_note(storage, loaded));
  spawned.set_value(task);
  ASSERT_TRUE(block_on(task.join()));
  EXPECT_FALSE(loaded->load());

  // Drops the test's own reference, leaving only those held by the load and its decoding tasks.
  // The decoding tasks may outlast the joined task, so expiry is waited for instead of checked at
  // once.
  storage.reset();
  ASSERT_TRUE(runtime::support::eventually([&] { return watched.expired(); }));
  // The abort comes during the fifth read; the sixth is asked for but not made.
  EXPECT_LE(reads->load(), 6);
}

TEST(LoadCurrentSnapshot, FormatFourAndOlderLoad) {
  // Format 4 is the newest that loads; format 5 is refused in the fault table above.
  for (std::uint32_t format : {1u, 4u}) {
    SCOPED_TRACE(format);
    Fixture f;
    wt::PublishOptions o;
    o.format = format;
    ASSERT_TRUE(wt::publish_snapshot(f.writer, "shop", shop_datoms(), 3, f.metadata(), o));
    Loaded loaded = f.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->has_value());
  }
}

}  // namespace
}  // namespace velsar::peer
