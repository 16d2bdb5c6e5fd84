// Fuzz target: the index manifest decoder on arbitrary bytes.
//
// A decoded child list, written again by the fixture writer, must decode to the same list; a
// blob that decodes is always recognised as a manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "tests/fuzz/fuzz_seeds.hpp"

namespace {

namespace snapshot = velsar::store::snapshot;

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      std::string(snapshot::kIndexManifestMagic) + "\n",
      std::string(snapshot::kIndexManifestMagic) + "\r\n" + std::string(64, 'a') + "\r\n" +
          std::string(64, 'C') + "\n" + std::string(64, 'a'),
  };
  return s;
}

void check(std::string_view input) {
  auto children = snapshot::decode_index_manifest(input);
  if (!children) {
    (void)children.error().message();
    return;
  }
  if (!snapshot::is_index_manifest(input)) std::abort();
  auto again = snapshot::decode_index_manifest(velsar::standin::encode_index_manifest(*children));
  if (!again || *again != *children) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(velsar::fuzz::splice_into_seed(seeds(), input));
  return 0;
}
