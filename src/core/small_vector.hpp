// SmallVector: a vector whose first N elements live inside the object, so that the common short
// case allocates nothing; further elements go to the heap.
//
// A stack-like container: elements are added and removed at the back only. References stay
// valid until the next push_back or pop_back. push_back gives the strong guarantee when T's move
// constructor does not throw: should it fail, the vector and the argument are as they were.
// Belongs to one thread; neither copied nor moved (its users keep it where it was made).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velsar::core {

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;
  ~SmallVector() { clear(); }

  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return in_place_ + spill_.size(); }

  // REQUIRES: i < size().
  T& operator[](std::size_t i) noexcept { return i < N ? *slot(i) : spill_[i - N]; }
  // REQUIRES: !empty().
  T& back() noexcept { return spill_.empty() ? *slot(in_place_ - 1) : spill_.back(); }

  void push_back(T&& x) {
    if (in_place_ < N) {
      ::new (static_cast<void*>(room_ + in_place_ * sizeof(T))) T(std::move(x));
      ++in_place_;
    } else {
      spill_.push_back(std::move(x));
    }
  }
  void push_back(const T& x) { push_back(T(x)); }

  // Removes the last element and returns it. REQUIRES: !empty().
  T pop_back() noexcept {
    if (!spill_.empty()) {
      T x = std::move(spill_.back());
      spill_.pop_back();
      return x;
    }
    T* top = slot(--in_place_);
    T x = std::move(*top);
    std::destroy_at(top);
    return x;
  }

  void clear() noexcept {
    spill_.clear();
    std::destroy_n(slot(0), in_place_);
    in_place_ = 0;
  }

 private:
  T* slot(std::size_t i) noexcept {
    return std::launder(reinterpret_cast<T*>(room_ + i * sizeof(T)));
  }

  alignas(T) std::byte room_[N * sizeof(T)];
  std::size_t in_place_ = 0;  // elements in room_; spill_ is empty unless this is N
  std::vector<T> spill_;
};

}  // namespace velsar::core
