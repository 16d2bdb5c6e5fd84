/*
 * Tests the persistent vector, whose copies share storage while each can go on growing by itself.
 * Most tests fill vectors with 0, 1, 2 and so on, so that expect_counting can check a whole vector
 * from its size alone, and then grow one copy and check the others again. The sizes are chosen
 * around multiples and powers of 32, where a block or a level fills up. The rest covers iterators
 * that outlive their vector, release of elements, growth on several threads and the debug text.
 */
#include "db/persistent_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velsar::db {
namespace {

using Vec = PersistentVector<std::uint64_t>;

// Reads the elements both by iterator and by index, since the two may find a block in different
// ways, and checks that get() gives null one past the end. v must hold exactly 0 to n - 1.
void expect_counting(const Vec& v, std::size_t n) {
  ASSERT_EQ(v.size(), n);
  std::size_t i = 0;
  for (std::uint64_t x : v) ASSERT_EQ(x, i++);
  ASSERT_EQ(i, n);
  for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(v[j], j);
  ASSERT_EQ(v.get(n), nullptr);
}

TEST(PersistentVector, SnapshotsKeepTheirElementsWhileTheVectorGrows) {
  // Sizes around every block and trie-level boundary up to a three-level trie.
  const std::vector<std::size_t> marks = {0,    1,    31,   32,    33,    64,    65,
                                          1023, 1024, 1056, 1057,  2048,  32800, 32801,
                                          32832, 32833, 40000};
  Vec v;
  std::vector<Vec> snapshots;
  std::size_t next_mark = 0;
  for (std::uint64_t i = 0; i <= 40000; ++i) {
    // The copy is taken before i is pushed, so the snapshot at mark i holds exactly i elements.
    if (next_mark < marks.size() && marks[next_mark] == i) {
      snapshots.push_back(v);
      ++next_mark;
    }
    v.push_back(i);
  }
  expect_counting(v, 40001);
  for (std::size_t s = 0; s < snapshots.size(); ++s) {
    SCOPED_TRACE(marks[s]);
    expect_counting(snapshots[s], marks[s]);
  }
}

TEST(PersistentVector, TwoCopiesGrowIndependentlyFromACommonPrefix) {
  for (std::size_t n : {0u, 5u, 32u, 33u, 1056u, 1060u}) {
    SCOPED_TRACE(n);
    Vec base;
    for (std::uint64_t i = 0; i < n; ++i) base.push_back(i);
    Vec a = base, b = base;
    // Both copies write to the same next index: with n = 5 each puts its own value at index 5. The
    // different bases, 1000000 and 2000000, would reveal one copy writing over the other.
    for (int i = 0; i < 100; ++i) {
      a.push_back(1000000 + static_cast<std::uint64_t>(i));
      b.push_back(2000000 + static_cast<std::uint64_t>(i));
    }
    expect_counting(base, n);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(a[n + static_cast<std::size_t>(i)], 1000000u + static_cast<std::uint64_t>(i));
      ASSERT_EQ(b[n + static_cast<std::size_t>(i)], 2000000u + static_cast<std::uint64_t>(i));
    }
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], b[i]);
  }
}

TEST(PersistentVector, HoldsMoreThanAMillionElementsInAFourLevelTrie) {
  constexpr std::size_t kN = (1u << 20) + 100;
  Vec v;
  Vec at_million;
  for (std::uint64_t i = 0; i < kN; ++i) {
    // 1 << 20 is 32 to the fourth power, so this copy has that many elements and one more block of
    // 32. The 68 pushes that follow must leave it as it is.
    if (i == (1u << 20) + 32) at_million = v;
    v.push_back(i);
  }
  expect_counting(v, kN);
  expect_counting(at_million, (1u << 20) + 32);
  EXPECT_EQ(v.back(), kN - 1);
}

