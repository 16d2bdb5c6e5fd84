// DatomBlocks: makes shared datoms (DatomPtr) side by side in large blocks, for the many datoms
// of a loaded snapshot.
//
// A datom allocated alone costs the allocator's header and rounding beside its own bytes (a
// 56-byte datom takes 64); in a block datoms lie back to back, so a datom costs its own size.
// Each datom keeps its own reference count, so references behave exactly as for datoms
// allocated alone; a block is freed when the last datom placed in it is released and its maker
// has moved on or gone. A released datom's room is not reused, which suits datoms that live
// about as long as one another (a database value's log holds every datom it ever applied).
//
// A block is found from any datom in it by its address: blocks are kBlockBytes long and aligned
// to kBlockBytes, and the block's count of live datoms lies at its start.
//
// Thread safety: one DatomBlocks object is used by one thread at a time; the datoms it makes,
// and their blocks, may be referenced and released on any number of threads (atomic counts).
#pragma once

#include <atomic>
#include <cstddef>

#include "core/datom.hpp"
#include "db/datom_ptr.hpp"

namespace velsar::db {

namespace detail {

// The start of a block: the number of datoms in it not yet released, plus one while a
// DatomBlocks still places datoms in it.
struct DatomBlock {
  std::atomic<std::size_t> live{1};
};

}  // namespace detail

class DatomBlocks {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  // Where the first datom of a block lies: after the count, on a cache line of its own.
  static constexpr std::size_t kFirstDatomAt = 64;
  static constexpr std::size_t kDatomsPerBlock =
      (kBlockBytes - kFirstDatomAt) / sizeof(detail::CountedDatom);

  DatomBlocks() = default;
  DatomBlocks(DatomBlocks&& o) noexcept;
  DatomBlocks& operator=(DatomBlocks&& o) noexcept;
  DatomBlocks(const DatomBlocks&) = delete;
  DatomBlocks& operator=(const DatomBlocks&) = delete;
  // Lets go of the block being filled; it lives on while datoms placed in it do.
  ~DatomBlocks();

  // A new shared datom holding `d`, placed after the previous one, in a new block when the
  // current one is full. Throws std::bad_alloc when no block can be had (nothing changes then).
  DatomPtr make(core::Datom d);

 private:
  void let_go() noexcept;

  detail::DatomBlock* block_ = nullptr;  // the block being filled, or none
  std::size_t used_ = 0;                 // datoms placed in block_
};

}  // namespace velsar::db
