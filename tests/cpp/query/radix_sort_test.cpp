// The shared key-record sort against std::stable_sort: record lists on both sides of the radix
// threshold and of the wide-digit threshold, one and two key slots, keys with many ties and keys
// spread over the whole word, packed key pairs; and the leading keys of values, which must never
// contradict the order of values and must be exact for the fixed-width variants.
#include "query/sort/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velsar::query::radix {
namespace {

using core::Value;

// Keys drawn so that ties are common (`spread` small) or rare (the whole word).
std::vector<KeyedRecord> records(std::mt19937_64& rng, std::size_t n, std::uint64_t spread0,
                                 std::uint64_t spread1, std::uint64_t base) {
  std::vector<KeyedRecord> recs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k0 = spread0 == 0 ? rng() : base + rng() % spread0;
    const std::uint64_t k1 = spread1 == 0 ? rng() : base + rng() % spread1;
    recs[i] = {{k0, k1}, static_cast<std::uint32_t>(i)};
  }
  return recs;
}

template <class Rec>
std::vector<std::uint32_t> indices(const std::vector<Rec>& recs) {
  std::vector<std::uint32_t> out;
  for (const Rec& r : recs) out.push_back(r.index);
  return out;
}

std::vector<std::uint32_t> reference(std::vector<KeyedRecord> recs, std::size_t slots) {
  std::stable_sort(recs.begin(), recs.end(), [slots](const KeyedRecord& a, const KeyedRecord& b) {
    if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
    return slots == 2 && a.key[1] < b.key[1];
  });
  return indices(recs);
}

TEST(RadixSort, SortKeysIsAStableSortByTheKeySlots) {
  std::mt19937_64 rng(11);
  struct Spread {
    std::uint64_t key0, key1, base;
  };
  const Spread spreads[] = {
      {3, 5, 0},                                       // many ties in both slots
      {1000, 2, std::uint64_t{1} << 40},               // varying bits in the middle of the word
      {0, 0, 0},                                       // whole words
      {2, 0, std::numeric_limits<std::uint64_t>::max() - 3},  // the top of the word
  };
  for (std::size_t n : {0u, 1u, 2u, 255u, 256u, 1000u, 8191u, 8192u, 20000u}) {
    for (const Spread& s : spreads) {
      for (std::size_t slots : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(n) + " records, " + std::to_string(slots) + " slots, spread " +
                     std::to_string(s.key0) + "/" + std::to_string(s.key1));
        std::vector<KeyedRecord> recs = records(rng, n, s.key0, s.key1, s.base);
        VaryingBits bits[2];
        for (const KeyedRecord& r : recs) {
          bits[0].add(r.key[0]);
          bits[1].add(r.key[1]);
        }
        const std::vector<std::uint32_t> want = reference(recs, slots);
        // The exact varying bits, and every bit (more bits only cost passes).
        const std::uint64_t exact[2] = {bits[0].bits(), bits[1].bits()};
        const std::uint64_t all[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
        for (const std::uint64_t* varying : {exact, all}) {
          std::vector<KeyedRecord> got = recs;
          sort_keys(got, slots, varying);
          ASSERT_EQ(indices(got), want);
        }
        if (slots == 2 && keys_fit_one_word(exact)) {
          std::uint64_t packed_varying[1] = {0};
          std::vector<PackedRecord> packed = pack_keys(recs, exact, packed_varying[0]);
          for (std::size_t i = 1; i < packed.size(); ++i) {
            ASSERT_EQ(packed[i].key[0] == packed[i - 1].key[0],
                      same_keys(recs[i], recs[i - 1], 2));
          }
          sort_keys(packed, 1, packed_varying);
          ASSERT_EQ(indices(packed), want);
        }
      }
    }
  }
}

TEST(RadixSort, VaryingBitsAreTheBitsInWhichKeysDiffer) {
  VaryingBits none;
  EXPECT_EQ(none.bits(), 0u);
  VaryingBits one;
  one.add(0xF0F0);
  EXPECT_EQ(one.bits(), 0u);
  one.add(0xF0F0);
  EXPECT_EQ(one.bits(), 0u);
  one.add(0x0FF0);
  EXPECT_EQ(one.bits(), 0xFF00u);
}

// Values of each variant, edges included; texts and bytes share eight-byte prefixes.
std::vector<std::vector<Value>> variants() {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using std::string_literals::operator""s;
  return {
      {Value::of_bool(false), Value::of_bool(true)},
      {Value::of_long(kMin), Value::of_long(-1), Value::of_long(0), Value::of_long(1),
       Value::of_long(kMax)},
      {Value::of_double(-inf), Value::of_double(-0.0), Value::of_double(0.0),
       Value::of_double(1.5), Value::of_double(inf), Value::of_double(nan),
       Value::of_double(-nan)},
      {Value::of_instant(kMin), Value::of_instant(0), Value::of_instant(kMax)},
      {Value::of_uuid(0), Value::of_uuid(core::Uuid{1} << 64),
       Value::of_uuid((core::Uuid{1} << 64) | 1), Value::of_uuid(~core::Uuid{0})},
      {Value::of_keyword(0), Value::of_keyword(7), Value::of_keyword(~std::uint64_t{0})},
      {Value::of_str(""), Value::of_str("\0"s), Value::of_str("ab"), Value::of_str("ab\0"s),
       Value::of_str("abcdefgh"), Value::of_str("abcdefgh\0"s), Value::of_str("abcdefghi"),
       Value::of_str("\xff\xff\xff\xff\xff\xff\xff\xff\xff")},
      {Value::of_bytes(""), Value::of_bytes("\x80"), Value::of_bytes("\x80\0"s),
       Value::of_bytes("12345678a"), Value::of_bytes("12345678b")},
      {Value::of_ref(0), Value::of_ref(5), Value::of_ref(~std::uint64_t{0})},
  };
}

TEST(RadixSort, LeadingKeysNeverContradictTheOrderOfValues) {
  for (const auto& values : variants()) {
    const bool exact = key_is_exact(values.front().type());
    for (const Value& a : values) {
      for (const Value& b : values) {
        SCOPED_TRACE(core::debug(a) + " vs " + core::debug(b));
        if (leading_key(a) < leading_key(b)) {
          EXPECT_LT(a, b);
        }
        if (exact) {
          EXPECT_EQ(leading_key(a) == leading_key(b), a == b);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velsar::query::radix
