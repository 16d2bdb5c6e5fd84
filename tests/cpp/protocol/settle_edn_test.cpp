// settle_edn against its model: the codec's own round trip, decode_edn(encode_edn(v)), on many
// random trees (unsorted maps with equal keys, sets with duplicates, keywords with slashes in
// odd places, texts that are not UTF-8) and on nesting around the depth bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "core/edn.hpp"
#include "protocol/codec.hpp"
#include "protocol/reader.hpp"
#include "protocol/settle_edn.hpp"

namespace {

using velsar::core::Edn;
using velsar::core::Keyword;
using velsar::protocol::decode_edn;
using velsar::protocol::encode_edn;
using velsar::protocol::kMaxWireDepth;
using velsar::protocol::settle_edn;

// Random trees with few distinct leaves, so that maps and sets meet equal and unordered items.
class Trees {
 public:
  explicit Trees(std::uint64_t seed, int bad_text_per_mille)
      : rng_(seed), bad_text_per_mille_(bad_text_per_mille) {}

  Edn tree(int depth) {
    const int pick = below(depth <= 0 ? 8 : 13);
    switch (pick) {
      case 0: return Edn::nil();
      case 1: return Edn::bool_(below(2) == 1);
      case 2: return Edn::long_(below(5) - 2);
      case 3: {
        const double doubles[] = {0.0, -0.0, 1.5, std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::infinity()};
        return Edn::double_(doubles[below(5)]);
      }
      case 4: return Edn::str(text());
      case 5: return Edn::keyword(keyword());
      case 6: return Edn::symbol(text());
      case 7: return Edn::long_(below(3));
      case 8: return Edn::tagged(text(), tree(depth - 1));
      case 9: return Edn::list(items(depth));
      case 10: return Edn::vector(items(depth));
      case 11: return Edn::set(items(depth));
      default: {
        Edn::Entries entries;
        const int n = below(5);
        for (int i = 0; i < n; ++i) entries.emplace_back(tree(depth - 1), tree(depth - 1));
        return Edn::map(std::move(entries));
      }
    }
  }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string text() {
    if (below(1000) < bad_text_per_mille_) {
      const char* bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"};
      return bad[below(4)];
    }
    const char* good[] = {"", "a", "b", "ab", "/", "a/b", "\xc3\xa9", "x/", "/y"};
    return good[below(9)];
  }

  // Namespaces and names with slashes at the front, the back and inside, empty parts included.
  Keyword keyword() {
    const char* parts[] = {"", "a", "b", "a/b", "/a", "a/", "/"};
    std::string name = below(1000) < bad_text_per_mille_ ? std::string("\xff") : parts[below(7)];
    if (below(2) == 0) return Keyword(std::nullopt, std::move(name));
    return Keyword(std::string(parts[below(7)]), std::move(name));
  }

  Edn::Items items(int depth) {
    Edn::Items out;
    const int n = below(6);
    for (int i = 0; i < n; ++i) out.push_back(tree(depth - 1));
    return out;
  }

  std::mt19937_64 rng_;
  int bad_text_per_mille_;
};

// settle_edn gives what the codec's round trip gives, or its refusal; a value left partly
// settled by a refusal still gives that refusal in the round trip.
void expect_like_round_trip(const Edn& original) {
  auto model = decode_edn(encode_edn(original));
  Edn settled = original;
  auto outcome = settle_edn(settled);
  ASSERT_EQ(outcome.has_value(), model.has_value()) << velsar::core::to_string(original);
  if (model) {
    EXPECT_EQ(settled, *model) << velsar::core::to_string(original);
    return;
  }
  EXPECT_EQ(outcome.error(), model.error()) << velsar::core::to_string(original);
  auto again = decode_edn(encode_edn(settled));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), model.error());
}

TEST(SettleEdn, MatchesTheCodecRoundTripOnRandomTrees) {
  for (std::uint64_t seed = 1; seed <= 4000; ++seed) {
    Trees trees(seed, seed % 4 == 0 ? 30 : 0);
    expect_like_round_trip(trees.tree(5));
  }
}

// Vectors or tagged values nested to `levels`, with `leaf` at the bottom.
Edn nested(std::size_t levels, bool tagged, Edn leaf) {
  Edn v = std::move(leaf);
  for (std::size_t i = 0; i < levels; ++i) {
    if (tagged) {
      v = Edn::tagged("t", std::move(v));
    } else {
      Edn::Items items;
      items.push_back(std::move(v));
      v = Edn::vector(std::move(items));
    }
  }
  return v;
}

TEST(SettleEdn, MatchesTheCodecRoundTripAroundTheDepthBound) {
  const struct {
    std::size_t levels;
    bool tagged;
    Edn leaf;
  } cases[] = {
      {kMaxWireDepth, false, Edn::long_(1)},
      {kMaxWireDepth + 1, false, Edn::long_(1)},
      {kMaxWireDepth, true, Edn::long_(1)},
      {kMaxWireDepth + 1, true, Edn::long_(1)},
      {kMaxWireDepth - 1, false, Edn::vector({})},  // an empty collection one level too deep
      {kMaxWireDepth, false, Edn::str("\xff")},     // a bad text inside the bound
      {kMaxWireDepth + 1, false, Edn::str("\xff")},  // the depth is met before the text
      {kMaxWireDepth, true, Edn::tagged("\xff", Edn::nil())},  // a tag's text before its depth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << (c.tagged ? " tagged" : " vectors"));
    expect_like_round_trip(nested(c.levels, c.tagged, c.leaf));
  }
}

}  // namespace
