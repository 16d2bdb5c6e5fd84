// PersistentMap<K, V, Compare>: an ordered map with value semantics and structure sharing.
//
// The map is a B+tree of reference-counted nodes (up to 32 entries per leaf, 32 children per inner
// node, every node but the root at least half full). Copying a map is O(1) and shares every node.
// Changing a map copies only those nodes on the path to the change that are shared with another
// map or iterator ("path copying"); a node that only this map reaches is changed in place, since
// nobody else can observe it. So no change is ever visible through another copy: every copy is a
// snapshot. PersistentSet<K> is the same map with the empty value type SetMember, which takes no
// space in the nodes.
//
// Ordering: `Compare` must be a strict weak order and may be transparent (the default std::less<>
// is), which lets a std::string-keyed map be searched with a std::string_view. With the default,
// std::string keys are ordered bytewise as unsigned bytes (as memcmp, then shorter first) and
// integer keys numerically.
//
// Thread safety: node reference counts are atomic and a node that is shared is never changed, so
// distinct map objects (copies of one another included) may be read and changed from different
// threads at once, and a map that nobody changes may be read from any number of threads. A single
// map object must not be changed while another thread uses that same object.
//
// Iterators are snapshots: an iterator holds a reference to the root of the tree it was made from,
// so it stays valid, and keeps showing the entries of that moment, after the map is changed,
// assigned or destroyed. References obtained through an iterator stay valid while that iterator
// (or a copy of it) lives. Pointers returned by `get` are not protected that way: they stay valid
// until the map they came from is next changed, assigned or destroyed.
//
// Exceptions: K and V must be nothrow-movable. The only exceptions are those of allocation and of
// copying keys and values. `insert` then leaves the map unchanged; `erase` leaves it valid, with
// the key either present or removed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "db/tree_node.hpp"

