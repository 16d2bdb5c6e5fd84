/*
 * Tests the sorted persistent map and its set form, mainly by holding them against a std::map that
 * receives the same operations. Copies share tree nodes until one of them changes, so many tests
 * keep an older copy or an iterator, change another copy, and then check that the older one still
 * shows its old entries. Others compare addresses of stored keys and values to see which leaves
 * are still shared, or compare bulk loading and hinted searches with their plain forms. Small key
 * generators and numbered() supply the input.
 */
#include "db/persistent_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/index_key.hpp"

namespace velsar::db {
namespace {

using StrMap = PersistentMap<std::string, int>;
using U64Map = PersistentMap<std::uint64_t, int>;

// Sets store no value bytes at all.
static_assert(std::is_empty_v<detail::Slots<SetMember, 32>>);

// Flattens a map in iteration order, so comparing two results checks order, keys and values at
// once.
template <class K, class V, class C>
std::vector<std::pair<K, V>> entries_of(const PersistentMap<K, V, C>& m) {
  std::vector<std::pair<K, V>> out;
  for (auto [k, v] : m) out.emplace_back(k, v);
  return out;
}

// The same for the std::map model, so that both sides of a comparison have one type.
template <class K, class V>
std::vector<std::pair<K, V>> entries_of(const std::map<K, V, std::less<>>& m) {
  return {m.begin(), m.end()};
}

// Random keys drawn from a small space, so that inserts hit existing keys and erases hit present
// ones often.
struct StringKeys {
  // Makes keys of 1 to 5 bytes. The byte choices include 0x00 and both sides of the sign bit (0x7f
  // and 0x80), so a comparison that stopped at a zero byte or used signed chars would order some
  // keys differently from the model.
  std::string operator()(std::mt19937_64& rng) const {
    static constexpr unsigned char kBytes[] = {0x00, 0x01, 0x41, 0x7f, 0x80, 0xfe, 0xff};
    std::string k(1 + rng() % 5, '\0');
    for (auto& c : k) c = static_cast<char>(kBytes[rng() % std::size(kBytes)]);
    return k;
  }
};
struct U64Keys {
  // Draws from 0 to 3999 or from the top 4000 values, 8000 possible keys in all. Both ends matter:
  // code that kept the largest value as an end mark, or compared by subtraction, would fail here.
  std::uint64_t operator()(std::mt19937_64& rng) const {
    std::uint64_t k = rng() % 4000;
    // Half of the keys sit at the top of the range.
    return rng() % 2 ? k : std::numeric_limits<std::uint64_t>::max() - k;
  }
};

// Index keys on both sides of their inline limit, differing in the last byte a long key holds
// in line and in their last bytes, so that comparisons are decided both in line and in the
// blocks; the leaves hold them unaligned.
struct IndexKeys {
  // Lengths run from kInlineCapacity - 3 to kInlineCapacity + 3. One byte takes two values and
  // each of the last four bytes takes four, so at most 7 * 2 * 256 = 3584 distinct keys exist and
  // repeats are frequent.
  IndexKey operator()(std::mt19937_64& rng) const {
    std::string k(IndexKey::kInlineCapacity - 3 + rng() % 7, 'k');
    k[IndexKey::kHeadBytes - 1] = static_cast<char>('j' + rng() % 2);
    for (std::size_t i = k.size() - 4; i < k.size(); ++i) k[i] = static_cast<char>(rng() % 4);
    return IndexKey(k);
  }
};

// Applies the same random operations to a PersistentMap and a std::map and compares them after
// each one. The model orders with std::less<> whatever Compare is, so for IndexKey this also sets
// KeyLess against the key's own operator<. The seed fixes the whole run, which makes a failure
// repeatable.
template <class K, class Gen, class Compare = std::less<>>
void run_model(std::uint64_t seed, Gen gen, int ops) {
  using Map = PersistentMap<K, int, Compare>;
  using Model = std::map<K, int, std::less<>>;
  std::mt19937_64 rng(seed);
  Map map;
  Model model;
  // Each pair holds a map copy and a full copy of the model from the same moment; the model copy
  // is what the map copy must still equal after all later changes.
  std::vector<std::pair<Map, Model>> snapshots;
  std::size_t max_size = 0;
  for (int op = 0; op < ops; ++op) {
    // First grow, then shrink, so the tree gains and loses levels.
    bool growing = op < ops / 2;
    K key = gen(rng);
    unsigned roll = static_cast<unsigned>(rng() % 100);
    // While growing, 70% of the rolls insert, 25% erase and 5% scan. While shrinking, 15% insert,
    // 80% erase and 5% scan.
    if (roll < (growing ? 70u : 15u)) {
      int value = static_cast<int>(rng() % 1000);
      // insert returns true just when the key was absent, so the model has to be asked before it
      // takes the new value in the line after.
      bool fresh = map.insert(key, value);
      ASSERT_EQ(fresh, model.find(key) == model.end());
      model[key] = value;
    } else if (roll < 95) {
      // Half of the erases aim at a present key.
      if (rng() % 2 && model.lower_bound(key) != model.end()) key = model.lower_bound(key)->first;
      ASSERT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      // Walks both containers side by side from the same lower bound for at most 40 steps; if the
      // model runs out on the way, the map's iterator must stand at its end too.
      auto it = map.lower_bound(key);
      auto mit = model.lower_bound(key);
      for (int step = 0; step < 40 && mit != model.end(); ++step, ++it, ++mit) {
        ASSERT_NE(it, map.end());
        ASSERT_EQ(it.key(), mit->first);
        ASSERT_EQ(it.value(), mit->second);
      }
      if (mit == model.end()) {
        ASSERT_EQ(it, map.end());
      }
    }
    ASSERT_EQ(map.size(), model.size());
    max_size = std::max(max_size, map.size());
    // The key may have been replaced in the erase branch, so this looks up the key the operation
    // really used: after an erase both sides must report it missing.
    const int* got = map.get(key);
    auto mit = model.find(key);
    ASSERT_EQ(got != nullptr, mit != model.end());
    if (got) {
      ASSERT_EQ(*got, mit->second);
    }
    // A snapshot every 97 operations gives 207 of them in a run of 20000, spread over both the
    // growing and the shrinking half.
    if (op % 97 == 0) {
      ASSERT_TRUE(map.check_invariants()) << "op " << op;
      snapshots.emplace_back(map, model);
    }
  }
  // More entries than two levels hold, then back down: the tree grew a third level and lost it.
  constexpr std::size_t kTwoLevels = std::size_t{Map::kCapacity} * Map::kCapacity;
  // A root with kCapacity leaves of kCapacity entries is the most that two levels can hold, so one
  // entry more needs a third.
  EXPECT_GT(max_size, kTwoLevels);
  // With a capacity of 32 and a minimum fill of 16, for example, a three-level tree has at least 2
  // * 16 * 16 = 512 entries, which is 32 * 16; a smaller map must have dropped back.
  EXPECT_LT(map.size(), std::size_t{Map::kCapacity} * Map::kMinFill);
  ASSERT_TRUE(map.check_invariants());
  EXPECT_EQ(entries_of(map), entries_of(model));
  // Runs last on purpose: by now the live map has been through all its splits and merges, and a
  // node changed in place while shared would show up as a difference in an older copy.
  for (const auto& [snap, snap_model] : snapshots) {
    ASSERT_TRUE(snap.check_invariants());
    ASSERT_EQ(snap.size(), snap_model.size());
    ASSERT_EQ(entries_of(snap), entries_of(snap_model));
  }
}

TEST(PersistentMap, MatchesStdMapAndKeepsEverySnapshotUnchangedWithStringKeys) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    run_model<std::string>(seed, StringKeys{}, 20000);
  }
}

