/*
 * Checks that IndexKey keeps the bytes it is built from and that its comparisons agree with those
 * of std::string_view over the same bytes. One test compares every ordered pair from a table of
 * awkward texts; the other copies, moves and reassigns keys whose sizes straddle the in-line
 * limit.
 */
#include "db/index_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velsar::db {
namespace {

constexpr std::size_t kIn = IndexKey::kInlineCapacity;

constexpr std::size_t kHead = IndexKey::kHeadBytes;

// Keys on both sides of the inline limit, with prefixes and high bytes, order as their bytes do;
// so do long keys whose in-line heads are equal, or a prefix of, or longer than, a short key.
TEST(IndexKey, OrdersAndComparesAsItsBytes) {
  const std::string head(kHead, 'a');
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), "a", std::string(kIn - 1, 'a'), std::string(kIn, 'a'),
      std::string(kIn + 1, 'a'), std::string(kIn, 'a') + "\xff", std::string(100, 'a'),
      std::string(kIn, 'b'), "\xff", std::string(60, '\xff'),
      head.substr(0, kHead - 1), head, head + "b", head + std::string(kIn, '\0'),
      head + std::string(kIn, 'b'), head + std::string(kIn + 1, 'b'), head + "\xff",
      head.substr(0, kHead - 1) + std::string(kIn, 'b'),
  };
  for (const std::string& x : texts) {
    IndexKey kx(x);
    EXPECT_EQ(kx.view(), x);
    EXPECT_EQ(kx.size(), x.size());
    EXPECT_EQ(kx.whole_in_line(), x.size() <= kIn);
    // A key of up to kIn bytes gives all of them as its head; a longer one gives just the first
    // kHead, so equal heads alone do not prove that two keys are equal.
    EXPECT_EQ(kx.head(), std::string_view(x).substr(0, kx.whole_in_line() ? x.size() : kHead));
    for (const std::string& y : texts) {
      IndexKey ky(y);
      const bool less = std::string_view(x) < std::string_view(y);
      EXPECT_EQ(kx < ky, less) << x.size() << " " << y.size();
      EXPECT_EQ(kx == ky, x == y);
      EXPECT_EQ(KeyLess()(kx, ky), less) << x.size() << " " << y.size();
      EXPECT_EQ(KeyLess()(kx, std::string_view(y)), less) << x.size() << " " << y.size();
      EXPECT_EQ(KeyLess()(std::string_view(x), ky), less) << x.size() << " " << y.size();
    }
  }
}

TEST(IndexKey, CopiesAndMovesKeepTheBytes) {
  // kIn is the longest size held whole in line and kIn + 1 the shortest that is not, so the
  // assignments to d below run with both forms.
  for (std::size_t n : {std::size_t{0}, kIn, kIn + 1, std::size_t{200}}) {
    const std::string bytes(n, 'k');
    IndexKey a(bytes);
    IndexKey b = a;
    IndexKey c = std::move(a);
    EXPECT_EQ(b.view(), bytes);
    EXPECT_EQ(c.view(), bytes);
    IndexKey d("short");
    d = b;
    EXPECT_EQ(d.view(), bytes);
    d = std::move(c);
    EXPECT_EQ(d.view(), bytes);
    // Assigning through a second name makes source and target the same object; releasing the
    // target's bytes first would destroy what is about to be copied.
    IndexKey& same = d;
    d = same;
    EXPECT_EQ(d.view(), bytes);
    IndexKey e(std::string(300, 'z'));
    e = IndexKey("");
    EXPECT_EQ(e.view(), "");
  }
}

}  // namespace
}  // namespace velsar::db
