// The kept pull patterns: keys, bounds, and a run of look-ups and insertions against a model
// (the patterns kept last, by content), each entry pulling as its pattern parsed anew does.
#include "client/pull_pattern_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "query/pull/pull.hpp"
#include "tests/cpp/query_run/run_fixture.hpp"

namespace velsar::client::test {
namespace {

using core::Edn;
using query::support::AttrDef;
using query::support::fact;
using query::support::make_db;
using velsar::test::dbl;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::sym;
using velsar::test::vec;

class PullPatternCacheTest : public ::testing::Test {
 protected:
  // Entity 1 has a name and follows 2, which has a name and an age.
  std::shared_ptr<const db::Db> db = make_db(
      {
          {10, "p/name", core::ValueType::Str},
          {11, "p/age", core::ValueType::Long},
          {12, "p/follows", core::ValueType::Ref, true},
      },
      {fact(1, 10, core::Value::of_str("Ann")), fact(1, 12, core::Value::of_ref(2)),
       fact(2, 10, core::Value::of_str("Bob")), fact(2, 11, core::Value::of_long(40))});
};

// A vector of n keywords.
Edn wide(std::size_t n) {
  Edn::Items items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(kw("p/name"));
  return Edn::vector(std::move(items));
}

// n vectors, one inside the other.
Edn nested(std::size_t n) {
  Edn e = vec();
  for (std::size_t i = 0; i < n; ++i) e = vec(std::move(e));
  return e;
}

TEST_F(PullPatternCacheTest, KeysFollowContentAndStopPastTheBound) {
  using Cache = PullPatternCache;
  const auto key = [](const Edn& e) { return Cache::key_of(e); };
  // Equal contents built separately have equal keys.
  EXPECT_EQ(key(vec({kw("p/name"), edn_map({{kw("p/follows"), vec({kw("p/age")})}})})),
            key(vec({kw("p/name"), edn_map({{kw("p/follows"), vec({kw("p/age")})}})})));
  // Node counts: the vector and its keywords; one more is too many.
  EXPECT_TRUE(key(wide(Cache::kMaxNodes - 1)));
  EXPECT_FALSE(key(wide(Cache::kMaxNodes)));
  // A tree far deeper than the bound is judged by its first nodes, without recursing through it.
  EXPECT_FALSE(key(nested(1'000'000)));
  // Contents that differ only where the hash might lose them: the walk sees the shape.
  const std::vector<std::pair<Edn, Edn>> different = {
      {vec({vec({kw("a")}), kw("b")}), vec({vec({kw("a"), kw("b")})})},
      {vec({kw("a/b")}), vec({Edn::keyword(core::Keyword(std::nullopt, "a/b"))})},
      {vec({dbl(0.0)}), vec({dbl(-0.0)})},
      {vec({lng(0)}), vec({dbl(0.0)})},
      {vec({str("ab")}), vec({sym("ab")})},
  };
  for (const auto& [a, b] : different) {
    ASSERT_NE(a, b);
    EXPECT_NE(key(a), key(b)) << core::to_string(a) << " " << core::to_string(b);
  }
}

// Patterns that parse, and two that fail; several equal in Python's eyes but not as values.
std::vector<Edn> pool() {
  std::vector<Edn> out = {
      vec({kw("p/name")}),
      vec({kw("p/name"), kw("p/age")}),
      vec({kw("p/name"), edn_map({{kw("p/follows"), vec({kw("p/name"), kw("p/age")})}})}),
      vec({sym("*")}),
      vec({kw("db/id"), kw("p/_follows")}),
      vec({vec({kw("p/age"), kw("default"), lng(0)})}),
      vec({vec({kw("p/age"), kw("default"), dbl(0.0)})}),
      vec({vec({kw("p/age"), kw("default"), dbl(-0.0)})}),
      vec({vec({kw("p/age"), kw("default"), Edn::bool_(false)})}),
      vec({vec({kw("p/name"), kw("as"), str("n")})}),
      vec({kw("no/such")}),  // unknown ident
      vec({lng(1)}),         // bad spec
  };
  for (int i = 0; i < 14; ++i) {
    out.push_back(vec({vec({kw("p/name"), kw("as"), kw("n" + std::to_string(i))})}));
  }
  return out;
}

TEST_F(PullPatternCacheTest, AgreesWithAModelOfThePatternsKeptLast) {
  const std::vector<Edn> patterns = pool();
  PullPatternCache cache;
  std::deque<std::size_t> kept;  // the model: indexes of the patterns kept, oldest first
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, patterns.size() - 1);
  for (int step = 0; step < 2000; ++step) {
    const std::size_t i = pick(random);
    const Edn asked = patterns[i];  // a copy: found by content, not by address
    SCOPED_TRACE(core::to_string(asked));
    const auto key = PullPatternCache::key_of(asked);
    ASSERT_TRUE(key);
    auto found = cache.find(asked, *key);
    const bool in_model = std::find(kept.begin(), kept.end(), i) != kept.end();
    ASSERT_EQ(found != nullptr, in_model);
    if (!found) {
      query::PatternArena arena;
      auto fresh = query::parse_pattern(*db, asked, arena);
      auto made = cache.keep(*db, asked, *key);
      ASSERT_EQ(made.has_value(), fresh.has_value());
      if (!made) {
        EXPECT_EQ(made.error().message(), fresh.error().message());
        continue;  // not kept
      }
      found = *made;
      kept.push_back(i);
      if (kept.size() > PullPatternCache::kMaxEntries) kept.pop_front();
    }
    ASSERT_EQ(found->pattern, asked);
    // The kept parse pulls as the pattern does.
    for (core::EntityId e : {1, 2}) {
      auto expected = query::pull(*db, asked, e);
      auto got = query::pull_parsed(*db, *found->parsed, e);
      ASSERT_TRUE(expected && got);
      EXPECT_EQ(*got, *expected);
    }
  }
}

TEST_F(PullPatternCacheTest, EntriesOutliveTheirEviction) {
  PullPatternCache cache;
  const Edn first = vec({kw("p/name")});
  auto held = cache.keep(*db, first, *PullPatternCache::key_of(first));
  ASSERT_TRUE(held);
  for (int i = 0; i < 40; ++i) {
    const Edn other = vec({vec({kw("p/name"), kw("as"), lng(i)})});
    ASSERT_TRUE(cache.keep(*db, other, *PullPatternCache::key_of(other)));
  }
  EXPECT_EQ(cache.find(first, *PullPatternCache::key_of(first)), nullptr);
  auto pulled = query::pull_parsed(*db, *(*held)->parsed, 1);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, edn_map({{kw("p/name"), str("Ann")}}));
}

TEST_F(PullPatternCacheTest, ThreadsFindingAndKeepingAtOnceAgree) {
  const std::vector<Edn> patterns = pool();
  PullPatternCache cache;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int step = 0; step < 500; ++step) {
        const Edn& asked = patterns[static_cast<std::size_t>(step * 7 + t) % 10];
        const auto key = *PullPatternCache::key_of(asked);
        auto found = cache.find(asked, key);
        if (!found) {
          auto made = cache.keep(*db, asked, key);
          if (!made) continue;
          found = *made;
        }
        auto got = query::pull_parsed(*db, *found->parsed, 1);
        if (!got || *got != *query::pull(*db, asked, 1)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velsar::client::test