namespace velsar::db {

// The value type of a set: an empty object stored nowhere.
struct SetMember {
  friend bool operator==(SetMember, SetMember) = default;
};


template <class K, class V, class Compare = std::less<>>
class PersistentMap : private detail::TreeNodes<PersistentMap<K, V, Compare>> {
  static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_assignable_v<K>);
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>);
  static_assert(!std::is_empty_v<V> || std::is_default_constructible_v<V>);

  using Node = detail::TreeNode;
  struct Leaf;
  struct Inner;

 public:
  using key_type = K;
  using mapped_type = V;
  using key_compare = Compare;
  using size_type = std::size_t;

  // Entries per leaf and children per inner node at most; every node but the root holds at least
  // half as many.
  static constexpr int kCapacity = 32;
  static constexpr int kMinFill = kCapacity / 2;
  // Tree height bound: a tree of height h holds at least 2 * 16^(h-1) entries, more than 2^64
  // for h = 17.
  static constexpr int kMaxDepth = 16;

  // What an iterator reads: the key and the value of one entry. Supports `auto [k, v] = *it`.
  struct Entry {
    const K& key;
    const V& value;
  };

  class Iterator;
  class Builder;
  using iterator = Iterator;
  using const_iterator = Iterator;

  PersistentMap() = default;
  explicit PersistentMap(Compare less) : less_(std::move(less)) {}
  // O(1): the copy shares every node with `other`.
  PersistentMap(const PersistentMap& other) = default;
  PersistentMap& operator=(const PersistentMap& other) = default;
  // The moved-from map is empty.
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)), less_(other.less_) {}
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = std::exchange(other.size_, 0);
    less_ = other.less_;
    return *this;
  }
  ~PersistentMap() = default;

  // Builds a map from entries whose keys are strictly increasing, in linear time and with full
  // leaves. A key that is not greater than the one before it costs an ordinary insert instead, so
  // the result is always the map that inserting the entries in order gives (the last value given
  // for a key wins); only the running time depends on the order.
  static PersistentMap from_sorted(std::vector<std::pair<K, V>> entries, Compare less = Compare());
  static PersistentMap from_sorted(std::vector<K> keys, Compare less = Compare())
    requires std::is_empty_v<V>;

  // The number of entries, in O(1).
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Inserts `key` with `value`, or replaces the value of an entry with an equivalent key (the
  // stored key is kept). Returns true when the key is new. O(log n); copies the shared nodes on
  // the path. Inserting a key that a set already holds changes nothing and copies nothing.
  bool insert(K key, V value);
  // Set form: inserts `key`; returns true when it is new.
  bool insert(K key)
    requires std::is_empty_v<V>
  {
    return insert(std::move(key), V{});
  }

  // Removes the entry with a key equivalent to `key`, if any. Returns true when one was removed.
  // O(log n); removing an absent key copies nothing.
  template <class Q>
  bool erase(const Q& key);

  // The value stored under `key`, or nullptr. The pointer stays valid until this map is next
  // changed, assigned or destroyed.
  template <class Q>
  const V* get(const Q& key) const;
  template <class Q>
  bool contains(const Q& key) const {
    return get(key) != nullptr;
  }

  // An iterator at the entry with a key equivalent to `key`, or end().
  template <class Q>
  Iterator find(const Q& key) const;
  // An iterator at the first entry whose key is not less than `key`, or end(). O(log n).
  template <class Q>
  Iterator lower_bound(const Q& key) const;
  // lower_bound(key), searching first near `hint` (an iterator of this map; end() and iterators
  // of other maps are ignored): when `key` is not below the hint's leaf, the search climbs only as
  // far up the hint's path as it must and descends from there, which makes a run of ascending
  // nearby lookups cheap. The result is always that of lower_bound(key).
  template <class Q>
  Iterator lower_bound(const Q& key, const Iterator& hint) const;
  // Moves `it` to lower_bound(key), searching near where it stands as the hinted lower_bound
  // does; `it` may be any iterator (of another map or the end, it is searched for afresh).
  // Repositioning an iterator of this map changes no reference count, which keeps a loop of
  // lookups free of atomic operations.
  template <class Q>
  void seek(Iterator& it, const Q& key) const;
  // Iteration in ascending key order; each step is amortised O(1).
  Iterator begin() const;
  Iterator end() const noexcept { return Iterator(); }

  void clear() noexcept {
    root_ = Ref();
    size_ = 0;
  }
  void swap(PersistentMap& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
    std::swap(less_, other.less_);
  }

  // Same size and, in order, equivalent keys with equal values.
  friend bool operator==(const PersistentMap& a, const PersistentMap& b)
    requires std::equality_comparable<V>
  {
    if (a.size_ != b.size_) return false;
    if (a.root_.get() == b.root_.get()) return true;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.less_(i.key(), j.key()) || a.less_(j.key(), i.key())) return false;
      if (!(i.value() == j.value())) return false;
    }
    return true;
  }

  // Checks the tree's structural invariants (key order, separators, fill, uniform height, entry
  // count) in O(n). A diagnostic for tests.
  bool check_invariants() const;

 private:
  // --- nodes ---------------------------------------------------------------------------------

  struct Leaf : Node {
    Leaf() noexcept : Node(true) {}
    ~Leaf() {
      keys.destroy(0, this->count);
      values.destroy(0, this->count);
    }
    detail::Slots<K, kCapacity> keys;
    [[no_unique_address]] detail::Slots<V, kCapacity> values;
  };
  // Separator i lies between children i and i+1: every key under child i is less than it, every
  // key under child i+1 is not.
  struct Inner : Node {
    Inner() noexcept : Node(false) {}
    ~Inner() {
      if (this->count > 0) seps.destroy(0, this->count - 1);
      Nodes::release_children(*this);
    }
    detail::Slots<K, kCapacity - 1> seps;
    Node* children[kCapacity];
  };

  using Nodes = detail::TreeNodes<PersistentMap>;
  friend Nodes;
  using Nodes::as_inner;
  using Nodes::as_leaf;
  using Nodes::release;
  using Nodes::unique_child;
  using Ref = detail::NodeRef<Nodes>;

  // A copy of `n` holding the same entries, or sharing the same children.
  static Node* clone(const Node* n);
  // The root, made unique by copying it if it is shared.
  Node* unique_root();

  // Where a key belongs: the child taken at each inner level from the root down, the leaf, and
  // the key's position in it (the first key not below it).
  struct Route {
    int idx[kMaxDepth];
    int depth = 0;
    const Leaf* leaf = nullptr;
    int pos = 0;
  };
  // The route of `key`, found without changing anything. REQUIRES: the map is not empty.
  template <class Q>
  Route find_route(const Q& key) const;
  // Makes the nodes along `route` this map's own (copying the shared ones, so other maps keep
  // theirs), stores the inner nodes in `path` and returns the leaf. The path copying that insert
  // and erase share.
  Leaf* own_route(const Route& route, Inner** path);

  template <class Q>
  int child_index(const Inner* n, const Q& key) const {
    const K* f = n->seps.first();
    return static_cast<int>(std::upper_bound(f, f + (n->count - 1), key,
                                             [this](const Q& k, const K& s) { return less_(k, s); }) -
                            f);
  }
  // Positions `it`, whose path already reaches `n`, at the first key >= `key` under `n`.
  template <class Q>
  void descend(Iterator& it, const Node* n, const Q& key) const;
  template <class Q>
  int leaf_position(const Leaf* l, const Q& key) const {
    const K* f = l->keys.first();
    // Ask for every cache line of the keys at once: the binary search's probes would otherwise
    // each wait for memory in turn, and leaves are the level least likely to be cached.
    const char* bytes = reinterpret_cast<const char*>(f);
    for (std::size_t at = 0; at < sizeof(K) * static_cast<std::size_t>(l->count); at += 64) {
      __builtin_prefetch(bytes + at);
    }
    return static_cast<int>(std::lower_bound(f, f + l->count, key,
                                             [this](const K& k, const Q& q) { return less_(k, q); }) -
                            f);
  }

  static void rebalance(Inner* p, int i);
  static void merge(Inner* p, int j);
  static const K& low_key(const Node* n) noexcept {
    while (!n->leaf) n = as_inner(n)->children[0];
    return as_leaf(n)->keys.at(0);
  }
  int check_node(const Node* n, const K* low, const K* high, bool is_root, std::size_t& entries) const;

  Ref root_;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare less_{};
};

