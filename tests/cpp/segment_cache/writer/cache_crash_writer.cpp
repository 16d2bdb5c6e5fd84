// Admits objects into a segment cache directory until it is killed; the crash-safety test kills
// it at random moments. A second thread writes the index over and over, so that kills land in
// index writes as well as in admissions and in the background writes.
//
// Usage: velsar_cache_crash_writer DIRECTORY CAPACITY SEED LOG
// Prints "ready" once the cache is open; appends the id of every successful admission of a new
// object, one per line, to the file LOG. Exits 2 when the cache cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/digest.hpp"
#include "store/segment_cache.hpp"

int main(int argc, char** argv) {
  using namespace velsar::store;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIRECTORY CAPACITY SEED LOG\n", argv[0]);
    return 64;
  }
  auto cache = SegmentCache::open({argv[1], std::strtoull(argv[2], nullptr, 10), 0});
  if (!cache) {
    std::fprintf(stderr, "cannot open: %s\n", cache.error().message().c_str());
    return 2;
  }
  const int log = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  SegmentCache* shared = cache->get();
  std::thread flusher([shared] {
    for (;;) {
      shared->flush_index();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  flusher.detach();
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
    const BlobId id = digest(bytes);
    const auto failures = (*cache)->metrics()->disk_admission_failures.load();
    (*cache)->disk_admit(id, bytes);
    if ((*cache)->metrics()->disk_admission_failures.load() != failures) continue;
    const std::string line = std::string(id.text()) + "\n";
    if (::write(log, line.data(), line.size()) < 0) return 3;
    if (admitted.size() < 64) admitted.push_back(std::move(bytes));
  }
}
