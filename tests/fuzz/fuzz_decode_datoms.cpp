// Fuzz target: decode_datoms on arbitrary bytes.
//
// A decoded list, encoded again with the interner it was decoded into and decoded into a copy
// of that interner, must give the same datoms and leave the copy unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keyword.hpp"
#include "protocol/codec.hpp"
#include "testing/wire_encoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  velsar::core::KeywordInterner interner;
  auto datoms = velsar::protocol::decode_datoms(input, interner);
  if (!datoms) {
    (void)datoms.error().message();
    return 0;
  }
  auto again = velsar::standin::encode_datoms(*datoms, interner);
  if (!again) std::abort();
  velsar::core::KeywordInterner copy = interner;
  auto back = velsar::protocol::decode_datoms(*again, copy);
  if (!back || *back != *datoms || copy.next() != interner.next()) std::abort();
  return 0;
}
