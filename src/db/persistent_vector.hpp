// PersistentVector<T>: an append-only sequence with value semantics and structure sharing.
//
// The vector is a 32-way trie of reference-counted nodes holding the elements in full blocks of
// 32, plus a separate tail block holding the last 1 to 32 elements. Copying a vector is O(1) and
// shares every node. `push_back` copies only the shared nodes it has to change (at most the tail
// and one path of the trie), so a copy never sees a change made through another copy; nodes that
// only this vector reaches are changed in place, which makes a run of push_back on one vector
// amortised O(1) per element. Indexed access is O(log32 n).
//
// Thread safety: node reference counts are atomic and a shared node is never changed, so distinct
// vector objects (copies of one another included) may be read and changed from different threads
// at once, and a vector that nobody changes may be read from any number of threads. A single
// vector object must not be changed while another thread uses that same object.
//
// Iterators are snapshots: an iterator from begin() holds references to the nodes of the vector
// it came from, so it stays valid, and keeps showing the elements of that moment, after the vector
// is changed, assigned or destroyed; compare it only with iterators of the same vector (end()
// holds nothing). References returned by operator[], get and back stay valid until that vector is
// next changed, assigned or destroyed; references read through an iterator stay valid while the
// iterator lives.
//
// Exceptions: T must be nothrow-movable. If allocating or copying fails, push_back leaves the
// vector unchanged.
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.hpp"
#include "db/tree_node.hpp"

namespace velsar::db {

template <class T>
class PersistentVector : private detail::TreeNodes<PersistentVector<T>> {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

  static constexpr int kBits = 5;
  static constexpr int kWidth = 1 << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  using Node = detail::TreeNode;
  struct Leaf;
  struct Inner;

 public:
  using value_type = T;
  using size_type = std::size_t;
  class Iterator;
  using iterator = Iterator;
  using const_iterator = Iterator;

  PersistentVector() = default;
  // O(1): the copy shares every node with `other`.
  PersistentVector(const PersistentVector& other) = default;
  PersistentVector& operator=(const PersistentVector& other) = default;
  // The moved-from vector is empty.
  PersistentVector(PersistentVector&& other) noexcept
      : root_(std::move(other.root_)),
        tail_(std::move(other.tail_)),
        size_(std::exchange(other.size_, 0)),
        shift_(std::exchange(other.shift_, kBits)) {}
  PersistentVector& operator=(PersistentVector&& other) noexcept {
    root_ = std::move(other.root_);
    tail_ = std::move(other.tail_);
    size_ = std::exchange(other.size_, 0);
    shift_ = std::exchange(other.shift_, kBits);
    return *this;
  }
  ~PersistentVector() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Appends `value`; afterwards size() is one more and the last element is `value`. Copies of
  // this vector made before the call are unchanged.
  void push_back(T value);
  // Appends the elements of [first, last) in order, as that many push_backs would, filling each
  // tail block in one pass. On an exception the elements appended before it stay appended.
  template <std::input_iterator It>
  void append(It first, It last);

  // REQUIRES: i < size().
  const T& operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return block_for(i)[i & kMask];
  }
  // The element at i, or nullptr when i >= size().
  const T* get(std::size_t i) const noexcept { return i < size_ ? &(*this)[i] : nullptr; }
  // REQUIRES: !empty().
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  Iterator begin() const;
  Iterator end() const noexcept;

  void clear() noexcept { *this = PersistentVector(); }

  friend bool operator==(const PersistentVector& a, const PersistentVector& b)
    requires std::equality_comparable<T>
  {
    if (a.size_ != b.size_) return false;
    if (a.root_.get() == b.root_.get() && a.tail_.get() == b.tail_.get()) return true;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (!(*i == *j)) return false;
    }
    return true;
  }

 private:
  struct Leaf : Node {
    Leaf() noexcept : Node(true) {}
    ~Leaf() { items.destroy(0, this->count); }
    detail::Slots<T, kWidth> items;
  };
  struct Inner : Node {
    Inner() noexcept : Node(false) {}
    ~Inner() {
      Nodes::release_children(*this);
    }
    Node* children[kWidth];
  };

  using Nodes = detail::TreeNodes<PersistentVector>;
  friend Nodes;
  using Nodes::as_inner;
  using Nodes::as_leaf;
  using Nodes::release;
  using Nodes::unique_child;
  using Ref = detail::NodeRef<Nodes>;

  // Index of the first element held by the tail: every element before it is in the trie.
  std::size_t tail_offset() const noexcept { return size_ < kWidth ? 0 : ((size_ - 1) & ~kMask); }
  // The block holding element i. REQUIRES: i < size().
  const T* block_for(std::size_t i) const noexcept {
    if (i >= tail_offset()) return &as_leaf(tail_.get())->items.at(0);
    const Node* n = root_.get();
    for (int level = shift_; level > 0; level -= kBits)
      n = as_inner(n)->children[(i >> level) & kMask];
    return &as_leaf(n)->items.at(0);
  }
  static Node* clone(const Node* n);
  // A chain of single-child inner nodes `levels` high over `leaf`; takes a new reference to it.
  static Ref new_path(int levels, Node* leaf);
  // Puts the full tail into the trie under `parent` (at height `shift`), which this vector owns.
  void push_tail(int shift, Inner* parent, Node* tail);

  Ref root_;  // inner node at height shift_ / kBits, or null while the trie is empty
  Ref tail_;  // null only when the vector is empty
  std::size_t size_ = 0;
  int shift_ = kBits;
};

