/*
 * Replaces the unaligned global new and delete operators for the whole program, sending them
 * through malloc and free. An AllocProbe zeroes the tally and turns counting on, and its
 * destructor turns it off. Both variables are per thread but shared by all probes on it, so probes
 * must not overlap there.
 */
#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool g_active = false;
thread_local std::size_t g_bytes = 0;

void* counted_alloc(std::size_t n) noexcept {
  if (g_active) g_bytes += n;
  // malloc(0) may return null, which operator new would take for exhaustion; one byte avoids that.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace velsar::protocol::test {

AllocProbe::AllocProbe() {
  g_bytes = 0;
  g_active = true;
}
AllocProbe::~AllocProbe() { g_active = false; }
std::size_t AllocProbe::bytes() const { return g_bytes; }

}  // namespace velsar::protocol::test

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
