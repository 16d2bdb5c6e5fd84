// The leak checker of the AddressSanitizer builds sees the memory that packed references (datom
// references, long index keys) reach: it is not reported while a reference lives, and it is
// reported once the only reference is hidden from the scan. A normal build has no leak checker;
// these tests are skipped there.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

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

#if defined(VELSAR_LEAK_SCAN)

core::Datom datom_of(std::size_t i) {
  return core::Datom{i, 10, core::Value::of_long(static_cast<std::int64_t>(i)),
                     core::tx_entity_id(1), true};
}

std::string long_key(std::size_t i) {
  return std::string(IndexKey::kInlineCapacity + 10, 'k') + std::to_string(i);
}

bool finds_leaks() { return __lsan_do_recoverable_leak_check() != 0; }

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

// Room for one packed reference, outside every stack.
alignas(std::max_align_t) unsigned char held[64];

// Makes a reference in `held` on a thread of its own, which is gone before the leak check, so
// that no copy of the address is left on a stack or in a register; with `hide`, every byte of
// the reference is then flipped, so that the address is not recognisable.
template <class Make>
void hold_on_a_thread(Make make, bool hide) {
  std::thread([&] {
    auto* holder = make(static_cast<void*>(held));
    static_assert(sizeof(*holder) <= sizeof(held));
    if (!hide) return;
    auto* bytes = reinterpret_cast<unsigned char*>(holder);
    for (std::size_t i = 0; i < sizeof(*holder); ++i) bytes[i] ^= 0xA5;
  }).join();
}

// What the reference that `make` puts in `held` alone reaches: not reported while the reference
// is there, reported once it is hidden (in a child process, which ends with the report).
template <class Make>
void expect_reported_only_when_hidden(Make make) {
  hold_on_a_thread(make, /*hide=*/false);
  EXPECT_FALSE(finds_leaks());
  using Holder = std::remove_pointer_t<decltype(make(nullptr))>;
  std::launder(reinterpret_cast<Holder*>(held))->~Holder();
  EXPECT_EXIT(
      {
        hold_on_a_thread(make, /*hide=*/true);
        __lsan_do_leak_check();
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
}

TEST(LeakScan, WhatOnlyAHiddenReferenceReachesIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    SCOPED_TRACE("a datom made alone");
    expect_reported_only_when_hidden(
        [](void* at) { return ::new (at) DatomPtr(DatomPtr::make(datom_of(1))); });
  }
  {
    SCOPED_TRACE("a datom in a block whose maker is gone");
    expect_reported_only_when_hidden([](void* at) {
      DatomBlocks blocks;
      return ::new (at) DatomPtr(blocks.make(datom_of(2)));
    });
  }
  {
    SCOPED_TRACE("a long index key");
    expect_reported_only_when_hidden([](void* at) { return ::new (at) IndexKey(long_key(3)); });
  }
}

#else

TEST(LeakScan, NeedsTheLeakChecker) { GTEST_SKIP() << "not a leak-checking build"; }

#endif

}  // namespace
}  // namespace velsar::db
