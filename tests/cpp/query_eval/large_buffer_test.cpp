#include "query/eval/large_buffer.hpp"

#include <cstdint>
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

}  // namespace
}  // namespace velsar::query
