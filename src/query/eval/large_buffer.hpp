// Large buffers of one query run: the lists of matches, rows and tuples that grow with the data
// scanned. At millions of rows each is tens or hundreds of megabytes, freshly mapped for the run
// and written once in full soon after it is made, so filling it costs mostly page faults, one per
// 4 KiB page. reserve_large asks the kernel to back such a buffer with huge pages where it can,
// which takes one fault per 2 MiB. The advice is a hint: a kernel that ignores or refuses it
// leaves the buffer as it was, and nothing else changes.
//
// Stateless; safe to call from any thread on a buffer that thread owns.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velsar::query {

// Buffers at least this large are advised. The allocator keeps freed memory for the next run
// only below a bound that follows the largest block it has given back, so buffers of a few MiB
// are mostly mapped afresh for each run too; smaller ones mostly come from memory it keeps.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Advises the whole pages of [data, data + bytes) to be backed by huge pages, when `bytes` is at
// least kLargeBufferBytes. Never fails. REQUIRES: [data, data + bytes) is one buffer the caller
// owns, or data is null.
void advise_large(const void* data, std::size_t bytes) noexcept;

// v.reserve(n), then the buffer advised as advise_large says. REQUIRES: v is empty (a buffer
// already written gains little).
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_large(v.data(), v.capacity() * sizeof(T));
}

// An allocator that advises each buffer it gives as advise_large says, before anything is
// written to it: for a list that grows by doubling to a large size, whose every new buffer is
// then written in full as the old one is moved into it. Stateless, like std::allocator.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    advise_large(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

  template <class U>
  friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
    return true;
  }
};

// A list whose buffers are advised as they are made (LargeAllocator).
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace velsar::query
