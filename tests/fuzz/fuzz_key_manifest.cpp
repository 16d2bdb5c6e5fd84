// Fuzz target: the key manifest decoder on arbitrary bytes.
//
// A decoded manifest is valid, and written out again it decodes to the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/key_manifest.hpp"
#include "testing/key_manifest_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = velsar::store::KeyManifest::decode(input);
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  if (!velsar::store::KeyManifest::validate(*manifest)) std::abort();
  auto back = velsar::store::KeyManifest::decode(velsar::standin::write_key_manifest(*manifest));
  if (!back || !(*back == *manifest)) std::abort();
  return 0;
}
