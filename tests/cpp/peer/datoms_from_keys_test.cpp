/*
 * Checks that datoms_from_eavt_keys turns index keys back into the datoms they were made from, and
 * that one bad key fails the whole conversion with its decode error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/datom.hpp"
#include "peer/segment.hpp"
#include "testing/store_writer.hpp"

namespace velsar::peer {
namespace {

using core::Datom;
using core::Value;

TEST(DatomsFromEavtKeys, ConvertsInOrderOrStopsAtTheFirstBadKey) {
  const auto tx = core::tx_entity_id(9);
  // Already in EAVT order, so sorting the keys keeps the sequence and the result can be compared
  // with this list directly.
  const std::vector<Datom> datoms = {
      {1, 10, Value::of_long(3), tx, true},
      {1, 11, Value::of_str("a"), tx, false},
      {2, 10, Value::of_ref(1), tx, true},
  };
  auto keys = velsar::standin::sorted_index_keys(datoms, core::Index::Eavt);
  EXPECT_EQ(datoms_from_eavt_keys(keys), datoms);
  EXPECT_EQ(datoms_from_eavt_keys({}), std::vector<Datom>{});

  struct Case {
    const char* what;
    std::string bad_key;
    core::DecodeError error;
  };
  std::string short_key;
  // The short form lacks the end of the full key, so decoding runs out of bytes.
  datoms[0].append_short_key(core::Index::Eavt, short_key);
  const std::vector<Case> cases = {
      {"empty key", "", core::DecodeError::truncated()},
      {"short key", short_key, core::DecodeError::truncated()},
      {"trailing byte", keys[0] + "x", core::DecodeError::trailing_bytes()},
  };
  for (const auto& c : cases) {
    // The bad key follows a good one, so an error must discard the datom already converted.
    auto with_bad = keys;
    with_bad.insert(with_bad.begin() + 1, c.bad_key);
    auto got = datoms_from_eavt_keys(with_bad);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace velsar::peer