TEST(PersistentMap, MatchesStdMapAndKeepsEverySnapshotUnchangedWithU64Keys) {
  for (std::uint64_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    run_model<std::uint64_t>(seed, U64Keys{}, 20000);
  }
}

TEST(PersistentMap, MatchesStdMapAndKeepsEverySnapshotUnchangedWithIndexKeys) {
  for (std::uint64_t seed : {6u, 7u}) {
    SCOPED_TRACE(seed);
    run_model<IndexKey, IndexKeys, KeyLess>(seed, IndexKeys{}, 20000);
  }
}

TEST(PersistentMap, OrdersByteStringsAsUnsignedBytesShorterFirst) {
  // Strictly increasing in unsigned bytewise order.
  const std::vector<std::string> sorted = {
      std::string(),           std::string(1, '\x00'), std::string(2, '\x00'),
      std::string("\x00\xff", 2), std::string("\x01"),    std::string("\x7f"),
      std::string("\x7f\x00", 2), std::string("\x80"),    std::string("\xfe\xff"),
      std::string("\xff"),     std::string("\xff\x00", 2), std::string("\xff\xff"),
  };
  PersistentSet<std::string> set;
  // Inserted from last to first, so the order seen afterwards has to come from the comparison and
  // not from the order of insertion.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) set.insert(*it);
  std::vector<std::string> seen;
  for (auto [k, v] : set) seen.push_back(k);
  EXPECT_EQ(seen, sorted);

  // Lower bounds by string_view, between and at keys.
  struct Case {
    std::string_view probe;
    std::string_view expected;  // "<end>" for none
  };
  // Literals that contain a zero byte need an explicit length, since a view built from a plain
  // literal ends at the first zero. The probe 7f 00 00 lands on 80 because 7f 00 is a proper
  // prefix of it and therefore smaller.
  const Case cases[] = {
      {std::string_view("\x00", 1), std::string_view("\x00", 1)},
      {std::string_view("\x00\x01", 2), std::string_view("\x00\xff", 2)},
      {"\x02", "\x7f"},
      {std::string_view("\x7f\x00\x00", 3), "\x80"},
      {"\xfe", "\xfe\xff"},
      {"\xff\x01", "\xff\xff"},
      {"\xff\xff\xff", "<end>"},
  };
  for (const auto& c : cases) {
    auto it = set.lower_bound(c.probe);
    // "<end>" is a marker in the table, not a key of the set.
    if (c.expected == "<end>") {
      EXPECT_EQ(it, set.end());
    } else {
      ASSERT_NE(it, set.end());
      EXPECT_EQ(it.key(), c.expected);
    }
  }
  EXPECT_TRUE(set.contains(std::string_view("\x00\xff", 2)));
  EXPECT_FALSE(set.contains(std::string_view("\x00\xfe", 2)));
}

