// The scan cursor lands where a fresh lower_bound does, whatever it steps over, guesses or
// searches on the way: a model test over Aevt-shaped keys with gaps between entities, several
// values per entity, long texts whose keys keep only their head in line, and prefixes of one,
// two and three components met in ascending order with repeats and jumps back.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/sortable.hpp"
#include "core/value.hpp"
#include "db/indexes.hpp"
#include "query/pattern/scan_cursor.hpp"

namespace velsar::query::patterns {
namespace {

using core::EntityId;
using core::Index;
using core::Value;

std::string aevt_prefix(EntityId a, EntityId e) {
  std::string out;
  core::encode_into(a, out);
  core::encode_into(e, out);
  return out;
}

Value value_for(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      return Value::of_long(static_cast<std::int64_t>(rng() % 4));
    case 1:
      return Value::of_str(std::string(1 + rng() % 3, 'v'));
    default:  // a key too long to be held in line
      return Value::of_str(std::string(20 + rng() % 3, 'w'));
  }
}

// Keys of two attributes; an entity has no value (a gap), one, or a few.
db::IndexMap aevt_map(std::mt19937_64& rng, std::vector<Value>& values) {
  db::IndexMap map;
  for (EntityId a : {EntityId{10}, EntityId{11}}) {
    for (EntityId e = 1; e < 3000; ++e) {
      const unsigned roll = static_cast<unsigned>(rng() % 10);
      const int n = roll < 3 ? 0 : roll < 8 ? 1 : 3;
      for (int k = 0; k < n; ++k) {
        Value v = value_for(rng);
        std::string key = aevt_prefix(a, e);
        core::encode_into(v, key);
        map.insert(db::IndexKey(key), db::DatomPtr());
        values.push_back(std::move(v));
      }
    }
  }
  return map;
}

// The key the cursor stands at equals that of lower_bound(prefix), or both are at the end.
void expect_at_lower_bound(const db::IndexMap& map, const db::IndexMap::Iterator& it,
                           std::string_view prefix) {
  const db::IndexMap::Iterator want = map.lower_bound(prefix);
  ASSERT_EQ(it.at_end(), want.at_end());
  if (!want.at_end()) {
    ASSERT_EQ(it.key().view(), want.key().view());
  }
}

TEST(ScanCursor, JoinSeeksLandWhereLowerBoundDoes) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<Value> values;
    const db::IndexMap map = aevt_map(rng, values);
    // Joins on a prefix of attribute and entity, and on one with a constant value after them.
    for (int with_value = 0; with_value < 2; ++with_value) {
      const EntityId a = 10 + rng() % 2;
      const Value constant = value_for(rng);
      ScanCursor cursor;
      EntityId last = 0;
      bool first = true;
      EntityId e = 1;
      for (int row = 0; row < 4000; ++row) {
        // Mostly small steps up, sometimes long jumps, repeats, or a step back.
        const unsigned roll = static_cast<unsigned>(rng() % 20);
        if (roll == 0) {
          e = 1 + rng() % 3200;
        } else if (roll < 3) {
          // the same entity again
        } else if (roll < 5) {
          e += 40 + rng() % 400;
        } else {
          e += 1 + rng() % 12;
        }
        if (e > 3200) e = 1 + rng() % 50;
        std::string prefix = aevt_prefix(a, e);
        if (with_value) core::encode_into(constant, prefix);
        db::IndexMap::Iterator& it =
            cursor.seek_join(map, Index::Aevt, prefix, first, !first && e == last, last < e);
        expect_at_lower_bound(map, it, prefix);
        first = false;
        last = e;
      }
    }
  }
}

TEST(ScanCursor, GeneralSeeksLandWhereLowerBoundDoes) {
  std::mt19937_64 rng(9);
  std::vector<Value> values;
  const db::IndexMap map = aevt_map(rng, values);
  ScanCursor cursor;
  EntityId e = 1;
  for (int row = 0; row < 4000; ++row) {
    const unsigned roll = static_cast<unsigned>(rng() % 10);
    e = roll == 0 ? 1 + rng() % 3200 : e + rng() % 8;
    const EntityId a = 10 + (rng() % 8 == 0);
    std::string prefix;
    core::encode_into(a, prefix);
    if (roll != 1) prefix = aevt_prefix(a, e);  // sometimes the attribute alone
    if (roll >= 6) core::encode_into(values[rng() % values.size()], prefix);
    db::IndexMap::Iterator& it = cursor.seek(map, Index::Aevt, prefix);
    expect_at_lower_bound(map, it, prefix);
  }
}

}  // namespace
}  // namespace velsar::query::patterns
