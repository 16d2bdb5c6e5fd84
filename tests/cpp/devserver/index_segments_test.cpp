// IndexSegments against a model (the sorted list of every key inserted), and the property it
// exists for: an insert into a large index changes few segments.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "db/index_key.hpp"
#include "testing/index_segments.hpp"

namespace velsar::standin {
namespace {

// Gives every segment of `segments` an id, as a publication does.
void publish(IndexSegments& segments) {
  segments.recut();
  for (auto& s : segments.segments()) {
    if (!s.id) s.id = store::BlobId::from_hex(std::string(64, 'a'));
  }
}

void expect_matches_model(const IndexSegments& segments, const std::set<std::string>& model) {
  std::vector<std::string> held;
  for (const auto& s : segments.segments()) held.insert(held.end(), s.keys.begin(), s.keys.end());
  std::vector<std::string> expected(model.begin(), model.end());
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return db::KeyLess::less(a, b); });
  ASSERT_EQ(held, expected);
  const auto& all = segments.segments();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& keys = all[i].keys;
    ASSERT_FALSE(keys.empty());
    EXPECT_LE(keys.size(), IndexSegments::kMaxKeys);
    // A segment that is not the last ends where the rule lets it end.
    if (i + 1 < all.size() && keys.size() < IndexSegments::kMaxKeys) {
      EXPECT_GE(keys.size(), IndexSegments::kMinKeys);
    }
  }
}

std::string random_key(std::mt19937_64& rng) {
  std::string key(8 + rng() % 24, '\0');
  for (char& c : key) c = static_cast<char>(rng() % 256);
  return key;
}

TEST(IndexSegments, HoldsEveryKeyInOrderThroughInsertsAndRecuts) {
  std::mt19937_64 rng(7);
  IndexSegments segments;
  std::set<std::string> model;
  for (int round = 0; round < 40; ++round) {
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      std::string key = random_key(rng);
      if (model.insert(key).second) segments.insert(key);
    }
    publish(segments);
    expect_matches_model(segments, model);
    EXPECT_EQ(segments.key_count(), model.size());
  }
}

TEST(IndexSegments, OneInsertChangesFewSegments) {
  std::mt19937_64 rng(11);
  IndexSegments segments;
  std::set<std::string> model;
  for (int i = 0; i < 50'000; ++i) {
    std::string key = random_key(rng);
    if (model.insert(key).second) segments.insert(key);
  }
  publish(segments);
  ASSERT_GT(segments.segments().size(), 100u);
  for (int i = 0; i < 20; ++i) {
    std::string key = random_key(rng);
    if (!model.insert(key).second) continue;
    segments.insert(key);
    segments.recut();
    std::size_t changed = 0;
    for (const auto& s : segments.segments()) changed += s.id ? 0 : 1;
    EXPECT_LE(changed, 3u);
    publish(segments);
  }
  expect_matches_model(segments, model);
}

// Keys arriving in order (new entities, new transactions) grow the last segment, which is cut
// by the rule as it grows; the segments before it keep their bytes.
TEST(IndexSegments, AppendedKeysLeaveEarlierSegmentsAlone) {
  IndexSegments segments;
  std::set<std::string> model;
  for (int i = 0; i < 20'000; ++i) {
    std::string key = "k" + std::string(8 - std::to_string(i).size(), '0') + std::to_string(i);
    model.insert(key);
    segments.insert(key);
    if (i % 10 == 0) {
      publish(segments);
      continue;
    }
  }
  publish(segments);
  const std::size_t before = segments.segments().size();
  segments.insert("k99999999");
  segments.recut();
  std::size_t changed = 0;
  for (const auto& s : segments.segments()) changed += s.id ? 0 : 1;
  EXPECT_LE(changed, 2u);
  EXPECT_GE(segments.segments().size(), before);
}

}  // namespace
}  // namespace velsar::standin
