// IndexKey: the byte key of one index entry, and KeyLess, the bytewise order of keys.
//
// Keys of up to 31 bytes (every short key whose value has at most eight bytes of payload, and
// short keys of texts of up to twelve bytes) are stored inline, so comparing them reads no other
// memory and building them allocates nothing; longer keys live in one shared immutable block, so
// copying them (as a persistent map does when it copies a node) only bumps a reference count.
//
// A plain immutable value; const objects may be shared between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "core/bytes.hpp"
#include "core/shared_bytes.hpp"

namespace velsar::db {

class IndexKey {
 public:
  static constexpr std::size_t kInlineCapacity = 31;

  IndexKey() noexcept { raw_[kTagAt] = 0; }
  explicit IndexKey(std::string_view bytes) {
    if (bytes.size() <= kInlineCapacity) {
      if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
      raw_[kTagAt] = static_cast<char>(bytes.size());
    } else {
      ::new (static_cast<void*>(raw_)) core::SharedBytes(bytes);
      raw_[kTagAt] = static_cast<char>(kHeapTag);
    }
  }
  IndexKey(const IndexKey& o) noexcept { copy_from(o); }
  IndexKey(IndexKey&& o) noexcept { move_from(o); }
  IndexKey& operator=(const IndexKey& o) noexcept {
    if (this != &o) {
      reset();
      copy_from(o);
    }
    return *this;
  }
  IndexKey& operator=(IndexKey&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(o);
    }
    return *this;
  }
  ~IndexKey() { reset(); }

  // The key's bytes; valid as long as this key (or, for a long key, any copy of it) lives.
  std::string_view view() const noexcept {
    if (on_heap()) return heap().view();
    return std::string_view(raw_, static_cast<unsigned char>(raw_[kTagAt]));
  }
  std::size_t size() const noexcept { return view().size(); }

  friend bool operator==(const IndexKey& a, const IndexKey& b) noexcept {
    return a.view() == b.view();
  }
  // Unsigned bytewise, a proper prefix first.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  static constexpr std::size_t kTagAt = kInlineCapacity;
  static constexpr unsigned char kHeapTag = 0xFF;

  bool on_heap() const noexcept { return static_cast<unsigned char>(raw_[kTagAt]) == kHeapTag; }
  core::SharedBytes& heap() noexcept {
    return *std::launder(reinterpret_cast<core::SharedBytes*>(raw_));
  }
  const core::SharedBytes& heap() const noexcept {
    return *std::launder(reinterpret_cast<const core::SharedBytes*>(raw_));
  }
  void reset() noexcept {
    if (on_heap()) heap().~SharedBytes();
    raw_[kTagAt] = 0;
  }
  void copy_from(const IndexKey& o) noexcept {
    if (o.on_heap()) {
      ::new (static_cast<void*>(raw_)) core::SharedBytes(o.heap());
      raw_[kTagAt] = static_cast<char>(kHeapTag);
    } else {
      std::memcpy(raw_, o.raw_, sizeof(raw_));
    }
  }
  void move_from(IndexKey& o) noexcept {
    if (o.on_heap()) {
      ::new (static_cast<void*>(raw_)) core::SharedBytes(std::move(o.heap()));
      raw_[kTagAt] = static_cast<char>(kHeapTag);
      o.reset();
    } else {
      std::memcpy(raw_, o.raw_, sizeof(raw_));
    }
  }

  // Inline bytes in [0, size), the size (or kHeapTag) in the last byte; a long key keeps its
  // SharedBytes at the front.
  alignas(core::SharedBytes) char raw_[kInlineCapacity + 1];
};

static_assert(sizeof(IndexKey) == 32);
static_assert(sizeof(core::SharedBytes) <= IndexKey::kInlineCapacity);

// The bytewise order of keys; transparent, so a map of IndexKey can be searched with a
// std::string_view.
struct KeyLess {
  using is_transparent = void;
  static std::string_view bytes(const IndexKey& k) noexcept { return k.view(); }
  static std::string_view bytes(std::string_view s) noexcept { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return less(bytes(a), bytes(b));
  }

  // a < b bytewise (unsigned, a proper prefix first).
  static bool less(std::string_view a, std::string_view b) noexcept {
    return core::bytes_less(a, b);
  }
};

}  // namespace velsar::db
