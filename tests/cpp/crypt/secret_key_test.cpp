// Key material: wiped when released or replaced, moved without copies, never copied or printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <ostream>
#include <type_traits>
#include <vector>

#include "crypt/secret_key.hpp"

namespace {

using velsar::crypt::kSecretKeySize;
using velsar::crypt::SecretKey;

// What the release hook saw, one entry per released block. Tests run on one thread.
std::vector<std::array<std::uint8_t, kSecretKeySize>> g_released;

void record(std::span<const std::uint8_t, kSecretKeySize> wiped) {
  std::array<std::uint8_t, kSecretKeySize> copy;
  std::copy(wiped.begin(), wiped.end(), copy.begin());
  g_released.push_back(copy);
}

class SecretKeyRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    velsar::crypt::set_secret_key_release_hook(&record);
  }
  void TearDown() override { velsar::crypt::set_secret_key_release_hook(nullptr); }
};

std::array<std::uint8_t, kSecretKeySize> material(std::uint8_t fill) {
  std::array<std::uint8_t, kSecretKeySize> bytes;
  bytes.fill(fill);
  return bytes;
}

bool all_zero(const std::array<std::uint8_t, kSecretKeySize>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_F(SecretKeyRelease, DestroyedKeyIsWipedBeforeItsMemoryIsFreed) {
  {
    SecretKey key(material(0xA5));
    EXPECT_EQ(key.bytes()[0], 0xA5);
    EXPECT_TRUE(g_released.empty());
  }
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_TRUE(all_zero(g_released[0]));
}

TEST_F(SecretKeyRelease, ReplacedKeyIsWiped) {
  SecretKey key(material(0x11));
  key = SecretKey(material(0x22));
  // The old block of `key` was wiped on assignment; the temporary's block moved into `key`.
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_TRUE(all_zero(g_released[0]));
  EXPECT_EQ(key.bytes()[31], 0x22);
}

TEST_F(SecretKeyRelease, MovingHandsTheBlockOverWithoutACopy) {
  SecretKey first(material(0x33));
  const std::uint8_t* where = first.bytes().data();
  SecretKey second(std::move(first));
  EXPECT_EQ(second.bytes().data(), where);
  EXPECT_TRUE(g_released.empty());
  {
    std::map<std::uint32_t, SecretKey> keys;
    keys.emplace(1, std::move(second));
    keys.emplace(2, SecretKey(material(0x44)));
    EXPECT_EQ(keys.at(1).bytes().data(), where);
  }
  // Both keys released with the map, both wiped; the moved-from objects released nothing.
  ASSERT_EQ(g_released.size(), 2u);
  EXPECT_TRUE(all_zero(g_released[0]));
  EXPECT_TRUE(all_zero(g_released[1]));
}

template <typename T>
concept Printable = requires(std::ostream& os, const T& t) { os << t; };

TEST(SecretKey, CannotBeCopiedComparedOrPrinted) {
  static_assert(!std::is_copy_constructible_v<SecretKey>);
  static_assert(!std::is_copy_assignable_v<SecretKey>);
  static_assert(std::is_nothrow_move_constructible_v<SecretKey>);
  static_assert(!std::equality_comparable<SecretKey>);
  static_assert(!Printable<SecretKey>);
  static_assert(!std::is_constructible_v<SecretKey, std::span<const std::uint8_t>>);
  SecretKey key(material(7));
  EXPECT_EQ(key.bytes().size(), 32u);
}

}  // namespace