// Appending runs of every length, starting at every kind of position (empty, a part-filled or
// full tail, a tail shared with a copy, a full trie level), gives what push_back gives, and a
// copy made before an append keeps its elements.
TEST(PersistentVector, AppendingARunEqualsPushingItsElements) {
  const std::vector<std::size_t> starts = {0, 1, 31, 32, 33, 1055, 1056, 32800, 32831};
  const std::vector<std::size_t> lengths = {0, 1, 30, 31, 32, 33, 64, 1100};
  for (std::size_t start : starts) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(std::to_string(start) + " then " + std::to_string(length));
      Vec v;
      for (std::uint64_t i = 0; i < start; ++i) v.push_back(i);
      const Vec before = v;
      std::vector<std::uint64_t> run(length);
      // The run continues the count from start, so a correct append gives an unbroken sequence
      // that expect_counting can check as a whole.
      for (std::size_t i = 0; i < length; ++i) run[i] = start + i;
      v.append(run.begin(), run.end());
      expect_counting(v, start + length);
      expect_counting(before, start);
      v.push_back(start + length);  // the vector goes on growing normally
      expect_counting(v, start + length + 1);
    }
  }
}

TEST(PersistentVector, AppendMovesFromAMoveIterator) {
  PersistentVector<std::shared_ptr<int>> v;
  std::vector<std::shared_ptr<int>> run;
  // 70 elements are two blocks of 32 and 6 more, so the move crosses block boundaries.
  for (int i = 0; i < 70; ++i) run.push_back(std::make_shared<int>(i));
  v.append(std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
  ASSERT_EQ(v.size(), 70u);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(*v[i], static_cast<int>(i));
    // A count of 1 shows that the pointer was moved and not copied; a copy would leave run[i] as a
    // second owner.
    EXPECT_EQ(v[i].use_count(), 1);
    EXPECT_EQ(run[i], nullptr);
  }
}

TEST(PersistentVector, EmptyVectorHasNoElements) {
  Vec v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.begin(), v.end());
  EXPECT_EQ(v.get(0), nullptr);
  Vec w = v;
  w.push_back(9);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(w.back(), 9u);
  w.clear();
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(v, w);
}

TEST(PersistentVector, IteratorOutlivesTheVectorItCameFrom) {
  auto v = std::make_unique<PersistentVector<std::string>>();
  for (int i = 0; i < 100; ++i) v->push_back(std::to_string(i));
  auto it = v->begin();
  // Both iterators are taken before the last push, so they enclose the first 100 elements only,
  // and they must keep those alive after the vector is gone.
  auto end = v->end();
  v->push_back("more");
  v.reset();
  int i = 0;
  for (; it != end; ++it) ASSERT_EQ(*it, std::to_string(i++));
  EXPECT_EQ(i, 100);
}

TEST(PersistentVector, ReleasesEveryElementWhenTheLastSharingVectorDies) {
  auto item = std::make_shared<int>(0);
  {
    PersistentVector<std::shared_ptr<int>> v;
    for (int i = 0; i < 3000; ++i) v.push_back(item);
    auto copy = v;
    copy.push_back(item);
    v.clear();
    // The copy holds 3000 shared elements and the one it added, and item itself is one more owner:
    // 3002. The cleared vector must keep none.
    EXPECT_EQ(item.use_count(), 3002);
  }
  EXPECT_EQ(item.use_count(), 1);
}

TEST(PersistentVector, CopiesGrownOnDifferentThreadsStayIndependent) {
  Vec base;
  for (std::uint64_t i = 0; i < 5000; ++i) base.push_back(i);
  std::vector<Vec> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 5000 is 156 * 32 + 8, so all four copies begin to grow from the same partly filled block,
    // while another thread reads the base.
    threads.emplace_back([&, t] {
      Vec mine = base;
      for (std::uint64_t i = 5000; i < 20000; ++i) mine.push_back(i);
      results[static_cast<std::size_t>(t)] = mine;
    });
  }
  threads.emplace_back([&] { expect_counting(base, 5000); });
  for (auto& th : threads) th.join();
  expect_counting(base, 5000);
  for (const auto& r : results) expect_counting(r, 20000);
}

TEST(PersistentVector, DebugFormListsElementsInOrder) {
  Vec v;
  EXPECT_EQ(debug(v, [](std::uint64_t x) { return std::to_string(x); }), "[]");
  v.push_back(1);
  v.push_back(2);
  EXPECT_EQ(debug(v, [](std::uint64_t x) { return std::to_string(x); }), "[1, 2]");
}

}  // namespace
}  // namespace velsar::db
