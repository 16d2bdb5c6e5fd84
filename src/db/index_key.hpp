// IndexKey: the byte key of one index entry, and KeyLess, the bytewise order of keys.
//
// Keys of up to 26 bytes (every short key whose value has at most eight bytes of payload, and
// short keys of texts of up to seven bytes) are stored inline, so comparing them reads no other
// memory and building them allocates nothing; longer keys live in one shared immutable block, so
// copying them (as a persistent map does when it copies a node) only bumps a reference count.
// A long key keeps its size and its first kHeadBytes bytes (two ids: the attribute and entity of
// an Aevt key, the entity and attribute of an Eavt key) in line beside the block's address, so
// that comparisons which those bytes decide, and which most are, read no block either.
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
      LongBytes* block = LongBytes::make(bytes);
      if constexpr (kPackedAddressBytes < sizeof(std::uint64_t)) {
        // An address the packed bytes cannot name (none on the systems we build for).
        if ((static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block)) >>
             (8 * kPackedAddressBytes)) != 0) {
          block->release();
          throw std::bad_alloc();
        }
      }
      set_block(block, bytes);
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
  // Making the view reads only the key itself; reading a long key's bytes reads its block.
  std::string_view view() const noexcept {
    if (on_heap()) return std::string_view(block_bytes(), heap_size());
    return std::string_view(raw_, static_cast<unsigned char>(raw_[kTagAt]));
  }
  std::size_t size() const noexcept {
    return on_heap() ? heap_size() : static_cast<unsigned char>(raw_[kTagAt]);
  }
  // The bytes held in line, read without touching any other memory: the whole key when it is
  // short (whole_in_line()), else its first kHeadBytes bytes. Valid as long as this key lives.
  std::string_view head() const noexcept {
    if (on_heap()) return std::string_view(raw_ + kHeadAt, kHeadBytes);
    return std::string_view(raw_, static_cast<unsigned char>(raw_[kTagAt]));
  }
  bool whole_in_line() const noexcept { return !on_heap(); }

  friend bool operator==(const IndexKey& a, const IndexKey& b) noexcept {
    return a.size() == b.size() && a.view() == b.view();
  }
  // Unsigned bytewise, a proper prefix first.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  static constexpr std::size_t kTagAt = kInlineCapacity;
  static constexpr unsigned char kHeapTag = 0xFF;
  // A long key in line: the block's address, the size in four bytes (kSizeInBlock when it does
  // not fit, and then the block holds it), and the key's first bytes.
  static constexpr std::size_t kAddressAt = 0;
  static constexpr std::size_t kSizeAt = kPackedAddressBytes;
  static constexpr std::size_t kHeadAt = kSizeAt + 4;

 public:
  // The leading bytes a long key holds in line.
  static constexpr std::size_t kHeadBytes = kInlineCapacity - kHeadAt;

 private:
  static constexpr std::uint32_t kSizeInBlock = UINT32_MAX;

  // The shared block of a long key: its reference count, then, only for a key of 2^32 - 1
  // bytes or more, its size in eight bytes, then its bytes; the key keeps a smaller size. Not a
  // core::SharedBytes, whose handle must lie at an aligned address (keys lie unaligned in the
  // leaves) and whose block spends eight more bytes on the size. 2^32 copies of one key would
  // take more than 2^32 index nodes alive at once; the count cannot wrap.
  struct LongBytes {
    std::atomic<std::uint32_t> refs{1};

    static bool size_in_block(std::size_t n) noexcept { return n >= kSizeInBlock; }
    char* after() noexcept { return reinterpret_cast<char*>(this + 1); }
    std::size_t big_size() noexcept {
      std::uint64_t n;
      std::memcpy(&n, after(), sizeof n);
      return static_cast<std::size_t>(n);
    }
    char* bytes(bool big) noexcept { return after() + (big ? sizeof(std::uint64_t) : 0); }
    static LongBytes* make(std::string_view b) {
      const bool big = size_in_block(b.size());
      void* raw = ::operator new(sizeof(LongBytes) + (big ? sizeof(std::uint64_t) : 0) + b.size());
      auto* block = ::new (raw) LongBytes();
      if (big) {
        const std::uint64_t n = b.size();
        std::memcpy(block->after(), &n, sizeof n);
      }
      std::memcpy(block->bytes(big), b.data(), b.size());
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
  // The key is not aligned, so the address and size are copied in and out rather than stored as
  // typed fields. The address takes kPackedAddressBytes (the low bytes, on a little-endian host).
  LongBytes* block() const noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, raw_ + kAddressAt, kPackedAddressBytes);
    return reinterpret_cast<LongBytes*>(static_cast<std::uintptr_t>(bits));
  }
  std::uint32_t size_in_line() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, raw_ + kSizeAt, sizeof n);
    return n;
  }
  std::size_t heap_size() const noexcept {
    const std::uint32_t n = size_in_line();
    return n == kSizeInBlock ? block()->big_size() : n;
  }
  const char* block_bytes() const noexcept { return block()->bytes(size_in_line() == kSizeInBlock); }
  // REQUIRES: `b` holds the key's bytes `bytes`, longer than kInlineCapacity, and its address
  // fits in kPackedAddressBytes.
  void set_block(LongBytes* b, std::string_view bytes) noexcept {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b));
    std::memcpy(raw_ + kAddressAt, &bits, kPackedAddressBytes);
    const std::uint32_t n = LongBytes::size_in_block(bytes.size())
                                ? kSizeInBlock
                                : static_cast<std::uint32_t>(bytes.size());
    std::memcpy(raw_ + kSizeAt, &n, sizeof n);
    std::memcpy(raw_ + kHeadAt, bytes.data(), kHeadBytes);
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
static_assert(kLeakScan || IndexKey::kHeadBytes == 16);

// The bytewise order of keys; transparent, so a map of IndexKey can be searched with a
// std::string_view. A long key's block is read only when the bytes held in line leave the
// order open.
struct KeyLess {
  using is_transparent = void;
  static std::string_view bytes(const IndexKey& k) noexcept { return k.view(); }
  static std::string_view bytes(std::string_view s) noexcept { return s; }
  static std::string_view head(const IndexKey& k) noexcept { return k.head(); }
  static std::string_view head(std::string_view s) noexcept { return s; }
  static bool whole(const IndexKey& k) noexcept { return k.whole_in_line(); }
  static bool whole(std::string_view) noexcept { return true; }

  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const std::string_view ha = head(a), hb = head(b);
    const std::size_t n = ha.size() < hb.size() ? ha.size() : hb.size();
    const int c = core::bytes_cmp(ha.substr(0, n), hb.substr(0, n));
    if (c != 0) return c < 0;
    // The first n bytes are equal. A whole key of n bytes is then a prefix of the other key,
    // which is longer (so greater) unless it is whole too and of the same size.
    if (ha.size() == n && whole(a)) return !whole(b) || hb.size() > n;
    if (hb.size() == n && whole(b)) return false;
    return less(bytes(a), bytes(b));
  }

  // a < b bytewise (unsigned, a proper prefix first).
  static bool less(std::string_view a, std::string_view b) noexcept {
    return core::bytes_less(a, b);
  }
};

}  // namespace velsar::db
