// DatomPtr: a counted reference to one immutable datom, as the datom log and the index maps hold
// it.
//
// The reference count lives inside the datom's own allocation, in the bytes that would otherwise
// pad the datom out to its alignment, so a shared datom costs exactly one Datom-sized block and
// each reference one address: no separate control block, no second pointer per reference. A
// datom is either allocated alone (make) or placed in a large block together with others
// (DatomBlocks, datom_blocks.hpp); references to both kinds behave alike. A reference holds the
// datom's address in six bytes at any alignment (a whole aligned address in a leak-checking
// build, packed_address.hpp).
//
// Thread safety: the count is atomic and the datom never changes once made, so references to one
// datom may be copied, read and dropped on any number of threads at once. A single DatomPtr
// object must not be assigned while another thread uses that same object.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/datom.hpp"
#include "db/packed_address.hpp"

namespace velsar::db {

namespace detail {

// A datom with its reference count and where its memory came from. Datom is not trivially
// copyable, so both take the tail padding after `added` and the object stays the size of a bare
// Datom.
struct CountedDatom : core::Datom {
  CountedDatom(core::Datom d, bool in_block) noexcept
      : core::Datom(std::move(d)), in_block(in_block) {}
  // Placed in a DatomBlocks block, which the datom's last reference gives its share of back
  // (release_block_datom), rather than allocated alone.
  const bool in_block;
  // 2^32 references to one datom would take more than 2^32 index leaves or log blocks alive at
  // once (each holds one reference), far beyond any memory; the count cannot wrap.
  mutable std::atomic<std::uint32_t> refs{1};
};

static_assert(sizeof(CountedDatom) == sizeof(core::Datom),
              "the count must fit in the datom's tail padding");

// Destroys a datom placed in a block and drops its share of the block (datom_blocks.cpp).
void release_block_datom(CountedDatom* d) noexcept;

}  // namespace detail

class DatomBlocks;

class DatomPtr {
 public:
  DatomPtr() noexcept = default;

  // A new shared datom holding `d`, with this as its one reference. Throws std::bad_alloc when
  // no memory is to be had, or none that a reference can name (see below).
  static DatomPtr make(core::Datom d) {
    auto* p = new detail::CountedDatom(std::move(d), /*in_block=*/false);
    if (!fits(p)) {
      delete p;
      throw std::bad_alloc();
    }
    return DatomPtr(p);
  }

  DatomPtr(const DatomPtr& o) noexcept : at_(o.at_) {
    if (auto* p = ptr()) p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  DatomPtr(DatomPtr&& o) noexcept : at_(o.at_) { o.at_ = {}; }
  DatomPtr& operator=(DatomPtr o) noexcept {
    std::swap(at_, o.at_);
    return *this;
  }
  ~DatomPtr() { release(); }

  // The datom, or nullptr; valid as long as this reference or a copy of it lives.
  const core::Datom* get() const noexcept { return ptr(); }
  const core::Datom& operator*() const noexcept { return *ptr(); }
  const core::Datom* operator->() const noexcept { return ptr(); }
  explicit operator bool() const noexcept { return ptr() != nullptr; }

  // The number of references to the datom (0 for a null reference). Racy once shared between
  // threads; for tests and diagnostics.
  std::uint32_t use_count() const noexcept {
    auto* p = ptr();
    return p ? p->refs.load(std::memory_order_relaxed) : 0;
  }

  // Same datom object (not equal contents).
  friend bool operator==(const DatomPtr& a, const DatomPtr& b) noexcept {
    return a.ptr() == b.ptr();
  }

  // Whether a reference can name the datom at `p`: one whose address fits in 48 bits, as every
  // address the allocator hands out on the 64-bit systems we build for does.
  static bool fits(const void* p) noexcept {
    return (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) >> 48) == 0;
  }

 private:
  friend class DatomBlocks;
  // A reference is the datom's address in six bytes (eight in a leak-checking build): index
  // leaves and the log hold one per datom, and the two bytes that a full pointer would spend on
  // zeros add up.
  static constexpr std::size_t kAddressBytes = kPackedAddressBytes;
  using Address = std::array<unsigned char, kAddressBytes>;

  // Takes over the one reference that a new `p` holds. REQUIRES: fits(p).
  explicit DatomPtr(detail::CountedDatom* p) noexcept {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    std::memcpy(at_.data(), &bits, kAddressBytes);  // the low bytes, on a little-endian host
  }
  detail::CountedDatom* ptr() const noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, at_.data(), kAddressBytes);
    return reinterpret_cast<detail::CountedDatom*>(static_cast<std::uintptr_t>(bits));
  }
  void release() noexcept {
    // The last holder's acquire pairs with the others' release: every use of the datom on
    // other threads is over before it is freed.
    auto* p = ptr();
    if (!p || p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (p->in_block) {
      detail::release_block_datom(p);
    } else {
      delete p;
    }
  }

  alignas(kPackedAddressAlign) Address at_{};
};

static_assert(sizeof(DatomPtr) == kPackedAddressBytes && alignof(DatomPtr) == kPackedAddressAlign);
static_assert(std::endian::native == std::endian::little,
              "a reference keeps the low bytes of a little-endian address");

}  // namespace velsar::db
