// Writes n generated people as JSON lines, the format of people20k.jsonl, for the benches that
// feed the same data to Python, to other engines or to a development server.
//
//   people_gen N [SEED] > people.jsonl
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/people_generator.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: people_gen N [SEED]\n";
    return 2;
  }
  char* end = nullptr;
  const long long n = std::strtoll(argv[1], &end, 10);
  if (*end != '\0' || n <= 0) {
    std::cerr << "people_gen: N must be a positive count\n";
    return 2;
  }
  std::uint64_t seed = velsar::bench::kDefaultPeopleSeed;
  if (argc == 3) {
    seed = std::strtoull(argv[2], &end, 10);
    if (*end != '\0') {
      std::cerr << "people_gen: SEED must be a whole number\n";
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  velsar::bench::PeopleGenerator generator(n, seed);
  velsar::bench::Person p;
  while (generator.next(p)) velsar::bench::write_person_json(std::cout, p);
  return std::cout.good() ? 0 : 1;
}
