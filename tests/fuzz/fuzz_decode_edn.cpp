// Fuzz target: decode_edn on arbitrary bytes.
//
// Beyond not crashing, a decoded value must survive encode and decode unchanged: the decoder's
// output is already normalised (maps sorted, sets sorted and deduplicated, keywords split), so
// a second pass through the codec is the identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/edn.hpp"
#include "protocol/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = velsar::protocol::decode_edn(input);
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  (void)velsar::core::to_string(*value);
  std::string again = velsar::protocol::encode_edn(*value);
  auto back = velsar::protocol::decode_edn(again);
  if (!back || !(*back == *value)) std::abort();
  if (velsar::protocol::encode_edn(*back) != again) std::abort();
  return 0;
}