TEST(PersistentMap, OrdersU64KeysNumericallyUpToTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The two middle keys stand on either side of the top bit; a signed comparison would put 1 << 63
  // and the keys above it before 0.
  const std::vector<std::uint64_t> keys = {0, 1, (1ull << 63) - 1, 1ull << 63, kMax - 1, kMax};
  PersistentMap<std::uint64_t, std::int64_t> map;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) map.insert(*it, -static_cast<std::int64_t>(*it % 1000));
  std::vector<std::uint64_t> seen;
  for (auto [k, v] : map) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  ASSERT_NE(map.lower_bound(kMax), map.end());
  EXPECT_EQ(map.lower_bound(kMax).key(), kMax);
  EXPECT_EQ(map.lower_bound((1ull << 63) + 1).key(), kMax - 1);
  EXPECT_TRUE(map.erase(kMax));
  // With the largest key gone, searching for it must give the end and not the entry before it.
  EXPECT_EQ(map.lower_bound(kMax), map.end());
  EXPECT_EQ(map.find(kMax), map.end());
}

TEST(PersistentMap, OrdersSignedKeysWithNegativesFirst) {
  PersistentMap<std::int64_t, std::uint64_t> map;
  // The smallest value and -1 have their top bit set, so comparing these keys as unsigned numbers
  // would place them after the largest positive one.
  for (std::int64_t k : {std::int64_t{5}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::int64_t{0}, std::numeric_limits<std::int64_t>::max()})
    map.insert(k, 1);
  std::vector<std::int64_t> seen;
  for (auto [k, v] : map) seen.push_back(k);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 0, 5,
                                             std::numeric_limits<std::int64_t>::max()}));
}

