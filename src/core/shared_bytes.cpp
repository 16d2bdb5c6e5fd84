/*
 * Puts the count, size and bytes of a string into one malloc block, which the last owner to
 * release it frees.
 */
#include "core/shared_bytes.hpp"

#include <cstdlib>
#include <new>

namespace velsar::core {

SharedBytes::SharedBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  void* block = std::malloc(offsetof(Rep, data) + bytes.size());
  if (!block) throw std::bad_alloc();
  rep_ = static_cast<Rep*>(block);
  new (&rep_->refs) std::atomic<std::size_t>(1);
  rep_->size = bytes.size();
  std::memcpy(rep_->data, bytes.data(), bytes.size());
}

void SharedBytes::release() noexcept {
  // Acquire-release ordering makes the other owners' uses of the block happen before it is freed.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->refs.~atomic();
    std::free(rep_);
  }
  rep_ = nullptr;
}

}  // namespace velsar::core
