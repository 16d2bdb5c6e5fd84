// Counts the bytes requested from the global operator new on the current thread while an
// AllocProbe is alive. The replacement operators live in alloc_probe.cpp and forward to malloc.
#pragma once

#include <cstddef>

namespace velsar::protocol::test {

class AllocProbe {
 public:
  AllocProbe();
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  // Bytes requested since construction.
  std::size_t bytes() const;
};

}  // namespace velsar::protocol::test
