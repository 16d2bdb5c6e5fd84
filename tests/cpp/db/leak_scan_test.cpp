// The leak checker of the AddressSanitizer builds sees the memory that packed references (datom
// references, long index keys) reach: it is not reported while a reference lives, and it is
// reported once the only reference is hidden from the scan. A normal build has no leak checker;
// these tests are skipped there.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/datom_blocks.hpp"
#include "db/datom_ptr.hpp"
#include "db/index_key.hpp"
#include "db/indexes.hpp"
#include "db/packed_address.hpp"

#if defined(VELSAR_LEAK_SCAN)
#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#endif

namespace velsar::db {
namespace {

core::Datom datom_of(std::size_t i) {
  return core::Datom{i, 10, core::Value::of_long(static_cast<std::int64_t>(i)),
                     core::tx_entity_id(1), true};
}

std::string long_key(std::size_t i) {
  return std::string(IndexKey::kInlineCapacity + 10, 'k') + std::to_string(i);
}

#if defined(VELSAR_LEAK_SCAN)

bool finds_leaks() { return __lsan_do_recoverable_leak_check() != 0; }

// Flips every byte of `obj`, so that no address in it is recognisable; flipping again restores
// it.
template <class T>
void flip_bytes(T& obj) {
  auto* bytes = reinterpret_cast<unsigned char*>(&obj);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] ^= 0xA5;
}

// An index map whose leaves are the only holders of its datoms (some in blocks whose maker is
// gone, some made alone) and of its long keys.
TEST(LeakScan, WhatTheEntriesOfAnIndexMapReachIsNotReported) {
  IndexMap map;
  {
    DatomBlocks blocks;
    for (std::size_t i = 0; i < 3000; ++i) {
      DatomPtr d = i % 2 == 0 ? blocks.make(datom_of(i)) : DatomPtr::make(datom_of(i));
      IndexKey k = i % 3 == 0 ? IndexKey(long_key(i)) : IndexKey(std::to_string(i));
      map.insert(std::move(k), std::move(d));
    }
  }
  EXPECT_FALSE(finds_leaks());
  EXPECT_EQ(map.size(), 3000u);
}

// What a packed reference alone reaches: reported when the reference is hidden (in a child
// process, which ends with the report), not reported while it is visible.
template <class Holder>
void expect_seen_only_through(Holder& holder) {
  EXPECT_FALSE(finds_leaks());
  EXPECT_EXIT(
      {
        flip_bytes(holder);
        __lsan_do_leak_check();
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
  EXPECT_FALSE(finds_leaks());
}

TEST(LeakScan, WhatOnlyAHiddenReferenceReachesIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    SCOPED_TRACE("a datom made alone");
    DatomPtr d = DatomPtr::make(datom_of(1));
    expect_seen_only_through(d);
  }
  {
    SCOPED_TRACE("a datom in a block whose maker is gone");
    DatomPtr d;
    {
      DatomBlocks blocks;
      d = blocks.make(datom_of(2));
    }
    expect_seen_only_through(d);
  }
  {
    SCOPED_TRACE("a long index key");
    IndexKey k(long_key(3));
    expect_seen_only_through(k);
  }
}

#else

TEST(LeakScan, NeedsTheLeakChecker) { GTEST_SKIP() << "not a leak-checking build"; }

#endif

}  // namespace
}  // namespace velsar::db
