// DatomPtr: a counted reference to one immutable datom, as the datom log and the index maps hold
// it.
//
// The reference count lives inside the datom's own allocation, in the bytes that would otherwise
// pad the datom out to its alignment, so a shared datom costs exactly one Datom-sized block and
// each reference one pointer: no separate control block, no second pointer per reference.
//
// Thread safety: the count is atomic and the datom never changes once made, so references to one
// datom may be copied, read and dropped on any number of threads at once. A single DatomPtr
// object must not be assigned while another thread uses that same object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/datom.hpp"

namespace velsar::db {

namespace detail {

// A datom with its reference count. Datom is not trivially copyable, so the count takes the tail
// padding after `added` and the block stays the size of a bare Datom.
struct CountedDatom : core::Datom {
  explicit CountedDatom(core::Datom d) noexcept : core::Datom(std::move(d)) {}
  // 2^32 references to one datom would take more than 2^32 index leaves or log blocks alive at
  // once (each holds one reference), far beyond any memory; the count cannot wrap.
  mutable std::atomic<std::uint32_t> refs{1};
};

static_assert(sizeof(CountedDatom) == sizeof(core::Datom),
              "the count must fit in the datom's tail padding");

}  // namespace detail

class DatomPtr {
 public:
  DatomPtr() noexcept = default;

  // A new shared datom holding `d`, with this as its one reference.
  static DatomPtr make(core::Datom d) { return DatomPtr(new detail::CountedDatom(std::move(d))); }

  DatomPtr(const DatomPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  DatomPtr(DatomPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DatomPtr& operator=(DatomPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~DatomPtr() { release(); }

  // The datom, or nullptr; valid as long as this reference or a copy of it lives.
  const core::Datom* get() const noexcept { return p_; }
  const core::Datom& operator*() const noexcept { return *p_; }
  const core::Datom* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // The number of references to the datom (0 for a null reference). Racy once shared between
  // threads; for tests and diagnostics.
  std::uint32_t use_count() const noexcept {
    return p_ ? p_->refs.load(std::memory_order_relaxed) : 0;
  }

  // Same datom object (not equal contents).
  friend bool operator==(const DatomPtr& a, const DatomPtr& b) noexcept { return a.p_ == b.p_; }

 private:
  explicit DatomPtr(detail::CountedDatom* p) noexcept : p_(p) {}
  void release() noexcept {
    // The last holder's acquire pairs with the others' release: every use of the datom on
    // other threads is over before it is freed.
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }

  detail::CountedDatom* p_ = nullptr;
};

}  // namespace velsar::db
