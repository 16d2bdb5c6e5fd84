// The building blocks shared by the persistent containers: uninitialised slots for a node's
// entries, the node header with its atomic reference count, what a tree does with its node types
// (casts, release, sharing and unsharing children), and a counted node reference.
//
// Nodes are shared between copies of a container and never change while shared; a holder may
// change a node in place only when it holds the one reference (unique). Reference counts are
// atomic, so copies may live on different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace velsar::db::detail {

// Uninitialised room for up to N objects of type T. The owner tracks which slots hold objects;
// every operation below REQUIRES that the slots it reads hold objects and the slots it constructs
// do not.
template <class T, int N>
class Slots {
 public:
  T& at(int i) noexcept { return *std::launder(reinterpret_cast<T*>(raw_ + sizeof(T) * i)); }
  const T& at(int i) const noexcept {
    return *std::launder(reinterpret_cast<const T*>(raw_ + sizeof(T) * i));
  }
  // The first object; with at(0) .. at(n-1) constructed, [first(), first() + n) is a range.
  const T* first() const noexcept { return &at(0); }

  template <class... A>
  void make(int i, A&&... args) {
    ::new (static_cast<void*>(raw_ + sizeof(T) * i)) T(std::forward<A>(args)...);
  }
  void kill(int i) noexcept { at(i).~T(); }
  void destroy(int from, int to) noexcept {
    for (int i = from; i < to; ++i) kill(i);
  }
  // Slots [0, n) hold objects; inserts v at i, moving [i, n) up by one.
  void insert(int n, int i, T&& v) noexcept {
    if (i == n) {
      make(n, std::move(v));
      return;
    }
    make(n, std::move(at(n - 1)));
    for (int j = n - 1; j > i; --j) at(j) = std::move(at(j - 1));
    at(i) = std::move(v);
  }
  // Slots [0, n) hold objects; removes the one at i, moving (i, n) down by one.
  void erase(int n, int i) noexcept {
    for (int j = i; j + 1 < n; ++j) at(j) = std::move(at(j + 1));
    kill(n - 1);
  }
  // Moves src[from, from + n) into the empty slots [to, to + n), destroying the sources.
  void relocate(int to, Slots& src, int from, int n) noexcept {
    for (int k = 0; k < n; ++k) {
      make(to + k, std::move(src.at(from + k)));
      src.kill(from + k);
    }
  }
  // Copies src[0, n) into the empty slots [0, n); on an exception nothing is left constructed.
  void copy_from(const Slots& src, int n) {
    int k = 0;
    try {
      for (; k < n; ++k) make(k, src.at(k));
    } catch (...) {
      destroy(0, k);
      throw;
    }
  }

 private:
  alignas(T) unsigned char raw_[sizeof(T) * N];
};

// An empty T is stored nowhere: every slot reads as one shared instance.
template <class T, int N>
  requires std::is_empty_v<T>
class Slots<T, N> {
 public:
  T& at(int) noexcept { return instance_; }
  const T& at(int) const noexcept { return instance_; }
  template <class... A>
  void make(int, A&&...) noexcept {}
  void kill(int) noexcept {}
  void destroy(int, int) noexcept {}
  void insert(int, int, T&&) noexcept {}
  void erase(int, int) noexcept {}
  void relocate(int, Slots&, int, int) noexcept {}
  void copy_from(const Slots&, int) noexcept {}

 private:
  static inline T instance_{};
};


// The header of a tree node: its reference count, the number of slots in use (entries of a leaf,
// children of an inner node) and whether it is a leaf. A new node holds one reference. The header
// takes eight bytes, which every node of the index maps and the datom log pays.
struct TreeNode {
  explicit TreeNode(bool is_leaf) noexcept : leaf(is_leaf) {}
  // Every reference is held by a parent node, a container or an iterator; 2^32 of them alive at
  // once would take far more memory than there is, so the count cannot wrap.
  std::atomic<std::uint32_t> refs{1};
  std::int16_t count = 0;  // at most a few dozen
  const bool leaf;
};
static_assert(sizeof(TreeNode) == 8);

inline void retain(TreeNode* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }

// True when only one reference exists: then the holder may change the node in place. Acquire
// pairs with the release of the other holders' references.
inline bool unique(const TreeNode* n) noexcept {
  return n->refs.load(std::memory_order_acquire) == 1;
}

// What every tree of TreeNodes does with its two node types, for a `Tree` that names them
// `Tree::Leaf` and `Tree::Inner` (both derived from TreeNode; an Inner holds one counted
// reference in each of `children[0, count)`) and copies a node with `Tree::clone`. A tree
// derives from TreeNodes<Tree> and befriends it; the types are looked up only when a function
// here is used, so the tree may name them after the base.
template <class Tree>
class TreeNodes {
 public:
  static auto* as_leaf(TreeNode* n) noexcept { return static_cast<typename Tree::Leaf*>(n); }
  static auto* as_leaf(const TreeNode* n) noexcept {
    return static_cast<const typename Tree::Leaf*>(n);
  }
  static auto* as_inner(TreeNode* n) noexcept { return static_cast<typename Tree::Inner*>(n); }
  static auto* as_inner(const TreeNode* n) noexcept {
    return static_cast<const typename Tree::Inner*>(n);
  }

  // Drops one reference to `n` and frees the node, as the Leaf or Inner it is, with the last.
  static void release(TreeNode* n) noexcept {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf)
      delete as_leaf(n);
    else
      delete as_inner(n);
  }

  // Drops the references an Inner holds to its children (its destructor's part).
  template <class Inner>
  static void release_children(Inner& p) noexcept {
    for (int i = 0; i < p.count; ++i) release(p.children[i]);
  }

  // Gives `dst` the children of `src`, taking one more reference to each, and their count.
  template <class Inner>
  static void share_children(const Inner& src, Inner& dst) noexcept {
    for (int i = 0; i < src.count; ++i) {
      retain(src.children[i]);
      dst.children[i] = src.children[i];
    }
    dst.count = src.count;
  }

  // Child i of `p`, a node the tree holds alone, made unique: itself when no one else holds it,
  // else a copy (Tree::clone) that takes its place under `p`.
  template <class Inner>
  static TreeNode* unique_child(Inner* p, int i) {
    TreeNode* c = p->children[i];
    if (unique(c)) return c;
    TreeNode* copy = Tree::clone(c);
    p->children[i] = copy;
    release(c);
    return copy;
  }
};

// One counted reference to a node of `Tree`, which frees a node whose last reference goes with
// its static `release(TreeNode*)` (a TreeNodes).
template <class Tree>
class NodeRef {
 public:
  NodeRef() noexcept = default;
  // Takes over the reference that `n` already holds (a new node's, or one taken by retain).
  static NodeRef adopt(TreeNode* n) noexcept { return NodeRef(n); }
  NodeRef(const NodeRef& o) noexcept : p_(o.p_) {
    if (p_) retain(p_);
  }
  NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeRef& operator=(NodeRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~NodeRef() {
    if (p_) Tree::release(p_);
  }
  TreeNode* get() const noexcept { return p_; }
  // Gives up the reference without releasing it.
  TreeNode* take() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit NodeRef(TreeNode* n) noexcept : p_(n) {}
  TreeNode* p_ = nullptr;
};

}  // namespace velsar::db::detail
