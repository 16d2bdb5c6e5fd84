#include "db/index_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velsar::db {
namespace {

constexpr std::size_t kIn = IndexKey::kInlineCapacity;

// Keys on both sides of the inline limit, with prefixes and high bytes, order as their bytes do.
TEST(IndexKey, OrdersAndComparesAsItsBytes) {
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), "a", std::string(kIn - 1, 'a'), std::string(kIn, 'a'),
      std::string(kIn + 1, 'a'), std::string(kIn, 'a') + "\xff", std::string(100, 'a'),
      std::string(kIn, 'b'), "\xff", std::string(60, '\xff'),
  };
  for (const std::string& x : texts) {
    IndexKey kx(x);
    EXPECT_EQ(kx.view(), x);
    for (const std::string& y : texts) {
      IndexKey ky(y);
      EXPECT_EQ(kx < ky, std::string_view(x) < std::string_view(y)) << x.size() << " " << y.size();
      EXPECT_EQ(kx == ky, x == y);
      EXPECT_EQ(KeyLess()(kx, std::string_view(y)), std::string_view(x) < std::string_view(y));
    }
  }
}

TEST(IndexKey, CopiesAndMovesKeepTheBytes) {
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