// An ordered set: a map whose values take no space.
template <class K, class Compare = std::less<>>
using PersistentSet = PersistentMap<K, SetMember, Compare>;

// A forward iterator over a snapshot of a map (see the header comment for its lifetime). A
// default-constructed iterator is the end of every map; compare only iterators of the same map.
template <class K, class V, class Compare>
class PersistentMap<K, V, Compare>::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using iterator_concept = std::forward_iterator_tag;
  using value_type = Entry;
  using reference = Entry;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  Iterator(const Iterator&) = default;
  Iterator(Iterator&&) noexcept = default;
  // Assigning an iterator of the same snapshot leaves the snapshot's reference count alone.
  Iterator& operator=(const Iterator& o) noexcept {
    if (root_.get() != o.root_.get()) root_ = o.root_;
    copy_position(o);
    return *this;
  }
  Iterator& operator=(Iterator&& o) noexcept {
    if (root_.get() != o.root_.get()) root_ = std::move(o.root_);
    copy_position(o);
    return *this;
  }
  ~Iterator() = default;

  // True at the end; the same as *this == end() without building an end iterator.
  bool at_end() const noexcept { return leaf_ == nullptr; }

  // REQUIRES: the iterator is not at the end.
  const K& key() const noexcept { return leaf_->keys.at(pos_); }
  const V& value() const noexcept { return leaf_->values.at(pos_); }
  Entry operator*() const noexcept { return Entry{key(), value()}; }

  Iterator& operator++() noexcept {
    if (++pos_ == leaf_->count) next_leaf();
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
    return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
  }

  // How many entries follow this one in the current leaf. REQUIRES: not at the end.
  int left_in_leaf() const noexcept { return leaf_->count - pos_ - 1; }
  // The key `ahead` entries further on. REQUIRES: 0 <= ahead <= left_in_leaf().
  const K& key_in_leaf(int ahead) const noexcept { return leaf_->keys.at(pos_ + ahead); }
  // Moves `ahead` entries on. REQUIRES: 0 <= ahead <= left_in_leaf().
  void skip_in_leaf(int ahead) noexcept { pos_ += ahead; }

 private:
  friend class PersistentMap;

  explicit Iterator(const Ref& root) : root_(root) {}

  void copy_position(const Iterator& o) noexcept {
    depth_ = o.depth_;
    for (int d = 0; d < depth_; ++d) {
      path_[d] = o.path_[d];
      idx_[d] = o.idx_[d];
    }
    leaf_ = o.leaf_;
    pos_ = o.pos_;
  }

  // Walks down the leftmost edge from `n`, recording the path.
  void descend_first(const Node* n) noexcept {
    while (!n->leaf) {
      path_[depth_] = as_inner(n);
      idx_[depth_++] = 0;
      n = as_inner(n)->children[0];
    }
    leaf_ = as_leaf(n);
    pos_ = 0;
  }
  // Moves to the first entry of the next leaf, or to the end.
  void next_leaf() noexcept {
    while (depth_ > 0) {
      int d = depth_ - 1;
      if (idx_[d] + 1 < path_[d]->count) {
        ++idx_[d];
        descend_first(path_[d]->children[idx_[d]]);
        return;
      }
      depth_ = d;
    }
    leaf_ = nullptr;
    pos_ = 0;
  }

  Ref root_;  // keeps every node of the snapshot alive
  const Inner* path_[kMaxDepth] = {};
  int idx_[kMaxDepth] = {};
  int depth_ = 0;
  const Leaf* leaf_ = nullptr;  // nullptr at the end
  int pos_ = 0;
};

