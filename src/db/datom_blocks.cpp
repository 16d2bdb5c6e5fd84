#include "db/datom_blocks.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VELSAR_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#else
#define VELSAR_POISON(at, size) ((void)(at), (void)(size))
#endif

namespace velsar::db {

namespace {

using detail::CountedDatom;
using detail::DatomBlock;

void drop(DatomBlock* block) noexcept {
  // The last holder's acquire pairs with the others' release: every datom of the block is
  // destroyed before the block is freed.
  if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~DatomBlock();
    std::free(block);
  }
}

}  // namespace

namespace detail {

void release_block_datom(CountedDatom* d) noexcept {
  auto* block = reinterpret_cast<DatomBlock*>(reinterpret_cast<std::uintptr_t>(d) &
                                              ~(DatomBlocks::kBlockBytes - 1));
  d->~CountedDatom();
  // Its room is never used again; a read through a stale pointer is then reported.
  VELSAR_POISON(d, sizeof(CountedDatom));
  drop(block);
}

}  // namespace detail

DatomBlocks::DatomBlocks(DatomBlocks&& o) noexcept
    : block_(std::exchange(o.block_, nullptr)), used_(std::exchange(o.used_, 0)) {}

DatomBlocks& DatomBlocks::operator=(DatomBlocks&& o) noexcept {
  if (this != &o) {
    let_go();
    block_ = std::exchange(o.block_, nullptr);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

DatomBlocks::~DatomBlocks() { let_go(); }

void DatomBlocks::let_go() noexcept {
  if (block_ != nullptr) drop(block_);
  block_ = nullptr;
  used_ = 0;
}

DatomPtr DatomBlocks::make(core::Datom d) {
  static_assert(alignof(CountedDatom) <= kFirstDatomAt && kFirstDatomAt >= sizeof(DatomBlock));
  if (block_ == nullptr || used_ == kDatomsPerBlock) {
    // Pages of the block that no datom reaches yet are only reserved, not resident.
    void* raw = std::aligned_alloc(kBlockBytes, kBlockBytes);
    if (raw == nullptr) throw std::bad_alloc();
    if (!DatomPtr::fits(static_cast<char*>(raw) + kBlockBytes - 1)) {
      std::free(raw);
      throw std::bad_alloc();
    }
    let_go();
    block_ = ::new (raw) DatomBlock();
  }
  char* at = reinterpret_cast<char*>(block_) + kFirstDatomAt + used_ * sizeof(CountedDatom);
  auto* datom = ::new (static_cast<void*>(at)) CountedDatom(std::move(d), /*in_block=*/true);
  ++used_;
  block_->live.fetch_add(1, std::memory_order_relaxed);
  return DatomPtr(datom);
}

}  // namespace velsar::db
