#include "db/datom_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velsar::db {
namespace {

core::Datom datom_of(std::size_t i) {
  // Every third datom holds a text long enough to live in its own block, which the datom must
  // release with itself (the sanitizer runs report a leak otherwise).
  core::Value v = i % 3 == 0 ? core::Value::of_str(std::string(40, 'a') + std::to_string(i))
                             : core::Value::of_long(static_cast<std::int64_t>(i));
  return core::Datom{i, 10 + i % 4, std::move(v), core::tx_entity_id(1 + i / 100), i % 5 != 0};
}

// A run over three blocks, references copied, moved and dropped in a random order against a
// model of which datoms are still referenced: every live reference reads its own datom, and the
// counts are those of the references held.
TEST(DatomBlocks, DatomsOverSeveralBlocksLiveAsLongAsTheirReferences) {
  const std::size_t n = 2 * DatomBlocks::kDatomsPerBlock + 100;
  std::vector<std::vector<DatomPtr>> held(n);  // held[i]: the references to datom i
  {
    DatomBlocks blocks;
    for (std::size_t i = 0; i < n; ++i) held[i].push_back(blocks.make(datom_of(i)));
  }  // the maker goes first; its blocks stay while their datoms do
  std::mt19937_64 rng(5);
  for (int step = 0; step < 200'000; ++step) {
    std::vector<DatomPtr>& refs = held[rng() % n];
    switch (rng() % 3) {
      case 0:
        if (!refs.empty()) refs.push_back(refs.front());
        break;
      case 1:
        if (refs.size() > 1) refs.pop_back();
        break;
      default:
        if (!refs.empty()) refs.back() = DatomPtr(std::move(refs.back()));
        break;
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    ASSERT_FALSE(held[i].empty());
    EXPECT_EQ(held[i].front().use_count(), held[i].size());
    EXPECT_EQ(*held[i].front(), datom_of(i));
    held[i].clear();
  }
}

// Datoms made one after another lie side by side: a datom costs its own size.
TEST(DatomBlocks, DatomsOfOneBlockLieBackToBack) {
  DatomBlocks blocks;
  DatomPtr first = blocks.make(datom_of(1));
  DatomPtr second = blocks.make(datom_of(2));
  EXPECT_EQ(reinterpret_cast<const char*>(second.get()) - reinterpret_cast<const char*>(first.get()),
            static_cast<std::ptrdiff_t>(sizeof(detail::CountedDatom)));
  DatomBlocks moved = std::move(blocks);
  DatomPtr third = moved.make(datom_of(3));
  EXPECT_EQ(reinterpret_cast<const char*>(third.get()) - reinterpret_cast<const char*>(second.get()),
            static_cast<std::ptrdiff_t>(sizeof(detail::CountedDatom)));
  EXPECT_EQ(*third, datom_of(3));
}

// The references to one block's datoms are dropped on several threads at once; the block goes
// with the last of them (the sanitizer runs report a race, a double free or a leak otherwise).
TEST(DatomBlocks, ReferencesAreReleasedOnManyThreadsAtOnce) {
  constexpr std::size_t kPerThread = 2000;
  constexpr int kThreads = 4;
  std::vector<std::vector<DatomPtr>> parts(kThreads);
  {
    DatomBlocks blocks;
    for (std::size_t i = 0; i < kPerThread * kThreads; ++i) {
      DatomPtr d = blocks.make(datom_of(i));
      for (auto& part : parts) part.push_back(d);  // every thread holds every datom
    }
  }
  std::vector<std::thread> threads;
  for (auto& part : parts) {
    threads.emplace_back([&part] {
      for (std::size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i]->e, i);
      part.clear();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velsar::db