// Builds a map from entries appended in strictly increasing key order, in linear time. A key that
// is not greater than the previous one is set aside and inserted after the ordered ones, which
// gives the same map as inserting every entry in order.
template <class K, class V, class Compare>
class PersistentMap<K, V, Compare>::Builder {
 public:
  explicit Builder(Compare less = Compare()) : less_(std::move(less)) {}

  void append(K key, V value);
  void append(K key)
    requires std::is_empty_v<V>
  {
    append(std::move(key), V{});
  }
  // The map of everything appended. The builder is left empty.
  PersistentMap finish();

 private:
  std::vector<Ref> leaves_;  // full leaves, in order
  Ref current_;              // the leaf being filled; never empty when present
  std::vector<std::pair<K, V>> late_;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare less_;
};

// --- implementation ---------------------------------------------------------------------------

template <class K, class V, class C>
auto PersistentMap<K, V, C>::clone(const Node* n) -> Node* {
  if (n->leaf) {
    const Leaf* src = as_leaf(n);
    Ref guard = Ref::adopt(new Leaf);
    Leaf* dst = as_leaf(guard.get());
    dst->keys.copy_from(src->keys, src->count);
    try {
      dst->values.copy_from(src->values, src->count);
    } catch (...) {
      dst->keys.destroy(0, src->count);
      throw;
    }
    dst->count = src->count;
    return guard.take();
  }
  const Inner* src = as_inner(n);
  Ref guard = Ref::adopt(new Inner);
  Inner* dst = as_inner(guard.get());
  dst->seps.copy_from(src->seps, src->count - 1);
  Nodes::share_children(*src, *dst);
  return guard.take();
}


template <class K, class V, class C>
auto PersistentMap<K, V, C>::unique_root() -> Node* {
  if (!detail::unique(root_.get())) root_ = Ref::adopt(clone(root_.get()));
  return root_.get();
}

template <class K, class V, class C>
template <class Q>
auto PersistentMap<K, V, C>::find_route(const Q& key) const -> Route {
  Route r;
  const Node* n = root_.get();
  while (!n->leaf) {
    int i = child_index(as_inner(n), key);
    r.idx[r.depth++] = i;
    n = as_inner(n)->children[i];
  }
  r.leaf = as_leaf(n);
  r.pos = leaf_position(r.leaf, key);
  return r;
}

template <class K, class V, class C>
auto PersistentMap<K, V, C>::own_route(const Route& route, Inner** path) -> Leaf* {
  Node* cur = unique_root();
  for (int d = 0; d < route.depth; ++d) {
    path[d] = as_inner(cur);
    cur = unique_child(path[d], route.idx[d]);
  }
  return as_leaf(cur);
}

