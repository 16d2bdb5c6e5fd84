// Fuzz target: the database root record decoder on arbitrary bytes.
//
// A decoded record, written again by the fixture writer, must decode to the same record (unless
// a trailing text field ends with the carriage return of an unterminated last line, which the
// writer's line feed would strip).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/root_record.hpp"
#include "testing/store_writer.hpp"
#include "tests/fuzz/fuzz_seeds.hpp"

namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      "velsar-root-v2\n7\n42\n-\n-\n-\n-\n",
      "7\r\n42\r\n-\r\n-\r\n-\r\n-",
      "velsar-root-v4\n1\n9\n" + std::string(64, 'a') + "\n" + std::string(64, 'B') + "\n" +
          std::string(64, '0') + "\n" + std::string(64, 'f') + "\nx\n-5\n-\n+6\n12\n13\nmore\n",
  };
  return s;
}

void check(std::string_view input) {
  auto root = velsar::store::DbRoot::decode(input);
  if (!root) return;
  if (root->extra_text_1.ends_with('\r') || root->extra_text_2.ends_with('\r')) return;
  auto again = velsar::store::DbRoot::decode(velsar::standin::encode_root_record(*root));
  if (!again || !(*again == *root)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(velsar::fuzz::splice_into_seed(seeds(), input));
  return 0;
}
