// How a structure that packs an address into raw bytes lays it out: in the fewest bytes and at
// any alignment in a normal build, as a full address at an aligned place when the build checks
// for leaks.
//
// The leak checker that comes with AddressSanitizer finds live memory by scanning what is
// reachable for whole addresses at aligned places; an address kept in six bytes, or at an odd
// offset, is invisible to it, so memory reached only that way would be reported as leaked (and a
// real leak of it could not be told apart). Under that checker the packed structures keep the
// same code and only change these constants; everything they do stays the same.
//
// Compile-time constants only; nothing here changes at run time.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VELSAR_LEAK_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELSAR_LEAK_SCAN 1
#endif
#endif

namespace velsar::db {

#if defined(VELSAR_LEAK_SCAN)
// Whether this build's leak checker scans memory for addresses.
inline constexpr bool kLeakScan = true;
#else
inline constexpr bool kLeakScan = false;
#endif

// The alignment of a packed address: none needed, or that of a pointer so that the scan reads it.
inline constexpr std::size_t kPackedAddressAlign = kLeakScan ? alignof(void*) : 1;

// The bytes of a packed datom address: six hold every address the allocator hands out on the
// 64-bit systems we build for; the scan only recognises a whole one.
inline constexpr std::size_t kPackedAddressBytes = kLeakScan ? sizeof(void*) : 6;

}  // namespace velsar::db
