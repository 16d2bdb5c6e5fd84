// Admits objects into a segment cache directory until it is killed; the crash-safety test kills
// it at random moments.
//
// Usage: velsar_cache_crash_writer DIRECTORY CAPACITY SEED
// Prints "ready" once the cache is open. Exits 2 when the cache cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "store/digest.hpp"
#include "store/segment_cache.hpp"

int main(int argc, char** argv) {
  using namespace velsar::store;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIRECTORY CAPACITY SEED\n", argv[0]);
    return 64;
  }
  auto cache = SegmentCache::open({argv[1], std::strtoull(argv[2], nullptr, 10), 0});
  if (!cache) {
    std::fprintf(stderr, "cannot open: %s\n", cache.error().message().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  std::vector<std::string> admitted;
  for (;;) {
    // Mostly new objects of varied sizes, sometimes one admitted before (a refresh).
    if (!admitted.empty() && random() % 4 == 0) {
      const std::string& again = admitted[random() % admitted.size()];
      (*cache)->disk_admit(digest(again), again);
      continue;
    }
    std::string bytes(1 + random() % 20000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    (*cache)->disk_admit(digest(bytes), bytes);
    if (admitted.size() < 64) admitted.push_back(std::move(bytes));
  }
}
