// SharedBytes: an immutable, reference-counted byte string.
//
// Copies share one heap block and change only its atomic reference count, so a copy is cheap and
// safe to move between threads. The bytes never change after construction. The empty string
// needs no allocation.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velsar::core {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(std::string_view bytes);
  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    if (rep_ != other.rep_) {
      release();
      rep_ = other.rep_;
      retain();
    }
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedBytes() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->data, rep_->size) : std::string_view();
  }
  const char* data() const noexcept { return rep_ ? rep_->data : ""; }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  // Where the shared block starts (its count, then its bytes), or nullptr for the empty string:
  // for asking the memory system for the block ahead of copying or releasing it.
  const void* block() const noexcept { return rep_; }
  // True when both share one block (then they are equal without a byte compare).
  bool same_block(const SharedBytes& other) const noexcept { return rep_ == other.rep_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  // Unsigned bytewise over the common length, then the shorter first.
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
    if (a.rep_ == b.rep_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }

 private:
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
    char data[1];
  };
  void retain() noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

}  // namespace velsar::core