TEST(PersistentMap, EmptyMapHasNoEntriesAndIgnoresErase) {
  StrMap empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.lower_bound(""), empty.end());
  EXPECT_EQ(empty.find("a"), empty.end());
  EXPECT_EQ(empty.get("a"), nullptr);
  EXPECT_FALSE(empty.erase("a"));
  EXPECT_TRUE(empty.check_invariants());
  EXPECT_EQ(StrMap::from_sorted({}), empty);

  // Filling and emptying a copy takes it through its first and its last entry; the source must
  // stay empty, and the emptied copy must again have begin() equal to end().
  StrMap one = empty;
  EXPECT_TRUE(one.insert("a", 1));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(one.erase("a"));
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(one.begin(), one.end());
  EXPECT_TRUE(one.check_invariants());
}

TEST(PersistentMap, InsertReplacesTheValueOfAPresentKey) {
  StrMap map;
  EXPECT_TRUE(map.insert("k", 1));
  // Taken before the value is replaced: the new value must go into a leaf of the changed map
  // alone, so this copy goes on reading 1.
  StrMap before = map;
  EXPECT_FALSE(map.insert("k", 2));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.get("k"), 2);
  EXPECT_EQ(*before.get("k"), 1);
}

// Gives n entries in ascending key order, each with its index as value. For i = 258 the first
// eight bytes are 0 0 0 0 0 0 1 2 and the other nine are 7. All keys have equal length, so a key
// with a suffix sorts right after its own key and before the next.
std::vector<std::pair<std::string, int>> numbered(std::size_t n) {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Big-endian so that numeric order is byte order; 17 bytes like a short datom key.
    std::string k(17, '\x07');
    for (int b = 0; b < 8; ++b) k[static_cast<std::size_t>(b)] = static_cast<char>(i >> (56 - 8 * b));
    out.emplace_back(std::move(k), static_cast<int>(i));
  }
  return out;
}

TEST(PersistentMap, BulkLoadEqualsIncrementalBuildAndStaysChangeable) {
  // The sizes sit around multiples of 16 and 32 and around 32 * 32, where the last leaf or the
  // last inner node of a bulk load may come out short and has to be evened out with its neighbour.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 65u, 513u, 1024u, 1025u,
                        32u * 32u + 1u, 40000u}) {
    SCOPED_TRACE(n);
    auto entries = numbered(n);
    StrMap incremental;
    for (const auto& [k, v] : entries) incremental.insert(k, v);
    StrMap bulk = StrMap::from_sorted(entries);
    ASSERT_TRUE(bulk.check_invariants());
    ASSERT_EQ(bulk.size(), n);
    ASSERT_EQ(bulk, incremental);
    // Full leaves split and short ones merge correctly afterwards.
    StrMap changed = bulk;
    // Adds a new key after each third entry and then erases the odd ones. An entry therefore
    // survives if its index is even, and its "x" key exists if its index divides by 3, which is
    // what the last loop checks.
    for (std::size_t i = 0; i < n; i += 3) changed.insert(entries[i].first + "x", -1);
    for (std::size_t i = 1; i < n; i += 2) changed.erase(entries[i].first);
    ASSERT_TRUE(changed.check_invariants());
    // Compared a second time because changed began as a copy of bulk: its splits and merges must
    // not have reached the shared nodes.
    ASSERT_EQ(bulk, incremental);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(changed.contains(entries[i].first), i % 2 == 0);
      ASSERT_EQ(changed.contains(entries[i].first + "x"), i % 3 == 0);
    }
  }
}

