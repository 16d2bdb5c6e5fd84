// People-shaped data at any size, for the benchmarks that measure how the engine and the replica
// grow: the shape of the shared people20k data set, made deterministically from a seed, so that
// every program (C++ benchmarks, the Python benches, other engines fed the same JSON lines) sees
// the same people for the same size and seed.
//
// Person i (1 ≤ i ≤ n) has entity id i, a "name" out of 8 first names, a "last-name" out of 6,
// a "sex" ("male" or "female"), an "age" in 0..99, a "salary" in 0..99,999 and "follows": 0 to 3
// distinct other people, each drawn uniformly from 1..n. Nothing else depends on n, so the
// fraction of people matching a name or a sex is the same at every size.
//
// Thread safety: a PeopleGenerator is a plain value; distinct generators may run on distinct
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace velsar::bench {

struct Person {
  std::int64_t id = 0;
  std::string_view name;
  std::string_view last_name;
  std::string_view sex;
  std::int64_t age = 0;
  std::int64_t salary = 0;
  std::vector<std::int64_t> follows;
};

inline constexpr std::array<std::string_view, 8> kFirstNames = {
    "Ivan", "Petr", "Sergei", "Oleg", "Yuri", "Dmitry", "Fedor", "Denis"};
inline constexpr std::array<std::string_view, 6> kLastNames = {
    "Ivanov", "Petrov", "Sidorov", "Kovalev", "Kuznetsov", "Voronoi"};
inline constexpr std::uint64_t kDefaultPeopleSeed = 20;

// Yields person 1, 2, ..., n in order.
class PeopleGenerator {
 public:
  PeopleGenerator(std::int64_t n, std::uint64_t seed = kDefaultPeopleSeed)
      : n_(n), state_(seed) {}

  // Fills `p` with the next person and returns true, or returns false after person n.
  bool next(Person& p) {
    if (next_id_ > n_) return false;
    p.id = next_id_++;
    p.name = kFirstNames[below(kFirstNames.size())];
    p.last_name = kLastNames[below(kLastNames.size())];
    p.sex = below(2) == 0 ? "male" : "female";
    p.age = static_cast<std::int64_t>(below(100));
    p.salary = static_cast<std::int64_t>(below(100'000));
    p.follows.clear();
    const std::uint64_t count = n_ > 1 ? below(4) : 0;
    // Distinct and never oneself; with fewer than 4 other people the loop is bounded by
    // giving up after a few draws.
    for (int tries = 0; p.follows.size() < count && tries < 64; ++tries) {
      const auto f = static_cast<std::int64_t>(1 + below(static_cast<std::uint64_t>(n_)));
      if (f == p.id) continue;
      bool seen = false;
      for (std::int64_t g : p.follows) seen = seen || g == f;
      if (!seen) p.follows.push_back(f);
    }
    return true;
  }

 private:
  // splitmix64: small, fast, and the same on every platform.
  std::uint64_t random() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in 0..bound-1 (bound > 0), by rejection so that no value is favoured.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
      const std::uint64_t r = random();
      if (r < limit) return r % bound;
    }
  }

  std::int64_t n_;
  std::int64_t next_id_ = 1;
  std::uint64_t state_;
};

// Writes `p` as one line of the people20k JSON-lines format.
inline void write_person_json(std::ostream& out, const Person& p) {
  out << "{\"id\":" << p.id << ",\"name\":\"" << p.name << "\",\"last-name\":\"" << p.last_name
      << "\",\"sex\":\"" << p.sex << "\",\"age\":" << p.age << ",\"salary\":" << p.salary
      << ",\"follows\":[";
  for (std::size_t i = 0; i < p.follows.size(); ++i) out << (i ? "," : "") << p.follows[i];
  out << "]}\n";
}

}  // namespace velsar::bench