// A forward iterator over a snapshot of a vector (see the header comment for its lifetime).
template <class T>
class PersistentVector<T>::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using iterator_concept = std::forward_iterator_tag;
  using value_type = T;
  using reference = const T&;
  using pointer = const T*;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;

  // REQUIRES: the iterator is not at the end.
  const T& operator*() const noexcept { return block_[i_ & kMask]; }
  const T* operator->() const noexcept { return &block_[i_ & kMask]; }
  Iterator& operator++() noexcept {
    ++i_;
    if ((i_ & kMask) == 0 && i_ < snapshot_.size_) block_ = snapshot_.block_for(i_);
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }

 private:
  friend class PersistentVector;
  PersistentVector snapshot_;  // empty for end()
  std::size_t i_ = 0;
  const T* block_ = nullptr;
};

// --- implementation ---------------------------------------------------------------------------

template <class T>
auto PersistentVector<T>::clone(const Node* n) -> Node* {
  if (n->leaf) {
    Ref guard = Ref::adopt(new Leaf);
    as_leaf(guard.get())->items.copy_from(as_leaf(n)->items, n->count);
    guard.get()->count = n->count;
    return guard.take();
  }
  Inner* dst = new Inner;
  Nodes::share_children(*as_inner(n), *dst);
  return dst;
}

template <class T>
auto PersistentVector<T>::new_path(int levels, Node* leaf) -> Ref {
  detail::retain(leaf);
  Ref node = Ref::adopt(leaf);
  for (int l = 0; l < levels; ++l) {
    Inner* up = new Inner;
    up->children[0] = node.take();
    up->count = 1;
    node = Ref::adopt(up);
  }
  return node;
}

template <class T>
void PersistentVector<T>::push_tail(int shift, Inner* parent, Node* tail) {
  // The tail's last element has index size_ - 1; its position below `parent` at this height.
  int sub = static_cast<int>(((size_ - 1) >> shift) & kMask);
  if (shift == kBits) {
    detail::retain(tail);
    parent->children[sub] = tail;
    parent->count = sub + 1;
  } else if (sub < parent->count) {
    push_tail(shift - kBits, as_inner(unique_child(parent, sub)), tail);
  } else {
    Ref path = new_path((shift - kBits) / kBits, tail);
    parent->children[sub] = path.take();
    parent->count = sub + 1;
  }
}

template <class T>
void PersistentVector<T>::push_back(T value) {
  std::size_t in_tail = size_ - tail_offset();
  if (tail_ && in_tail < kWidth) {
    if (!detail::unique(tail_.get())) tail_ = Ref::adopt(clone(tail_.get()));
    Leaf* t = as_leaf(tail_.get());
    t->items.make(t->count, std::move(value));
    ++t->count;
    ++size_;
    return;
  }
  // The tail is full (or absent): it moves into the trie and a new tail takes the value.
  Ref fresh = Ref::adopt(new Leaf);
  if (tail_) {
    if (!root_) {
      Inner* r = new Inner;
      detail::retain(tail_.get());
      r->children[0] = tail_.get();
      r->count = 1;
      root_ = Ref::adopt(r);
    } else if ((size_ >> kBits) > (std::size_t{1} << shift_)) {
      // The trie is full at this height: a new root over the old one and a path to the tail.
      Ref path = new_path(shift_ / kBits, tail_.get());
      Inner* r = new Inner;
      r->children[0] = root_.take();
      r->children[1] = path.take();
      r->count = 2;
      root_ = Ref::adopt(r);
      shift_ += kBits;
    } else {
      if (!detail::unique(root_.get())) root_ = Ref::adopt(clone(root_.get()));
      push_tail(shift_, as_inner(root_.get()), tail_.get());
    }
  }
  as_leaf(fresh.get())->items.make(0, std::move(value));
  fresh.get()->count = 1;
  tail_ = std::move(fresh);
  ++size_;
}

template <class T>
template <std::input_iterator It>
void PersistentVector<T>::append(It first, It last) {
  while (first != last) {
    // push_back starts a new tail when this one is full and leaves the tail unique.
    push_back(T(*first));
    ++first;
    Leaf* t = as_leaf(tail_.get());
    for (; t->count < kWidth && first != last; ++first) {
      t->items.make(t->count, *first);
      ++t->count;
      ++size_;
    }
  }
}

template <class T>
auto PersistentVector<T>::begin() const -> Iterator {
  Iterator it;
  if (size_ == 0) return it;
  it.snapshot_ = *this;
  it.block_ = block_for(0);
  return it;
}

template <class T>
auto PersistentVector<T>::end() const noexcept -> Iterator {
  Iterator it;
  it.i_ = size_;
  return it;
}

// The debug form [element, ...]; `element` gives the text of each element.
template <class T, class ElementText>
std::string debug(const PersistentVector<T>& vector, ElementText&& element) {
  return core::debug_list(vector, '[', ']', [&](const T& e) { return element(e); });
}

}  // namespace velsar::db