template <class K, class V, class C>
bool PersistentMap<K, V, C>::insert(K key, V value) {
  if (!root_) {
    Ref guard = Ref::adopt(new Leaf);
    Leaf* l = as_leaf(guard.get());
    l->keys.make(0, std::move(key));
    l->values.make(0, std::move(value));
    l->count = 1;
    root_ = std::move(guard);
    size_ = 1;
    return true;
  }
  const Route route = find_route(key);
  const int depth = route.depth;
  const int* idx = route.idx;
  const int pos = route.pos;
  bool found = pos < route.leaf->count && !less_(key, route.leaf->keys.at(pos));
  if (found && std::is_empty_v<V>) return false;

  Inner* path[kMaxDepth];
  Leaf* leaf = own_route(route, path);
  if (found) {
    leaf->values.at(pos) = std::move(value);
    return false;
  }
  if (leaf->count < kCapacity) {
    leaf->keys.insert(leaf->count, pos, std::move(key));
    leaf->values.insert(leaf->count, pos, std::move(value));
    ++leaf->count;
    ++size_;
    return true;
  }

  // The leaf splits, and so does each full parent above it. Allocate and copy everything first so
  // that a failure leaves the map as it was; from here on only moves happen.
  int splits = 1;
  while (splits <= depth && path[depth - splits]->count == kCapacity) ++splits;
  bool grows = splits > depth;  // the root splits too: a new root on top
  assert(!grows || depth + 1 < kMaxDepth);
  Ref fresh[kMaxDepth + 1];
  fresh[0] = Ref::adopt(new Leaf);
  for (int s = 1; s < splits + (grows ? 1 : 0); ++s) fresh[s] = Ref::adopt(new Inner);
  constexpr int kLeft = kCapacity / 2;
  K up = leaf->keys.at(kLeft);  // the right half's first key, whichever half takes the new entry

  Leaf* right = as_leaf(fresh[0].get());
  right->keys.relocate(0, leaf->keys, kLeft, kCapacity - kLeft);
  right->values.relocate(0, leaf->values, kLeft, kCapacity - kLeft);
  right->count = kCapacity - kLeft;
  leaf->count = kLeft;
  Leaf* target = pos <= kLeft ? leaf : right;
  int at = pos <= kLeft ? pos : pos - kLeft;
  target->keys.insert(target->count, at, std::move(key));
  target->values.insert(target->count, at, std::move(value));
  ++target->count;
  ++size_;

  // Hand the new right sibling and its separator up the path.
  Node* sibling = fresh[0].take();
  for (int d = depth - 1, s = 1; d >= 0; --d, ++s) {
    Inner* p = path[d];
    int child_at = idx[d] + 1;
    if (p->count < kCapacity) {
      p->seps.insert(p->count - 1, child_at - 1, std::move(up));
      std::move_backward(p->children + child_at, p->children + p->count, p->children + p->count + 1);
      p->children[child_at] = sibling;
      ++p->count;
      return true;
    }
    // Split p: the left keeps children [0, kLeft), separator kLeft-1 moves up, the right takes the
    // rest; then the new child goes into the half it belongs to.
    Inner* r = as_inner(fresh[s].get());
    K promoted = std::move(p->seps.at(kLeft - 1));
    p->seps.kill(kLeft - 1);
    r->seps.relocate(0, p->seps, kLeft, kCapacity - 1 - kLeft);
    std::copy(p->children + kLeft, p->children + kCapacity, r->children);
    r->count = kCapacity - kLeft;
    p->count = kLeft;
    Inner* half = child_at <= kLeft ? p : r;
    int hat = child_at <= kLeft ? child_at : child_at - kLeft;
    half->seps.insert(half->count - 1, hat - 1, std::move(up));
    std::move_backward(half->children + hat, half->children + half->count,
                       half->children + half->count + 1);
    half->children[hat] = sibling;
    ++half->count;
    up = std::move(promoted);
    sibling = fresh[s].take();
  }
  // The root split: a new root over the two halves.
  Inner* top = as_inner(fresh[splits].get());
  top->seps.make(0, std::move(up));
  top->children[0] = root_.take();
  top->children[1] = sibling;
  top->count = 2;
  root_ = std::move(fresh[splits]);
  return true;
}

template <class K, class V, class C>
template <class Q>
bool PersistentMap<K, V, C>::erase(const Q& key) {
  if (!root_) return false;
  const Route route = find_route(key);
  const int depth = route.depth;
  const int* idx = route.idx;
  const int pos = route.pos;
  if (pos == route.leaf->count || less_(key, route.leaf->keys.at(pos))) return false;

  Inner* path[kMaxDepth];
  Leaf* leaf = own_route(route, path);
  leaf->keys.erase(leaf->count, pos);
  leaf->values.erase(leaf->count, pos);
  --leaf->count;
  --size_;

  for (int d = depth - 1; d >= 0; --d) {
    if (path[d]->children[idx[d]]->count >= kMinFill) break;
    rebalance(path[d], idx[d]);
  }
  // A root left with one child gives way to it; an empty root leaf means an empty map.
  while (!root_.get()->leaf && root_.get()->count == 1) {
    Node* only = as_inner(root_.get())->children[0];
    detail::retain(only);
    root_ = Ref::adopt(only);
  }
  if (root_.get()->leaf && root_.get()->count == 0) root_ = Ref();
  return true;
}

