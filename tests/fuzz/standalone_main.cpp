// A driver for the fuzz targets where libFuzzer is not available (compilers other than clang).
//
//   fuzz_x FILE...        runs the target once on each file (replaying a corpus or a crash)
//   fuzz_x -seconds=N     feeds the target random inputs for N seconds (default 60): random
//                         byte strings and mutations of a small built-in seed corpus of valid
//                         payloads
//
// Without coverage feedback this finds far less than libFuzzer; it is a smoke run under the
// sanitizers, not a replacement.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Valid payloads of every format, to mutate from.
std::vector<std::string> seeds() {
  return {
      bytes({0xA1, 0x04, 0x61, 0x00, 0x03, 'a', '/', 'b', 0x71, 0x00, 0x01, 'x', 0x61, 0x01,
             0x71, 0x02}),
      bytes({0xA2, 0x02, 0x20, 0x04, 0x71, 0x00, 0x01, 'x', 0x20, 0x02, 0x71, 0x00, 0x01, 'y'}),
      bytes({0xA3, 0x03, 0x20, 0x04, 0x20, 0x02, 0x30, 0x80, 0, 0, 0, 0, 0, 0, 0}),
      bytes({0xA4, 0x00, 0x01, 't', 0xA0, 0x02, 0xA5, 0x00, 0x01, 's', 0x10, 0x01}),
      bytes({0x03, 0x01, 0x01, 0x01, 0x01, 0x61, 0x00, 0x03, 'a', '/', 'b', 0x02, 0x01, 0x01,
             0x00, 0x71, 0x01, 0x03, 0x01, 0x01, 0x01, 0x81, 0x02, 0x00, 0xFF}),
      bytes({0x02, 0x01, 0x02, 0x03, 0x01, 0x50, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
             15, 0x04, 0x05, 0x06, 0x00, 0x40, 0x01}),
      bytes({0x01, 0x0A, 0x06, 0x00, 0x01, 0x02, 0x01, 0x61, 0x00, 0x01, 'n', 0x0A}),
      bytes({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x61, 0x00, 0x01,
             'k'}),
  };
}

void mutate(std::string& s, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        if (pos < s.size()) s[pos] = static_cast<char>(byte(rng));
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(byte(rng)));
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1);
        break;
      case 3:
        s.resize(pos);
        break;
      case 4: {  // splice in a run of 0xFF or 0x80 to make long varints
        char c = (rng() & 1) ? '\xFF' : '\x80';
        s.insert(pos, std::string(1 + rng() % 10, c));
        break;
      }
      case 5:  // duplicate a slice, to nest and repeat structures
        if (!s.empty()) {
          std::size_t from = rng() % s.size();
          std::size_t len = 1 + rng() % (s.size() - from);
          s.insert(pos, s.substr(from, len));
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-seconds=", 9) == 0) {
      seconds = std::atoi(argv[i] + 9);
    } else if (argv[i][0] != '-') {
      files.emplace_back(argv[i]);
    }
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    std::printf("ran %zu inputs\n", files.size());
    return 0;
  }

  const auto corpus = seeds();
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 1000; ++batch, ++runs) {
      if (rng() % 8 == 0) {
        input.resize(rng() % 64);
        for (char& c : input) c = static_cast<char>(rng());
      } else {
        input = corpus[rng() % corpus.size()];
        mutate(input, rng);
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
  std::printf("%llu runs in %d s, no failure\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
