// velsar-engine-probe ENDPOINT DATABASE: the engine's side of bench/python_query_bench.py. It
// connects a local peer to the transactor at ENDPOINT (no token, no TLS, no storage), takes the
// database as of a sync, and then runs reads on it as a local read runs them (DbHandle's *_now
// calls on this thread), with no Python anywhere, so the bench can alternate them with the same
// reads through the binding on a replica built the same way. A process of its own: a second copy
// of the client's generated protocol code cannot share the bench's process. Built with the
// benchmarks; never installed.
//
// Commands, one per line on standard input; each answer is one line on standard output:
//   query N QUERY [INPUT ...]   N runs of the query with the inputs, each result dropped at once
//   pull PATTERN ENTITY ...     the pattern pulled from each entity in turn
// where every value is the wire payload of a composite value in hex. The answer is
// "WALL CPU" in seconds for the whole command (CPU: this thread's processor time), or
// "error TEXT". It prints "ready" once connected, and ends at the end of its input.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "ffi/composite_value.hpp"
#include "ffi/handles.hpp"
#include "runtime/runtime.hpp"

namespace {

using velsar::ffi::CompositeValue;
using velsar::ffi::DbHandle;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

// The result of `work`, run on the run time; the calling thread waits for it.
template <class T>
T run_on_runtime(asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(velsar::runtime::executor(), store_into(std::move(work), &out), asio::use_future)
      .get();
  return std::move(*out);
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The values of the rest of `words`, or an error text.
std::optional<std::string> read_values(std::istringstream& words,
                                       std::vector<CompositeValue>& out) {
  std::string hex;
  while (words >> hex) {
    auto bytes = velsar::core::hex_decode(hex);
    if (!bytes) return "a value is not hex";
    auto value = CompositeValue::from_bytes(*bytes);
    if (!value) return value.error().message();
    out.push_back(std::move(*value));
  }
  return std::nullopt;
}

// One command's answer.
std::string run_command(const DbHandle& db, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  long runs = 1;
  if (verb == "query" && !(words >> runs)) return "error no run count";
  std::vector<CompositeValue> values;
  if (auto error = read_values(words, values)) return "error " + *error;
  if (values.empty()) return "error no values";
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const double start_cpu = thread_seconds();
  if (verb == "query") {
    const std::vector<CompositeValue> inputs(values.begin() + 1, values.end());
    for (long i = 0; i < runs && error.empty(); ++i) {
      auto result = db.query_now(values[0], inputs, std::nullopt, std::stop_token());
      if (!result) error = result.error().message();
    }
  } else if (verb == "pull") {
    for (std::size_t i = 1; i < values.size() && error.empty(); ++i) {
      auto result = db.pull_now(values[0], values[i], std::stop_token());
      if (!result) error = result.error().message();
    }
  } else {
    return "error unknown command";
  }
  const double cpu = thread_seconds() - start_cpu;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) return "error " + error;
  char out[64];
  std::snprintf(out, sizeof out, "%.9f %.9f", wall, cpu);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velsar-engine-probe ENDPOINT DATABASE\n";
    return 2;
  }
  auto peer = run_on_runtime(velsar::ffi::PeerHandle::connect_local(
      {argv[1]}, argv[2], std::nullopt, std::nullopt, std::nullopt));
  if (!peer) {
    std::cerr << "connect: " << peer.error().message() << "\n";
    return 1;
  }
  auto db = run_on_runtime(peer->sync());
  if (!db) {
    std::cerr << "sync: " << db.error().message() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run_command(*db, line) << std::endl;
  peer->close();
  run_on_runtime(peer->wound_down(std::chrono::seconds(5)));
  return 0;
}
