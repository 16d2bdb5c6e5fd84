// IndexKey: the byte key of one index entry, and KeyLess, the bytewise order of keys.
//
// Keys of up to 26 bytes (every short key whose value has at most eight bytes of payload, and
// short keys of texts of up to seven bytes) are stored inline, so comparing them reads no other
// memory and building them allocates nothing; longer keys live in one shared immutable block, so
// copying them (as a persistent map does when it copies a node) only bumps a reference count.
// A key takes 27 bytes and needs no alignment, so that an index entry (key and datom reference)
// takes 33 bytes (a leak-checking build aligns the long key's address, packed_address.hpp).
//
// A plain immutable value; const objects may be shared between threads.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "core/bytes.hpp"
#include "db/packed_address.hpp"

namespace velsar::db {

class IndexKey {
 public:
  static constexpr std::size_t kInlineCapacity = 26;

  IndexKey() noexcept { raw_[kTagAt] = 0; }
  explicit IndexKey(std::string_view bytes) {
    if (bytes.size() <= kInlineCapacity) {
      if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
      raw_[kTagAt] = static_cast<char>(bytes.size());
    } else {
      set_block(LongBytes::make(bytes), bytes.size());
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
    if (on_heap()) return std::string_view(block()->bytes(), heap_size());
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

  // The shared block of a long key: its reference count, then its bytes; the key keeps the
  // size. Not a core::SharedBytes, whose handle must lie at an aligned address (keys lie
  // unaligned in the leaves) and whose block spends eight more bytes on the size. 2^32 copies of
  // one key would take more than 2^32 index nodes alive at once; the count cannot wrap.
  struct LongBytes {
    std::atomic<std::uint32_t> refs{1};

    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    static LongBytes* make(std::string_view b) {
      void* raw = ::operator new(sizeof(LongBytes) + b.size());
      auto* block = ::new (raw) LongBytes();
      std::memcpy(block->bytes(), b.data(), b.size());
      return block;
    }
    void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      this->~LongBytes();
      ::operator delete(static_cast<void*>(this));
    }
  };
  static_assert(sizeof(LongBytes) == 4);

  bool on_heap() const noexcept { return static_cast<unsigned char>(raw_[kTagAt]) == kHeapTag; }
  // A long key keeps its block's address in raw_[0, 8) and its size in raw_[8, 16); the key is
  // not aligned, so both are copied in and out rather than stored as typed fields.
  LongBytes* block() const noexcept {
    LongBytes* b;
    std::memcpy(&b, raw_, sizeof b);
    return b;
  }
  std::size_t heap_size() const noexcept {
    std::size_t n;
    std::memcpy(&n, raw_ + sizeof(LongBytes*), sizeof n);
    return n;
  }
  void set_block(LongBytes* b, std::size_t n) noexcept {
    std::memcpy(raw_, &b, sizeof b);
    std::memcpy(raw_ + sizeof b, &n, sizeof n);
    raw_[kTagAt] = static_cast<char>(kHeapTag);
  }
  void reset() noexcept {
    if (on_heap()) block()->release();
    raw_[kTagAt] = 0;
  }
  void copy_from(const IndexKey& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    if (o.on_heap()) block()->retain();
  }
  void move_from(IndexKey& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    o.raw_[kTagAt] = 0;
  }

  // Inline bytes in [0, size), the size (or kHeapTag) in the last byte.
  alignas(kPackedAddressAlign) char raw_[kInlineCapacity + 1];
};

static_assert(alignof(IndexKey) == kPackedAddressAlign);
static_assert(kLeakScan || sizeof(IndexKey) == 27);
static_assert(2 * sizeof(void*) <= IndexKey::kInlineCapacity);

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
