#include "query/eval/large_buffer.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velsar::query {
namespace {

// The advice changes how pages are backed, never what they hold: buffers below and above the
// bound, and an empty one, keep reserve's contract and every value written.
TEST(LargeBuffer, ReservesAsReserveDoesAndKeepsWhatIsWritten) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1000},
                              kLargeBufferBytes / sizeof(std::uint64_t) + 12345}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> v;
    reserve_large(v, n);
    EXPECT_GE(v.capacity(), n);
    for (std::size_t i = 0; i < n; ++i) v.push_back(i * 0x9e3779b97f4a7c15ull);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same = same && v[i] == i * 0x9e3779b97f4a7c15ull;
    EXPECT_TRUE(same);
  }
  advise_large(nullptr, kLargeBufferBytes);  // no buffer: nothing to advise
}

// Whether the mapping holding `p` is advised for huge pages: the kernel lists it with the "hg"
// flag in /proc/self/smaps.
bool advised_huge(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// The advice reaches the kernel for a large buffer's whole pages, and only for them: the page
// holding its first byte, which it shares with the allocator's own bytes, is left as it was, and
// so is a buffer below the bound.
TEST(LargeBuffer, AdvisesTheWholePagesOfALargeBufferOnly) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream text;
  text << setting.rdbuf();
  if (text.str().find("[madvise]") == std::string::npos &&
      text.str().find("[always]") == std::string::npos) {
    GTEST_SKIP() << "huge pages are turned off on this machine";
  }
  std::vector<std::uint64_t> large;
  reserve_large(large, kLargeBufferBytes / sizeof(std::uint64_t) + 12345);
  EXPECT_TRUE(advised_huge(large.data() + large.capacity() / 2));
  if (reinterpret_cast<std::uintptr_t>(large.data()) % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) != 0) {
    EXPECT_FALSE(advised_huge(large.data()));
  }
  std::vector<std::uint64_t> small;
  reserve_large(small, 1000);
  EXPECT_FALSE(advised_huge(small.data()));
}

// A list grown by doubling past the bound has each buffer advised as it is made, and keeps every
// value it was given through the moves from buffer to buffer.
TEST(LargeBuffer, LargeVectorAdvisesEachBufferItGrowsInto) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream text;
  text << setting.rdbuf();
  const bool huge = text.str().find("[madvise]") != std::string::npos ||
                    text.str().find("[always]") != std::string::npos;
  LargeVector<std::uint64_t> v;
  const std::size_t n = 4 * kLargeBufferBytes / sizeof(std::uint64_t);
  std::size_t buffers_checked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t* before = v.data();
    v.push_back(i * 0x9e3779b97f4a7c15ull);
    if (huge && v.data() != before && v.capacity() * sizeof(std::uint64_t) >= kLargeBufferBytes) {
      EXPECT_TRUE(advised_huge(v.data() + v.capacity() / 2)) << "capacity " << v.capacity();
      ++buffers_checked;
    }
  }
  if (huge) {
    EXPECT_GE(buffers_checked, 2u);
  }
  bool same = v.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = v[i] == i * 0x9e3779b97f4a7c15ull;
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace velsar::query
