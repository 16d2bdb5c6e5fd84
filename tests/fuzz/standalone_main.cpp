// A driver for the fuzz targets where libFuzzer is not available (compilers other than clang),
// and the one the normal build links them with.
//
//   fuzz_x PATH...              runs the target once on each file, and on each file of each
//                               directory (replaying a seed corpus or a crash); fails when no
//                               input is found
//   fuzz_x -seconds=N [PATH...] feeds the target random inputs for N seconds: random byte
//                               strings and mutations of the inputs found under the paths (the
//                               seed corpus, corpus/<target>)
//
// Without coverage feedback this finds far less than libFuzzer; it is a smoke run under the
// sanitizers, not a replacement. A failing input ends the process (abort or sanitizer report).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files named by `paths`: each regular file, and each regular file of each directory (not
// recursing), directories' files in name order. Stops the process on a path that cannot be read,
// so that a mistyped corpus never passes as an empty one.
std::vector<fs::path> input_files(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inside;
      for (const auto& entry : fs::directory_iterator(p, ec)) {
        if (entry.is_regular_file()) inside.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", p.c_str(), ec.message().c_str());
        std::exit(2);
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (fs::is_regular_file(p, ec)) {
      files.emplace_back(p);
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", p.c_str());
      std::exit(2);
    }
  }
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return data;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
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
  int seconds = -1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-seconds=", 9) == 0) {
      seconds = std::atoi(argv[i] + 9);
    } else if (argv[i][0] != '-') {
      paths.emplace_back(argv[i]);
    }
  }
  const std::vector<fs::path> files = input_files(paths);

  if (seconds < 0) {
    if (files.empty()) {
      std::fprintf(stderr, "usage: %s PATH... | -seconds=N [PATH...]\n", argv[0]);
      return 2;
    }
    for (const auto& f : files) run(read_file(f));
    std::printf("ran %zu inputs\n", files.size());
    return 0;
  }

  std::vector<std::string> corpus;
  for (const auto& f : files) corpus.push_back(read_file(f));
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 1000; ++batch, ++runs) {
      if (corpus.empty() || rng() % 8 == 0) {
        input.resize(rng() % 64);
        for (char& c : input) c = static_cast<char>(rng());
      } else {
        input = corpus[rng() % corpus.size()];
        mutate(input, rng);
      }
      run(input);
    }
  }
  std::printf("%llu runs in %d s, no failure\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
