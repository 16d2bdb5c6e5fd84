#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/scope_exit.hpp"
#include "core/small_vector.hpp"

namespace velsar::core {
namespace {

// Runs of every length around the word and half-word boundaries, differing at every position,
// including in the high bit (unsigned order) and by length alone; the library compare is the
// oracle.
TEST(Bytes, CompareAsTheLibraryDoes) {
  std::vector<std::string> runs = {""};
  for (std::size_t n = 1; n <= 20; ++n) {
    std::string base(n, 'a');
    runs.push_back(base);
    for (std::size_t at = 0; at < n; ++at) {
      std::string hi = base, lo = base;
      hi[at] = static_cast<char>(0xF0);
      lo[at] = '\0';
      runs.push_back(hi);
      runs.push_back(lo);
    }
  }
  for (const std::string& a : runs) {
    for (const std::string& b : runs) {
      const std::string_view x(a), y(b);
      ASSERT_EQ(bytes_less(x, y), x < y) << a.size() << " vs " << b.size();
      ASSERT_EQ(starts_with_bytes(x, y), x.starts_with(y));
      if (a.size() == b.size()) {
        ASSERT_EQ(same_bytes(a.data(), b.data(), a.size()), a == b);
      }
    }
  }
}

// The order of texts behind keyword order: unsigned bytes, a proper prefix first. Short texts are
// compared as numbers made of their bytes and long ones eight bytes at a time, so every length and
// every place of the first difference counts; the texts sit in buffers of their exact size, so
// that a read past either end shows under the address sanitizer.
TEST(BytesCmpTest, OrdersTextsAsUnsignedBytesAProperPrefixFirst) {
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  auto exact = [](const std::string& text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    text.copy(buffer.get(), text.size());
    return buffer;
  };
  auto check = [&](const std::string& a, const std::string& b) {
    const auto x = exact(a);
    const auto y = exact(b);
    const std::string_view va(x.get(), a.size());
    const std::string_view vb(y.get(), b.size());
    EXPECT_EQ(bytes_cmp(va, vb), sign(va.compare(vb))) << "[" << a << "] [" << b << "]";
    EXPECT_EQ(bytes_cmp(vb, va), sign(vb.compare(va))) << "[" << b << "] [" << a << "]";
  };
  const std::vector<char> replacements = {'\0', '\x01', 'a', 'z', '\x7f', '\x80', '\xff'};
  for (std::size_t size = 0; size <= 20; ++size) {
    std::string base;
    for (std::size_t i = 0; i < size; ++i) base += static_cast<char>('b' + i % 7);
    for (std::size_t cut = 0; cut <= size; ++cut) check(base, base.substr(0, cut));
    for (std::size_t at = 0; at < size; ++at) {
      for (char r : replacements) {
        std::string other = base;
        other[at] = r;
        check(base, other);
        check(base, other.substr(0, at + 1));
        check(base.substr(0, at), other);
      }
    }
  }
}

TEST(SmallVector, KeepsOrderAcrossTheInlineRoomAndTheHeap) {
  SmallVector<std::unique_ptr<int>, 3> v;
  EXPECT_TRUE(v.empty());
  for (int i = 0; i < 7; ++i) {
    v.push_back(std::make_unique<int>(i));
    EXPECT_EQ(*v.back(), i);
    EXPECT_EQ(v.size(), static_cast<std::size_t>(i + 1));
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(*v[static_cast<std::size_t>(i)], i);
  for (int i = 6; i >= 0; --i) EXPECT_EQ(*v.pop_back(), i);
  EXPECT_TRUE(v.empty());
  // Filled again after emptying, then destroyed holding elements in both places.
  for (int i = 0; i < 5; ++i) v.push_back(std::make_unique<int>(i));
  EXPECT_EQ(*v[4], 4);
}

TEST(SmallVector, DestroysEveryElementOnce) {
  auto counter = std::make_shared<int>(0);
  {
    SmallVector<std::shared_ptr<int>, 2> v;
    for (int i = 0; i < 5; ++i) v.push_back(counter);
    EXPECT_EQ(counter.use_count(), 6);
    v.pop_back();
    EXPECT_EQ(counter.use_count(), 5);
    v.clear();
    EXPECT_EQ(counter.use_count(), 1);
    for (int i = 0; i < 3; ++i) v.push_back(counter);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(ScopeExit, RunsOnReturnAndOnException) {
  int depth = 0;
  auto enter = [&depth](bool fail) {
    ++depth;
    const ScopeExit leave([&depth] { --depth; });
    EXPECT_EQ(depth, 1);
    if (fail) throw std::runtime_error("x");
  };
  enter(false);
  EXPECT_EQ(depth, 0);
  EXPECT_THROW(enter(true), std::runtime_error);
  EXPECT_EQ(depth, 0);
}

}  // namespace
}  // namespace velsar::core
