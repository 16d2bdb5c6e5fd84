// Fuzz target: the segment decoder on arbitrary bytes, and the EAVT datom keys it yields.
//
// The segment format has one encoding of a key list, so the keys of a decoded segment, written
// again by the fixture writer, must give back the input byte for byte. Each key is then decoded
// as a datom key, as the snapshot load does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "tests/fuzz/fuzz_seeds.hpp"

namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = [] {
    using velsar::core::Datom;
    using velsar::core::Value;
    const auto tx = velsar::core::tx_entity_id(3);
    std::vector<Datom> datoms = {
        {1, 10, Value::of_long(-5), tx, true},
        {1, 11, Value::of_str("text"), tx, true},
        {2, 12, Value::of_bytes(std::string("\0\xff", 2)), tx, false},
    };
    std::vector<std::string> out = {std::string(), std::string(8, '\0')};
    out.push_back(velsar::standin::encode_segment(
        velsar::standin::sorted_index_keys(datoms, velsar::core::Index::Eavt)));
    return out;
  }();
  return s;
}

void check(std::string_view input) {
  auto keys = velsar::store::snapshot::decode_segment_keys(input);
  if (!keys) {
    (void)keys.error().message();
    return;
  }
  if (velsar::standin::encode_segment(*keys) != input) std::abort();
  for (const auto& key : *keys) {
    auto datom = velsar::core::Datom::from_key(velsar::core::Index::Eavt, key);
    if (datom && datom->key(velsar::core::Index::Eavt) != key) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(velsar::fuzz::splice_into_seed(seeds(), input));
  return 0;
}
