#include "core/edn.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <new>
#include <type_traits>

#include "core/format.hpp"
#include "core/small_vector.hpp"
#include "core/value.hpp"

namespace velsar::core {

static_assert(std::is_nothrow_move_constructible_v<Edn> && std::is_nothrow_move_assignable_v<Edn>,
              "vectors of Edn must move, not copy, when they grow");
static_assert(sizeof(Edn) <= sizeof(std::string) + 8, "an Edn is one string wide plus its tag");

namespace {

using Kind = Edn::Kind;

// The children of a node, numbered from 0: the elements of a List, Vector or Set; for a Map
// the key of entry k as child 2k and its value as child 2k + 1; the value of a Tagged. Scalars
// have none.
std::size_t child_count(const Edn& e) {
  switch (e.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      return e.items().size();
    case Kind::Map:
      return 2 * e.as_map().size();
    case Kind::Tagged:
      return 1;
    default:
      return 0;
  }
}

// Child `i` of `e`, or nullptr when `e` has no such child.
const Edn* child_at(const Edn& e, std::size_t i) {
  switch (e.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      return i < e.items().size() ? &e.items()[i] : nullptr;
    case Kind::Map: {
      const Edn::Entries& entries = e.as_map();
      if (i / 2 >= entries.size()) return nullptr;
      const Edn::Entry& entry = entries[i / 2];
      return i % 2 == 0 ? &entry.first : &entry.second;
    }
    case Kind::Tagged:
      return i == 0 ? &e.as_tagged().value : nullptr;
    default:
      return nullptr;
  }
}

Edn* child_at(Edn& e, std::size_t i) { return const_cast<Edn*>(child_at(std::as_const(e), i)); }

// The explicit stack of the tree walks: the first 32 frames live in the object (so shallow
// trees cost no allocation), deeper ones on the heap. T is a small trivially copyable frame.
template <class T>
using WorkStack = core::SmallVector<T, 32>;

// The depth tests below visit the children by variant directly rather than by index: a
// destruction asks them of every node it frees.

// True when `e` has a child: a non-empty List, Vector, Set or Map, or a Tagged value.
bool has_children(const Edn& e) noexcept {
  switch (e.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      return !e.items().empty();
    case Kind::Map:
      return !e.as_map().empty();
    case Kind::Tagged:
      return true;
    default:
      return false;
  }
}

// Calls `f` on the children of `e` in order until it returns true; tells whether it did.
template <class E, class F>
bool any_child(E& e, F&& f) {
  switch (e.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      for (auto& x : e.items()) {
        if (f(x)) return true;
      }
      return false;
    case Kind::Map:
      for (auto& entry : e.as_map()) {
        if (f(entry.first) || f(entry.second)) return true;
      }
      return false;
    case Kind::Tagged:
      return f(e.as_tagged().value);
    default:
      return false;
  }
}

// True when some child of `e` has children of its own.
bool has_grandchildren(const Edn& e) noexcept {
  return any_child(e, [](const Edn& x) { return has_children(x); });
}

// has_grandchildren, answering for a scalar, the most common child, without a walk.
bool is_deep(const Edn& e) noexcept { return e.kind() >= Kind::List && has_grandchildren(e); }

// True when some child of `e` has grandchildren. Destroying or copying a node for which this is
// false through the member functions of its parts goes at most three levels down.
bool has_great_grandchildren(const Edn& e) noexcept { return any_child(e, is_deep); }

// The subtrees a destruction has taken out and not yet freed, as a stack: the first 16 live in
// the object, so that freeing a typical nested result allocates nothing; more go to the heap.
using PendingTrees = core::SmallVector<Edn, 16>;

// Moves `tree` onto `pending`, leaving Nil in its place. Returns false, with `tree` untouched,
// when memory ran out.
bool push_pending(PendingTrees& pending, Edn& tree) noexcept {
  try {
    pending.push_back(std::move(tree));  // strong guarantee: `tree` is untouched on failure
  } catch (...) {
    return false;
  }
  return true;
}

// Moves every child of `node` that has grandchildren onto `pending`, leaving Nil in its place.
// Returns false when memory ran out; the children not yet moved stay where they are.
bool move_out_deep_children(Edn& node, PendingTrees& pending) noexcept {
  const bool ran_out = any_child(node, [&pending](Edn& child) {
    return is_deep(child) && !push_pending(pending, child);
  });
  return !ran_out;
}

// Empties the children of `node` (clear for lists and maps, Nil for a tagged value).
void clear_children(Edn& node) noexcept {
  switch (node.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      node.items().clear();
      break;
    case Kind::Map:
      node.as_map().clear();
      break;
    case Kind::Tagged:
      node.as_tagged().value = Edn();
      break;
    default:
      break;
  }
}

// Leaves `root` without great-grandchildren, destroying what it takes out, without recursion.
// Only subtrees more than two levels deep pass through the pending stack, so a wide and shallow
// tree (rows of scalars) never reaches it, and a typical nested one stays within its room.
void dismantle(Edn& root) noexcept {
  using edn_detail::dismantle_without_memory;
  PendingTrees pending;
  if (!move_out_deep_children(root, pending)) dismantle_without_memory(root);
  while (!pending.empty()) {
    Edn node = pending.pop_back();
    if (!move_out_deep_children(node, pending)) dismantle_without_memory(node);
    // No child of `node` has grandchildren now: freeing them goes at most three levels down,
    // and leaves `node` nothing to walk again when it is destroyed.
    clear_children(node);
  }
}

// A child of a node being copied: copied whole when that goes at most two levels down, else a
// Nil placeholder for copy_placeholders to fill.
Edn copy_child(const Edn& child) { return has_grandchildren(child) ? Edn() : Edn(child); }

// A copy of `src` whose children are copied by copy_child.
Edn copy_node(const Edn& src) {
  switch (src.kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::Set: {
      const Edn::Items& from = src.items();
      Edn::Items items;
      items.reserve(from.size());
      for (const Edn& child : from) items.push_back(copy_child(child));
      if (src.is_list()) return Edn::list(std::move(items));
      if (src.is_vector()) return Edn::vector(std::move(items));
      return Edn::set(std::move(items));
    }
    case Kind::Map: {
      const Edn::Entries& from = src.as_map();
      Edn::Entries entries;
      entries.reserve(from.size());
      for (const auto& [k, v] : from) entries.emplace_back(copy_child(k), copy_child(v));
      return Edn::map(std::move(entries));
    }
    case Kind::Tagged:
      return Edn::tagged(src.as_tagged().tag, copy_child(src.as_tagged().value));
    default:
      return Edn(src);  // a scalar: copying it does not recurse
  }
}

struct CopyTask {
  const Edn* src;
  Edn* dst;
};

// Fills the placeholders copy_node left in `dst` from the matching children of `src`.
void copy_placeholders(Edn& dst, const Edn& src) {
  WorkStack<CopyTask> stack;
  stack.push_back({&src, &dst});
  while (!stack.empty()) {
    CopyTask task = stack.pop_back();
    // The children of task.dst are in place and are never moved again, so pointers to them
    // stay valid while the stack holds them.
    for (std::size_t i = 0, n = child_count(*task.src); i < n; ++i) {
      const Edn* s = child_at(*task.src, i);
      if (!has_grandchildren(*s)) continue;
      Edn* d = child_at(*task.dst, i);
      *d = copy_node(*s);
      stack.push_back({s, d});
    }
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

template <class T>
int three_way(const T& a, const T& b) {
  return (a > b) - (a < b);
}

std::uint64_t total_order_key(double d) { return TotalF64{d}.order_key(); }

// Compares two nodes without looking at their children. With kEq it only tells equal (0) from
// unequal (non-zero) and checks the child counts of collections up front; otherwise it returns
// -1, 0 or 1 and two collections of the same variant compare 0 here.
template <bool kEq>
int compare_node(const Edn& a, const Edn& b) {
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case Kind::Nil:
      return 0;
    case Kind::Bool:
      return three_way(a.as_bool(), b.as_bool());
    case Kind::Long:
      return three_way(a.as_long(), b.as_long());
    case Kind::Double:
      return three_way(total_order_key(a.as_double()), total_order_key(b.as_double()));
    case Kind::Str:
      if constexpr (kEq) return a.as_str() != b.as_str();
      return sign(a.as_str().compare(b.as_str()));
    case Kind::Symbol:
      if constexpr (kEq) return a.as_symbol() != b.as_symbol();
      return sign(a.as_symbol().compare(b.as_symbol()));
    case Kind::Keyword: {
      if constexpr (kEq) return a.as_keyword() != b.as_keyword();
      auto order = a.as_keyword() <=> b.as_keyword();
      return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    case Kind::Tagged:
      return sign(a.as_tagged().tag.compare(b.as_tagged().tag));
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
    case Kind::Map:
      if constexpr (kEq) return child_count(a) != child_count(b);
      return 0;
  }
  return 0;
}

struct CompareFrame {
  const Edn* a;
  const Edn* b;
  std::size_t next;  // index of the next child pair to compare
};

// Lexicographic comparison of two trees in pre-order; see compare_node for kEq.
template <bool kEq>
int compare_tree(const Edn& a, const Edn& b) {
  int r = compare_node<kEq>(a, b);
  if (r != 0 || (!has_children(a) && !has_children(b))) return r;
  WorkStack<CompareFrame> stack;
  stack.push_back({&a, &b, 0});
  while (!stack.empty()) {
    CompareFrame& top = stack.back();
    std::size_t i = top.next++;
    const Edn* x = child_at(*top.a, i);
    const Edn* y = child_at(*top.b, i);
    if (x == nullptr || y == nullptr) {
      // One node ran out of children: the one with fewer is less (kEq checked counts already).
      if constexpr (!kEq) {
        r = three_way(child_count(*top.a), child_count(*top.b));
        if (r != 0) return r;
      }
      stack.pop_back();
      continue;
    }
    r = compare_node<kEq>(*x, *y);
    if (r != 0) return r;
    if (has_children(*x) || has_children(*y)) stack.push_back({x, y, 0});
  }
  return 0;
}

void append_long(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Prints a scalar whole, or the opening of a collection. Returns true for a collection, whose
// children and closing the caller prints.
bool print_open(std::string& out, const Edn& e) {
  switch (e.kind()) {
    case Kind::Nil:
      out += "nil";
      return false;
    case Kind::Bool:
      out += e.as_bool() ? "true" : "false";
      return false;
    case Kind::Long:
      append_long(out, e.as_long());
      return false;
    case Kind::Double:
      append_double(out, e.as_double());
      return false;
    case Kind::Str:
      append_quoted(out, e.as_str());
      return false;
    case Kind::Keyword:
      append_printed(out, e.as_keyword());
      return false;
    case Kind::Symbol:
      out += e.as_symbol();
      return false;
    case Kind::List:
      out += '(';
      return true;
    case Kind::Vector:
      out += '[';
      return true;
    case Kind::Map:
      out += '{';
      return true;
    case Kind::Set:
      out += "#{";
      return true;
    case Kind::Tagged:
      out += '#';
      out += e.as_tagged().tag;
      out += ' ';
      return true;
  }
  return false;
}

void print_close(std::string& out, const Edn& e) {
  switch (e.kind()) {
    case Kind::List:
      out += ')';
      break;
    case Kind::Vector:
      out += ']';
      break;
    case Kind::Map:
    case Kind::Set:
      out += '}';
      break;
    default:
      break;
  }
}

// The separator written before child `i` of `e`.
void print_separator(std::string& out, const Edn& e, std::size_t i) {
  if (i == 0) return;
  if (e.is_map()) {
    out += (i % 2 == 0) ? ", " : " ";
  } else {
    out += ' ';
  }
}

struct WalkFrame {
  const Edn* node;
  std::size_t next;  // index of the next child to visit
};

}  // namespace

Edn::Edn(const Edn& other) : l_(0), kind_(Kind::Nil) {
  if (copy_plain_payload(other)) return;
  switch (other.kind_) {
    case Kind::Str:
    case Kind::Symbol:
      std::construct_at(&text_, other.text_);
      break;
    case Kind::Keyword:
      keyword_ = new Keyword(*other.keyword_);
      break;
    default: {
      // A collection: copy the top node, then fill its placeholders level by level. On failure
      // the part already built is freed before the exception leaves the constructor.
      Edn top = copy_node(other);
      take_payload(top);
      try {
        copy_placeholders(*this, other);
      } catch (...) {
        destroy();
        throw;
      }
      return;
    }
  }
  kind_ = other.kind_;
}

Edn& Edn::operator=(const Edn& other) {
  if (this != &other) {
    Edn copy(other);  // copy first: `other` may live inside this tree
    *this = std::move(copy);
  }
  return *this;
}

void Edn::take_owned_payload(Edn& other) noexcept {
  switch (other.kind_) {
    case Kind::Str:
    case Kind::Symbol:
      std::construct_at(&text_, std::move(other.text_));
      std::destroy_at(&other.text_);
      break;
    case Kind::Keyword:
      keyword_ = other.keyword_;
      break;
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      std::construct_at(&items_, std::move(other.items_));
      std::destroy_at(&other.items_);
      break;
    case Kind::Map:
      std::construct_at(&entries_, std::move(other.entries_));
      std::destroy_at(&other.entries_);
      break;
    case Kind::Tagged:
      tagged_ = other.tagged_;
      break;
    default:  // Nil, Bool, Long, Double: copy_plain_payload's
      return;
  }
  kind_ = other.kind_;
}

void Edn::destroy() noexcept {
  if (kind_ >= Kind::List && has_great_grandchildren(*this)) dismantle(*this);
  switch (kind_) {
    case Kind::Str:
    case Kind::Symbol:
      std::destroy_at(&text_);
      break;
    case Kind::Keyword:
      delete keyword_;
      break;
    case Kind::List:
    case Kind::Vector:
    case Kind::Set:
      std::destroy_at(&items_);
      break;
    case Kind::Map:
      std::destroy_at(&entries_);
      break;
    case Kind::Tagged:
      delete tagged_;
      break;
    default:
      break;
  }
  kind_ = Kind::Nil;
  l_ = 0;
}

std::strong_ordering Edn::cmp(const Edn& other) const {
  int r = compare_tree<false>(*this, other);
  return r < 0 ? std::strong_ordering::less
               : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(const Edn& a, const Edn& b) { return compare_tree<true>(a, b) == 0; }

Edn Edn::sorted_map(Entries entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return compare_tree<false>(x.first, y.first) < 0;
  });
  // Within a run of equal keys the stable sort kept the given order; keep the run's last entry.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return Edn::map(std::move(entries));
}

Edn Edn::sorted_set(Items items) {
  std::sort(items.begin(), items.end(),
            [](const Edn& x, const Edn& y) { return compare_tree<false>(x, y) < 0; });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::set(std::move(items));
}

void append_printed(std::string& out, const Edn& e) {
  if (!print_open(out, e)) return;
  WorkStack<WalkFrame> stack;
  stack.push_back({&e, 0});
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    const Edn& node = *top.node;
    std::size_t i = top.next++;
    const Edn* child = child_at(node, i);
    if (child == nullptr) {
      print_close(out, node);
      stack.pop_back();
      continue;
    }
    print_separator(out, node, i);
    if (print_open(out, *child)) stack.push_back({child, 0});
  }
}

std::string to_string(const Edn& e) {
  std::string out;
  append_printed(out, e);
  return out;
}

// Repeatedly walks down to a node whose children have no grandchildren, below a child of `root`
// that has some, and empties it.
void edn_detail::dismantle_without_memory(Edn& root) noexcept {
  while (has_great_grandchildren(root)) {
    Edn* cur = &root;
    for (;;) {
      Edn* next = nullptr;
      for (std::size_t i = 0, n = child_count(*cur); i < n && next == nullptr; ++i) {
        Edn* child = child_at(*cur, i);
        if (has_grandchildren(*child)) next = child;
      }
      if (next == nullptr) break;
      cur = next;
    }
    // cur is below root, and each child of cur is at most two levels deep, so emptying cur
    // goes at most three levels down.
    clear_children(*cur);
  }
}

std::size_t edn_depth(const Edn& e) {
  if (e.kind() < Kind::List) return 0;
  WorkStack<WalkFrame> stack;
  stack.push_back({&e, 0});
  std::size_t deepest = 1;
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    const Edn* child = child_at(*top.node, top.next++);
    if (child == nullptr) {
      stack.pop_back();
    } else if (child->kind() >= Kind::List) {
      stack.push_back({child, 0});
      deepest = std::max(deepest, stack.size());
    }
  }
  return deepest;
}

}  // namespace velsar::core