// Child i of p (both owned by this map alone) holds fewer than kMinFill entries or children:
// borrow one from a sibling that can spare it, else merge with a sibling.
template <class K, class V, class C>
void PersistentMap<K, V, C>::rebalance(Inner* p, int i) {
  Node* c = p->children[i];
  Node* left = i > 0 ? p->children[i - 1] : nullptr;
  Node* right = i + 1 < p->count ? p->children[i + 1] : nullptr;
  if (left && left->count > kMinFill) {
    left = unique_child(p, i - 1);
    if (c->leaf) {
      Leaf* l = as_leaf(left);
      Leaf* cl = as_leaf(c);
      int last = l->count - 1;
      K sep = l->keys.at(last);  // c's new first key
      cl->keys.insert(cl->count, 0, std::move(l->keys.at(last)));
      cl->values.insert(cl->count, 0, std::move(l->values.at(last)));
      ++cl->count;
      l->keys.kill(last);
      l->values.kill(last);
      --l->count;
      p->seps.at(i - 1) = std::move(sep);
    } else {
      Inner* l = as_inner(left);
      Inner* ci = as_inner(c);
      ci->seps.insert(ci->count - 1, 0, std::move(p->seps.at(i - 1)));
      std::move_backward(ci->children, ci->children + ci->count, ci->children + ci->count + 1);
      ci->children[0] = l->children[l->count - 1];
      ++ci->count;
      p->seps.at(i - 1) = std::move(l->seps.at(l->count - 2));
      l->seps.kill(l->count - 2);
      --l->count;
    }
  } else if (right && right->count > kMinFill) {
    right = unique_child(p, i + 1);
    if (c->leaf) {
      Leaf* r = as_leaf(right);
      Leaf* cl = as_leaf(c);
      K sep = r->keys.at(1);  // r's new first key
      cl->keys.make(cl->count, std::move(r->keys.at(0)));
      cl->values.make(cl->count, std::move(r->values.at(0)));
      ++cl->count;
      r->keys.erase(r->count, 0);
      r->values.erase(r->count, 0);
      --r->count;
      p->seps.at(i) = std::move(sep);
    } else {
      Inner* r = as_inner(right);
      Inner* ci = as_inner(c);
      ci->seps.make(ci->count - 1, std::move(p->seps.at(i)));
      ci->children[ci->count] = r->children[0];
      ++ci->count;
      p->seps.at(i) = std::move(r->seps.at(0));
      r->seps.erase(r->count - 1, 0);
      std::move(r->children + 1, r->children + r->count, r->children);
      --r->count;
    }
  } else if (left) {
    unique_child(p, i - 1);
    merge(p, i - 1);
  } else if (right) {
    unique_child(p, i + 1);
    merge(p, i);
  }
}

// Moves child j+1 of p into child j and drops it. REQUIRES: both children are owned by p alone
// and fit in one node.
template <class K, class V, class C>
void PersistentMap<K, V, C>::merge(Inner* p, int j) {
  Node* a = p->children[j];
  Node* b = p->children[j + 1];
  if (a->leaf) {
    Leaf* l = as_leaf(a);
    Leaf* r = as_leaf(b);
    l->keys.relocate(l->count, r->keys, 0, r->count);
    l->values.relocate(l->count, r->values, 0, r->count);
    l->count += r->count;
    r->count = 0;
  } else {
    Inner* l = as_inner(a);
    Inner* r = as_inner(b);
    l->seps.make(l->count - 1, std::move(p->seps.at(j)));
    l->seps.relocate(l->count, r->seps, 0, r->count - 1);
    std::copy(r->children, r->children + r->count, l->children + l->count);
    l->count += r->count;
    r->count = 0;
  }
  p->seps.erase(p->count - 1, j);
  std::move(p->children + j + 2, p->children + p->count, p->children + j + 1);
  --p->count;
  release(b);
}

template <class K, class V, class C>
template <class Q>
const V* PersistentMap<K, V, C>::get(const Q& key) const {
  const Node* n = root_.get();
  if (!n) return nullptr;
  while (!n->leaf) n = as_inner(n)->children[child_index(as_inner(n), key)];
  const Leaf* l = as_leaf(n);
  int pos = leaf_position(l, key);
  if (pos == l->count || less_(key, l->keys.at(pos))) return nullptr;
  return &l->values.at(pos);
}

template <class K, class V, class C>
auto PersistentMap<K, V, C>::begin() const -> Iterator {
  if (!root_) return Iterator();
  Iterator it(root_);
  it.descend_first(root_.get());
  return it;
}

template <class K, class V, class C>
template <class Q>
auto PersistentMap<K, V, C>::lower_bound(const Q& key) const -> Iterator {
  if (!root_) return Iterator();
  Iterator it(root_);
  descend(it, root_.get(), key);
  return it;
}

template <class K, class V, class C>
template <class Q>
auto PersistentMap<K, V, C>::lower_bound(const Q& key, const Iterator& hint) const -> Iterator {
  // Only a hint into this very tree (same root) describes this map's nodes.
  if (hint.leaf_ == nullptr || !root_ || hint.root_.get() != root_.get()) return lower_bound(key);
  const Leaf* l = hint.leaf_;
  if (less_(key, l->keys.at(0))) return lower_bound(key);
  Iterator it = hint;
  if (!less_(l->keys.at(l->count - 1), key)) {
    it.pos_ = leaf_position(l, key);
    return it;
  }
  // Climb to the lowest node on the hint's path that holds a key greater than `key` below its
  // last separator: the answer lies under it, and a descent from the root would pass through it
  // (every key under it is at least the hint leaf's first key). Then descend as lower_bound does.
  int d = it.depth_ - 1;
  while (d >= 0 && !less_(key, it.path_[d]->seps.at(it.path_[d]->count - 2))) --d;
  if (d < 0) return lower_bound(key);
  it.depth_ = d;
  descend(it, it.path_[d], key);
  return it;
}