// from_sorted must also accept input that is out of order and has repeated keys, with the result
// of inserting the entries one by one, so that the last value given for a key wins.
TEST(PersistentMap, BulkLoadOfUnorderedInputEqualsInsertingInOrder) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, int>> entries;
  for (int i = 0; i < 3000; ++i) entries.emplace_back(StringKeys{}(rng), i);
  // Mostly ascending with duplicates and steps back.
  std::sort(entries.begin(), entries.begin() + 2000);
  StrMap incremental;
  for (const auto& [k, v] : entries) incremental.insert(k, v);
  StrMap bulk = StrMap::from_sorted(entries);
  EXPECT_TRUE(bulk.check_invariants());
  EXPECT_EQ(bulk, incremental);
  EXPECT_EQ(entries_of(bulk), entries_of(incremental));
}

TEST(PersistentMap, BuilderBuildsSetsFromSortedKeys) {
  PersistentSet<std::uint64_t>::Builder builder;
  // Keys 0, 5, ... 4995 make 1000 entries; 4996 is therefore absent and has no entry at or after
  // it.
  for (std::uint64_t k = 0; k < 5000; k += 5) builder.append(k);
  PersistentSet<std::uint64_t> set = builder.finish();
  EXPECT_TRUE(set.check_invariants());
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_TRUE(set.contains(4995u));
  EXPECT_FALSE(set.contains(4996u));
  EXPECT_EQ(set.lower_bound(4996u), set.end());
  EXPECT_EQ(PersistentSet<std::uint64_t>::from_sorted({3, 1, 2}), (PersistentSet<std::uint64_t>::from_sorted({1, 2, 3})));
}

TEST(PersistentMap, ChangingACopyCopiesOnlyThePathToTheChange) {
  StrMap original = StrMap::from_sorted(numbered(20000));
  StrMap copy = original;
  // Counts the entries whose value has the same address in both maps. get() points into the leaf,
  // so equal addresses mean that the leaf itself is shared and not merely equal in content.
  auto shared_entries = [&] {
    int shared = 0;
    for (const auto& [k, v] : numbered(20000)) shared += original.get(k) == copy.get(k);
    return shared;
  };
  EXPECT_EQ(shared_entries(), 20000);
  // Erasing an absent key must leave the paths alone: the count after it is still the full 20000.
  EXPECT_FALSE(copy.erase("absent"));
  EXPECT_EQ(shared_entries(), 20000);
  copy.insert(numbered(20000)[100].first + "y", 5);  // splits one full leaf
  // At most the entries of the one leaf that was split can have moved to new addresses.
  EXPECT_GE(shared_entries(), 20000 - StrMap::kCapacity);
  copy.erase(numbered(20000)[5000].first);
  // The bound leaves room for the split leaf, the leaf that loses the key and neighbours it may
  // borrow from or merge with.
  EXPECT_GE(shared_entries(), 20000 - 4 * StrMap::kCapacity);
  EXPECT_EQ(original.size(), 20000u);
}

TEST(PersistentMap, InsertingAPresentKeyIntoASetCopiesNothing) {
  std::vector<std::string> keys;
  for (auto& [k, v] : numbered(5000)) keys.push_back(k);
  const PersistentSet<std::string> original = PersistentSet<std::string>::from_sorted(keys);
  PersistentSet<std::string> copy = original;
  // A set has no value to replace, so inserting a present key has nothing to write and must not
  // copy a path. The next loop proves it by comparing key addresses, not just key contents.
  for (const auto& k : keys) EXPECT_FALSE(copy.insert(k));
  for (const auto& k : keys) ASSERT_EQ(&original.find(k).key(), &copy.find(k).key());
}

