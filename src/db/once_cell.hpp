// OnceCell<T>: a cell filled at most once, by the first reader that needs its contents.
//
// Thread safety: every member may be called from any thread at once. The first caller of
// `get_or_init` runs the builder while concurrent callers wait for it; afterwards every caller
// reads the same object without locking. `get` never blocks: it answers whether the contents are
// built yet. The contents never change once built. If the builder throws, the cell stays empty and
// the next caller builds again.
//
// Database values share their caches through std::shared_ptr<OnceCell<...>>, so a cache that one
// copy builds serves every copy.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace velsar::db {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The contents if built, else nullptr; never waits. The pointer stays valid as long as the cell.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire); }

  // The contents, running `build()` (which returns a T) when nobody has built them yet. Callers
  // that arrive while another builds wait for that build. The reference stays valid as long as the
  // cell.
  template <class Builder>
  const T& get_or_init(Builder&& build) const {
    if (const T* p = get()) return *p;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const T* p = ready_.load(std::memory_order_relaxed)) return *p;
    value_.emplace(std::forward<Builder>(build)());
    const T* p = &*value_;
    ready_.store(p, std::memory_order_release);
    return *p;
  }

  // Fills an empty cell with `value`. Returns false and leaves the cell unchanged when it was
  // already built.
  bool set(T value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(&*value_, std::memory_order_release);
    return true;
  }

 private:
  // The cell is logically const: filling it once does not change what a reader observes, only
  // when it is computed.
  mutable std::mutex mutex_;
  mutable std::optional<T> value_;
  mutable std::atomic<const T*> ready_{nullptr};
};

}  // namespace velsar::db
