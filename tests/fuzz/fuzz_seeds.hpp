// Built-in seeds for the fuzz targets of the stored-bytes decoders: each target also feeds its
// decoder a valid blob of its format with the fuzzer's bytes spliced into it, so that runs without
// a corpus (the standalone driver) still reach past the first checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velsar::fuzz {

// Seed number input[0] of `seeds`, with the rest of the input written over it from position
// input[1] (wrapped to the seed's length); the seed alone for inputs of fewer than two bytes.
inline std::string splice_into_seed(const std::vector<std::string>& seeds, std::string_view input) {
  if (seeds.empty()) return std::string(input);
  std::string out = seeds[input.empty() ? 0 : static_cast<unsigned char>(input[0]) % seeds.size()];
  if (input.size() < 2) return out;
  std::size_t pos = out.empty() ? 0 : static_cast<unsigned char>(input[1]) % (out.size() + 1);
  std::string_view rest = input.substr(2);
  out.replace(pos, std::min(rest.size(), out.size() - pos), rest);
  return out;
}

}  // namespace velsar::fuzz