TEST(PersistentMap, IteratorKeepsShowingItsSnapshotAfterTheMapChangesOrDies) {
  auto map = std::make_unique<StrMap>(StrMap::from_sorted(numbered(3000)));
  auto it = map->lower_bound(numbered(3000)[1000].first);
  // A reference into the leaf the iterator stands on. It is read again after the map is gone, and
  // before the iterator moves, so it is valid only if the iterator itself keeps that leaf alive.
  const std::string& first_key = it.key();
  for (const auto& [k, v] : numbered(3000)) map->erase(k);
  map->insert("new", 1);
  map.reset();
  EXPECT_EQ(first_key, numbered(3000)[1000].first);
  int expected = 1000;
  // A default-made iterator serves as the end, since no map is left to ask. The walk must give the
  // values 1000 to 2999 although every one of those keys was erased from the map.
  for (; it != StrMap::Iterator(); ++it, ++expected) ASSERT_EQ(it.value(), expected);
  EXPECT_EQ(expected, 3000);
}

TEST(PersistentMap, ReleasesEveryValueWhenTheLastSharingMapDies) {
  auto value = std::make_shared<int>(1);
  {
    PersistentMap<std::uint64_t, std::shared_ptr<int>> map;
    for (std::uint64_t k = 0; k < 5000; ++k) map.insert(k, value);
    auto copy = map;
    for (std::uint64_t k = 0; k < 5000; k += 2) copy.erase(k);
    auto it = copy.begin();
    map.clear();
    // The copy still holds the 2500 odd keys and value itself is one more owner, so at least 2501
    // remain after the clear.
    EXPECT_GT(value.use_count(), 2500);
  }
  // The copy and the iterator have ended with the scope; a count above 1 would mean that some node
  // was never released.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(PersistentMap, MovedFromMapIsEmptyAndUsable) {
  StrMap a = StrMap::from_sorted(numbered(100));
  StrMap b = std::move(a);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  a.insert("z", 1);
  EXPECT_EQ(a.size(), 1u);
}

TEST(PersistentMap, CopiesChangedOnDifferentThreadsStayIndependent) {
  const StrMap base = StrMap::from_sorted(numbered(20000));
  const auto entries = numbered(20000);
  std::vector<StrMap> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread
    // rewrites the 5000 keys whose index leaves remainder t, and erasing one key for each one
    // added keeps the size at 20000.
    threads.emplace_back([&, t] {
      StrMap mine = base;
      for (int i = t; i < 20000; i += 4) {
        mine.erase(entries[static_cast<std::size_t>(i)].first);
        mine.insert(entries[static_cast<std::size_t>(i)].first + "t", t);
      }
      // results has its four elements before the threads start, and each thread assigns only its
      // own, so no lock is needed.
      results[static_cast<std::size_t>(t)] = mine;
    });
  }
  // Meanwhile read the shared base from two more threads.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      int i = 0;
      for (auto [k, v] : base) ASSERT_EQ(v, i++);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(entries_of(base).size(), 20000u);
  for (int t = 0; t < 4; ++t) {
    const StrMap& m = results[static_cast<std::size_t>(t)];
    EXPECT_TRUE(m.check_invariants());
    EXPECT_EQ(m.size(), 20000u);
    EXPECT_FALSE(m.contains(entries[static_cast<std::size_t>(t)].first));
    EXPECT_EQ(*m.get(entries[static_cast<std::size_t>(t)].first + "t"), t);
  }
}