template <class K, class V, class C>
template <class Q>
void PersistentMap<K, V, C>::seek(Iterator& it, const Q& key) const {
  if (it.leaf_ == nullptr || !root_ || it.root_.get() != root_.get()) {
    it = lower_bound(key);
    return;
  }
  const Leaf* l = it.leaf_;
  if (less_(key, l->keys.at(0))) {
    it.depth_ = 0;
    descend(it, root_.get(), key);
    return;
  }
  if (!less_(l->keys.at(l->count - 1), key)) {
    if (less_(l->keys.at(it.pos_), key)) {
      // Ahead of `it` in its own leaf, which a scan has just read: search the rest of it.
      const K* f = l->keys.first();
      it.pos_ = static_cast<int>(
          std::lower_bound(f + it.pos_ + 1, f + l->count, key,
                           [this](const K& k, const Q& q) { return less_(k, q); }) -
          f);
    } else {
      it.pos_ = leaf_position(l, key);
    }
    return;
  }
  // As in lower_bound(key, hint): climb to the lowest node whose range holds `key`.
  int d = it.depth_ - 1;
  while (d >= 0 && !less_(key, it.path_[d]->seps.at(it.path_[d]->count - 2))) --d;
  it.depth_ = d < 0 ? 0 : d;
  descend(it, d < 0 ? root_.get() : it.path_[d], key);
}

template <class K, class V, class C>
template <class Q>
void PersistentMap<K, V, C>::descend(Iterator& it, const Node* n, const Q& key) const {
  while (!n->leaf) {
    int i = child_index(as_inner(n), key);
    it.path_[it.depth_] = as_inner(n);
    it.idx_[it.depth_++] = i;
    n = as_inner(n)->children[i];
  }
  it.leaf_ = as_leaf(n);
  it.pos_ = leaf_position(it.leaf_, key);
  // Every key of this leaf may be less than `key` (separators are bounds, not copies of present
  // keys): the answer is then the first entry of the next leaf.
  if (it.pos_ == it.leaf_->count) it.next_leaf();
}

template <class K, class V, class C>
template <class Q>
auto PersistentMap<K, V, C>::find(const Q& key) const -> Iterator {
  Iterator it = lower_bound(key);
  if (it == end() || less_(key, it.key())) return end();
  return it;
}

template <class K, class V, class C>
auto PersistentMap<K, V, C>::from_sorted(std::vector<std::pair<K, V>> entries, C less)
    -> PersistentMap {
  Builder b(std::move(less));
  for (auto& [k, v] : entries) b.append(std::move(k), std::move(v));
  return b.finish();
}

template <class K, class V, class C>
auto PersistentMap<K, V, C>::from_sorted(std::vector<K> keys, C less) -> PersistentMap
  requires std::is_empty_v<V>
{
  Builder b(std::move(less));
  for (auto& k : keys) b.append(std::move(k));
  return b.finish();
}

template <class K, class V, class C>
void PersistentMap<K, V, C>::Builder::append(K key, V value) {
  if (current_) {
    Leaf* l = as_leaf(current_.get());
    if (!less_(l->keys.at(l->count - 1), key)) {
      late_.emplace_back(std::move(key), std::move(value));
      return;
    }
    if (l->count == kCapacity) leaves_.push_back(std::move(current_));
  }
  if (!current_) current_ = Ref::adopt(new Leaf);
  Leaf* l = as_leaf(current_.get());
  l->keys.make(l->count, std::move(key));
  l->values.make(l->count, std::move(value));
  ++l->count;
  ++size_;
}