// The hinted search must answer exactly as the plain one, whatever the hint: before, inside or
// after the key's leaf, far away in another subtree, at the end, or from another map.
TEST(PersistentMap, LowerBoundWithAHintAnswersAsWithout) {
  // Only even keys are present, so about half of the probes fall between two entries.
  std::vector<std::pair<std::uint64_t, int>> entries;
  for (std::uint64_t k = 0; k < 20000; k += 2) entries.emplace_back(k, static_cast<int>(k));
  const U64Map map = U64Map::from_sorted(entries);
  U64Map other = map;
  other.insert(7, 7);  // a separate tree: its iterators must be ignored as hints
  std::mt19937_64 rng(7);
  std::vector<U64Map::Iterator> hints = {map.end(), map.begin(), map.lower_bound(19998u),
                                         other.lower_bound(100u)};
  for (int round = 0; round < 5000; ++round) {
    // Keys go up to 20003 while the last entry is 19998, so a few probes land at the end.
    const std::uint64_t key = rng() % 20004;
    const U64Map::Iterator& hint = hints[rng() % hints.size()];
    const U64Map::Iterator expected = map.lower_bound(key);
    const U64Map::Iterator got = map.lower_bound(key, hint);
    ASSERT_TRUE(got == expected) << "key " << key;
    if (got != map.end()) {
      ASSERT_EQ(got.key(), expected.key());
      // Iterating on from a hinted answer walks the same entries.
      U64Map::Iterator a = got, b = expected;
      for (int i = 0; i < 40 && b != map.end(); ++i, ++a, ++b) ASSERT_EQ(a.key(), b.key());
      ASSERT_TRUE(a == b);
    }
    // Ascending runs reuse the previous answer, as a scan does.
    if (round % 3 == 0) hints.push_back(got);
    // Drops the oldest answer added by the loop. The first four hints stay for the whole test, so
    // the end, the beginning, the last entry and the other map remain among the choices.
    if (hints.size() > 16) hints.erase(hints.begin() + 4);
  }
}

// seek moves an iterator in place to where lower_bound lands, from wherever it stands: before
// or after the key, in the same leaf (ahead of its position or behind it), far away, at the end,
// or in another map; assigning iterators of one map to each other keeps them usable.
TEST(PersistentMap, SeekLandsWhereLowerBoundDoes) {
  std::vector<std::pair<std::uint64_t, int>> entries;
  for (std::uint64_t k = 0; k < 20000; k += 2) entries.emplace_back(k, static_cast<int>(k));
  const U64Map map = U64Map::from_sorted(entries);
  U64Map other = map;
  other.insert(7, 7);
  std::mt19937_64 rng(11);
  U64Map::Iterator it;  // starts at the end
  U64Map::Iterator saved = map.begin();
  for (int round = 0; round < 20000; ++round) {
    // Mostly small steps forward (a join), sometimes anywhere.
    std::uint64_t key = rng() % 20004;
    // Moves the key 0 to 39 ahead of the current one, which is at most 20 entries further on. An
    // iterator at its end has no key to read, so the random key is kept then.
    if (round % 4 != 0 && !it.at_end()) key = it.key() + rng() % 40;
    // Puts the iterator into the other map just before the seek, which must still land in this
    // one.
    if (round % 97 == 0) it = other.lower_bound(key);
    // An older position can stand before or behind the key, so this makes the seek go backwards as
    // well as forwards.
    if (round % 89 == 0) it = saved;
    map.seek(it, key);
    const U64Map::Iterator expected = map.lower_bound(key);
    ASSERT_TRUE(it == expected) << "round " << round << ", key " << key;
    ASSERT_EQ(it.at_end(), expected == map.end());
    if (!it.at_end()) {
      ASSERT_EQ(it.key(), expected.key());
      U64Map::Iterator a = it, b = expected;
      for (int i = 0; i < 40 && b != map.end(); ++i, ++a, ++b) ASSERT_EQ(a.key(), b.key());
      ASSERT_TRUE(a == b);
    }
    if (round % 5 == 0) saved = it;
  }
}

TEST(PersistentMap, DebugFormsListEntriesInKeyOrder) {
  PersistentMap<std::uint64_t, std::int64_t> map;
  EXPECT_EQ(debug(map, [](auto k) { return std::to_string(k); }, [](auto v) { return std::to_string(v); }),
            "{}");
  // The larger key goes in first, so the expected text shows key order and not insertion order.
  map.insert(7, -1);
  map.insert(3, 1000);
  EXPECT_EQ(debug(map, [](auto k) { return std::to_string(k); }, [](auto v) { return std::to_string(v); }),
            "{3: 1000, 7: -1}");
  PersistentSet<std::string> set;
  set.insert("b");
  set.insert("a");
  EXPECT_EQ(debug(set, [](const std::string& k) { return '"' + k + '"'; }), "{\"a\", \"b\"}");
}

}  // namespace
}  // namespace velsar::db