template <class K, class V, class C>
auto PersistentMap<K, V, C>::Builder::finish() -> PersistentMap {
  PersistentMap map(less_);
  if (current_) leaves_.push_back(std::move(current_));
  if (!leaves_.empty()) {
    // Only the last leaf can be short; even it out with the full one before it.
    std::size_t nl = leaves_.size();
    if (nl >= 2 && leaves_[nl - 1].get()->count < kMinFill) {
      Leaf* prev = as_leaf(leaves_[nl - 2].get());
      Leaf* last = as_leaf(leaves_[nl - 1].get());
      int keep = (prev->count + last->count) / 2;
      int moved = prev->count - keep;
      Ref merged = Ref::adopt(new Leaf);
      Leaf* m = as_leaf(merged.get());
      m->keys.relocate(0, prev->keys, keep, moved);
      m->values.relocate(0, prev->values, keep, moved);
      m->keys.relocate(moved, last->keys, 0, last->count);
      m->values.relocate(moved, last->values, 0, last->count);
      m->count = moved + last->count;
      prev->count = keep;
      last->count = 0;
      leaves_[nl - 1] = std::move(merged);
    }
    // Build each level above from the one below, spreading the nodes evenly over full-ish
    // parents (each gets at least kMinFill children when there is more than one).
    std::vector<Ref> level = std::move(leaves_);
    while (level.size() > 1) {
      std::size_t m = level.size();
      std::size_t groups = (m + kCapacity - 1) / kCapacity;
      std::size_t base = m / groups, extra = m % groups;
      std::vector<Ref> up;
      up.reserve(groups);
      std::size_t next = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        int take = static_cast<int>(base + (g < extra ? 1 : 0));
        Ref guard = Ref::adopt(new Inner);
        Inner* in = as_inner(guard.get());
        int made = 0;
        try {
          for (; made + 1 < take; ++made) in->seps.make(made, low_key(level[next + made + 1].get()));
        } catch (...) {
          in->seps.destroy(0, made);
          throw;
        }
        for (int c = 0; c < take; ++c) in->children[c] = level[next + c].take();
        in->count = take;
        next += static_cast<std::size_t>(take);
        up.push_back(std::move(guard));
      }
      level = std::move(up);
    }
    map.root_ = std::move(level[0]);
    map.size_ = size_;
  }
  leaves_.clear();
  size_ = 0;
  for (auto& [k, v] : late_) map.insert(std::move(k), std::move(v));
  late_.clear();
  return map;
}

template <class K, class V, class C>
int PersistentMap<K, V, C>::check_node(const Node* n, const K* low, const K* high, bool is_root,
                                       std::size_t& entries) const {
  // Returns the height below and including n, or -1 when an invariant fails.
  if (n->count < 1 || n->count > kCapacity) return -1;
  if (!is_root && n->count < kMinFill) return -1;
  auto in_bounds = [&](const K& k) {
    return (!low || !less_(k, *low)) && (!high || less_(k, *high));
  };
  if (n->leaf) {
    const Leaf* l = as_leaf(n);
    for (int i = 0; i < l->count; ++i) {
      if (!in_bounds(l->keys.at(i))) return -1;
      if (i > 0 && !less_(l->keys.at(i - 1), l->keys.at(i))) return -1;
    }
    entries += static_cast<std::size_t>(l->count);
    return 1;
  }
  const Inner* in = as_inner(n);
  if (is_root && in->count < 2) return -1;
  int height = 0;
  for (int i = 0; i < in->count; ++i) {
    if (i < in->count - 1) {
      if (!in_bounds(in->seps.at(i))) return -1;
      if (i > 0 && !less_(in->seps.at(i - 1), in->seps.at(i))) return -1;
    }
    const K* lo = i == 0 ? low : &in->seps.at(i - 1);
    const K* hi = i == in->count - 1 ? high : &in->seps.at(i);
    int h = check_node(in->children[i], lo, hi, false, entries);
    if (h < 0 || (i > 0 && h != height)) return -1;
    height = h;
  }
  return height + 1;
}

template <class K, class V, class C>
bool PersistentMap<K, V, C>::check_invariants() const {
  if (!root_) return size_ == 0;
  std::size_t entries = 0;
  int height = check_node(root_.get(), nullptr, nullptr, true, entries);
  return height > 0 && height <= kMaxDepth && entries == size_;
}

// The debug form {key: value, ...} in key order; `key` and `value` give the text of each side.
template <class K, class V, class C, class KeyText, class ValueText>
std::string debug(const PersistentMap<K, V, C>& map, KeyText&& key, ValueText&& value) {
  return core::debug_list(map, '{', '}', [&](auto entry) {
    auto [k, v] = entry;
    std::string text = key(k);
    text += ": ";
    text += value(v);
    return text;
  });
}

// The debug form of a set: {key, ...} in key order.
template <class K, class C, class KeyText>
std::string debug(const PersistentSet<K, C>& set, KeyText&& key) {
  return core::debug_list(set, '{', '}', [&](auto entry) {
    auto [k, v] = entry;
    return key(k);
  });
}

}  // namespace velsar::db
