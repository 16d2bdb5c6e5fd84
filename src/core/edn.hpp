// EDN values.
//
// An Edn is the general data value of the system: queries, their inputs and results, pull
// patterns and results, transaction data and everything that crosses the Python boundary or the
// wire codec. It is a tree whose nodes are one of twelve variants - Nil, Bool, Long, Double, Str,
// Keyword, Symbol, List, Vector, Map, Set, Tagged - and that order of variants is also the first
// key of the total order. Each Edn owns its whole tree: copies are deep and share nothing.
//
// Destroying, copying, comparing, testing for equality, measuring depth and printing all walk
// the tree with an explicit stack, so they handle any depth. Code that builds trees from outside
// data or walks them recursively must refuse trees deeper than kMaxEdnDepth.
//
// Thread safety: an Edn is a plain value without internal locking. Any number of threads may
// read one tree at once; changing it needs exclusive access.
#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyword.hpp"

namespace velsar::core {

// The deepest nesting that components accepting trees from outside (the wire decoder, the Python
// conversion) or walking them recursively (the query parser and evaluator) must allow; deeper
// trees are refused by them. Depth is measured as edn_depth does.
inline constexpr std::size_t kMaxEdnDepth = 256;

class Edn {
 public:
  // The variants in order: their numbers are the variant ranks of the total order.
  enum class Kind : std::uint8_t {
    Nil = 0,
    Bool = 1,
    Long = 2,
    Double = 3,
    Str = 4,
    Keyword = 5,
    Symbol = 6,
    List = 7,
    Vector = 8,
    Map = 9,
    Set = 10,
    Tagged = 11,
  };

  struct Tagged;  // a tag text (without the leading #) and one value
  using Items = std::vector<Edn>;
  using Entry = std::pair<Edn, Edn>;  // key, value
  using Entries = std::vector<Entry>;

  // Nil.
  Edn() noexcept : l_(0), kind_(Kind::Nil) {}

  // Construction by variant. Collections take their elements as given: nothing is sorted or
  // deduplicated (see sorted_map and sorted_set for that). Fill Items with push_back or
  // emplace_back of moved values: a braced initializer list deep-copies its elements.
  static Edn nil() noexcept { return Edn(); }
  static Edn bool_(bool v) noexcept;
  static Edn long_(std::int64_t v) noexcept;
  static Edn double_(double v) noexcept;  // every bit pattern is kept, NaN payloads included
  static Edn str(std::string text) noexcept;
  static Edn str(std::string_view text) { return str(std::string(text)); }
  static Edn str(const char* text) { return str(std::string(text)); }
  static Edn keyword(Keyword k);
  // The keyword Keyword::parse(text) gives; a leading colon is not removed.
  static Edn keyword(std::string_view text) { return keyword(Keyword::parse(text)); }
  static Edn keyword(const char* text) { return keyword(std::string_view(text)); }
  static Edn symbol(std::string name) noexcept;
  static Edn symbol(std::string_view name) { return symbol(std::string(name)); }
  static Edn symbol(const char* name) { return symbol(std::string(name)); }
  static Edn list(Items items) noexcept;
  static Edn vector(Items items) noexcept;
  static Edn map(Entries entries) noexcept;
  static Edn set(Items items) noexcept;
  static Edn tagged(std::string tag, Edn value);

  // A Map of `entries` sorted by key. Of several entries with equal keys only the last one given
  // is kept, as a later assignment replaces an earlier one.
  static Edn sorted_map(Entries entries);
  // A Set of `items` sorted in ascending order, each distinct value once.
  static Edn sorted_set(Items items);

  // Deep copy: the copy shares nothing with `other`.
  Edn(const Edn& other);
  Edn& operator=(const Edn& other);
  // After a move the source is Nil. REQUIRES for assignment: `other` does not contain *this.
  Edn(Edn&& other) noexcept : l_(0), kind_(Kind::Nil) { take_payload(other); }
  Edn& operator=(Edn&& other) noexcept;
  ~Edn() {
    if (kind_ >= Kind::Str) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool is_nil() const noexcept { return kind_ == Kind::Nil; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_long() const noexcept { return kind_ == Kind::Long; }
  bool is_double() const noexcept { return kind_ == Kind::Double; }
  bool is_str() const noexcept { return kind_ == Kind::Str; }
  bool is_keyword() const noexcept { return kind_ == Kind::Keyword; }
  bool is_symbol() const noexcept { return kind_ == Kind::Symbol; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_vector() const noexcept { return kind_ == Kind::Vector; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_set() const noexcept { return kind_ == Kind::Set; }
  bool is_tagged() const noexcept { return kind_ == Kind::Tagged; }
  // List, Vector or Set: the variants whose payload is Items.
  bool has_items() const noexcept {
    return kind_ == Kind::List || kind_ == Kind::Vector || kind_ == Kind::Set;
  }

  // Payload accessors. Each REQUIRES the matching variant. Returned references stay valid until
  // this Edn is assigned, moved from or destroyed.
  bool as_bool() const noexcept { return assert(is_bool()), b_; }
  std::int64_t as_long() const noexcept { return assert(is_long()), l_; }
  double as_double() const noexcept { return assert(is_double()), d_; }
  const std::string& as_str() const noexcept { return assert(is_str()), text_; }
  std::string& as_str() noexcept { return assert(is_str()), text_; }
  const Keyword& as_keyword() const noexcept { return assert(is_keyword()), *keyword_; }
  Keyword& as_keyword() noexcept { return assert(is_keyword()), *keyword_; }
  const std::string& as_symbol() const noexcept { return assert(is_symbol()), text_; }
  std::string& as_symbol() noexcept { return assert(is_symbol()), text_; }
  const Items& as_list() const noexcept { return assert(is_list()), items_; }
  Items& as_list() noexcept { return assert(is_list()), items_; }
  const Items& as_vector() const noexcept { return assert(is_vector()), items_; }
  Items& as_vector() noexcept { return assert(is_vector()), items_; }
  const Items& as_set() const noexcept { return assert(is_set()), items_; }
  Items& as_set() noexcept { return assert(is_set()), items_; }
  // The elements of a List, Vector or Set. REQUIRES has_items().
  const Items& items() const noexcept { return assert(has_items()), items_; }
  Items& items() noexcept { return assert(has_items()), items_; }
  const Entries& as_map() const noexcept { return assert(is_map()), entries_; }
  Entries& as_map() noexcept { return assert(is_map()), entries_; }
  const Tagged& as_tagged() const noexcept { return assert(is_tagged()), *tagged_; }
  Tagged& as_tagged() noexcept { return assert(is_tagged()), *tagged_; }

  // The total order: variant rank first, then the payloads (doubles by IEEE 754 totalOrder,
  // texts bytewise, keywords as Keyword orders them, collections element by element as stored,
  // map entries key first, tagged values tag first). Like equality and printing, it allocates
  // only for trees more than a few dozen levels deep, and throws only std::bad_alloc.
  std::strong_ordering cmp(const Edn& other) const;
  friend std::strong_ordering operator<=>(const Edn& a, const Edn& b) { return a.cmp(b); }
  // Structural equality; agrees with cmp. Doubles are equal when their bits are.
  friend bool operator==(const Edn& a, const Edn& b);

 private:
  // REQUIRES: *this is Nil. Takes `other`'s variant and payload; `other` becomes Nil.
  void take_payload(Edn& other) noexcept;
  // take_payload for a Str and the kinds after it: moves the payload and the kind over, and
  // leaves `other`'s payload ended (its kind is for the caller to reset). Out of line, so that
  // there is one compiled form, in which the moved-from collections are seen to need no
  // destructor call (the copies of an inline function differ between translation units, and
  // the linker keeps any one of them).
  void take_owned_payload(Edn& other) noexcept;
  // A List, Vector or Set (`kind`) of `items`. Taken by reference so that list, vector and set
  // move their argument once, with no moved-from temporary left to destroy.
  static Edn of_items(Kind kind, Items&& items) noexcept;
  // Copies the payload of a Nil, Bool, Long or Double, which is held by value, and its kind;
  // false, changing nothing, for any other kind.
  bool copy_plain_payload(const Edn& other) noexcept;
  // REQUIRES: kind_ >= Str. Frees the payload without recursion; *this becomes Nil.
  void destroy() noexcept;

  union {
    bool b_;
    std::int64_t l_;
    double d_;
    std::string text_;  // Str, Symbol
    Keyword* keyword_;  // owned
    Items items_;       // List, Vector, Set
    Entries entries_;   // Map
    Tagged* tagged_;    // owned
  };
  Kind kind_;
};

struct Edn::Tagged {
  std::string tag;
  Edn value;
};

// Appends the printed EDN text of `e`: nil, true/false, decimal longs, doubles as format_double,
// strings quoted, keywords as printed, symbols unchanged, (a b), [a b], {k v, k v}, #{a b} and
// #tag value.
void append_printed(std::string& out, const Edn& e);
std::string to_string(const Edn& e);

// The nesting depth of `e`: the largest number of collections (List, Vector, Map, Set, Tagged)
// on a path from the root down, so 0 for a scalar, 1 for [] or [1], 2 for [[1]].
std::size_t edn_depth(const Edn& e);

namespace edn_detail {
// Frees parts of `root` until no child of `root` has grandchildren (edn_depth(root) <= 3),
// without allocating memory or recursing; quadratic in the depth. It is what destruction falls
// back on when its explicit stack cannot grow. Exposed for tests.
void dismantle_without_memory(Edn& root) noexcept;
}  // namespace edn_detail

// --- inline definitions ---

inline Edn Edn::bool_(bool v) noexcept {
  Edn e;
  e.b_ = v;
  e.kind_ = Kind::Bool;
  return e;
}

inline Edn Edn::long_(std::int64_t v) noexcept {
  Edn e;
  e.l_ = v;
  e.kind_ = Kind::Long;
  return e;
}

inline Edn Edn::double_(double v) noexcept {
  Edn e;
  e.d_ = v;
  e.kind_ = Kind::Double;
  return e;
}

inline Edn Edn::str(std::string text) noexcept {
  Edn e;
  std::construct_at(&e.text_, std::move(text));
  e.kind_ = Kind::Str;
  return e;
}

inline Edn Edn::symbol(std::string name) noexcept {
  Edn e;
  std::construct_at(&e.text_, std::move(name));
  e.kind_ = Kind::Symbol;
  return e;
}

inline Edn Edn::keyword(Keyword k) {
  auto* boxed = new Keyword(std::move(k));
  Edn e;
  e.keyword_ = boxed;
  e.kind_ = Kind::Keyword;
  return e;
}

inline Edn Edn::of_items(Kind kind, Items&& items) noexcept {
  Edn e;
  std::construct_at(&e.items_, std::move(items));
  e.kind_ = kind;
  return e;
}

inline Edn Edn::list(Items items) noexcept { return of_items(Kind::List, std::move(items)); }

inline Edn Edn::vector(Items items) noexcept { return of_items(Kind::Vector, std::move(items)); }

inline Edn Edn::set(Items items) noexcept { return of_items(Kind::Set, std::move(items)); }

inline Edn Edn::map(Entries entries) noexcept {
  Edn e;
  std::construct_at(&e.entries_, std::move(entries));
  e.kind_ = Kind::Map;
  return e;
}

inline Edn Edn::tagged(std::string tag, Edn value) {
  auto* boxed = new Tagged{std::move(tag), std::move(value)};
  Edn e;
  e.tagged_ = boxed;
  e.kind_ = Kind::Tagged;
  return e;
}

inline bool Edn::copy_plain_payload(const Edn& other) noexcept {
  switch (other.kind_) {
    case Kind::Nil:
      break;
    case Kind::Bool:
      b_ = other.b_;
      break;
    case Kind::Long:
      l_ = other.l_;
      break;
    case Kind::Double:
      d_ = other.d_;
      break;
    default:
      return false;
  }
  kind_ = other.kind_;
  return true;
}

inline void Edn::take_payload(Edn& other) noexcept {
  // Plain payloads in line, so that they (most of the items of a result) are dispatched once.
  if (!copy_plain_payload(other)) take_owned_payload(other);
  other.kind_ = Kind::Nil;
  other.l_ = 0;
}

inline Edn& Edn::operator=(Edn&& other) noexcept {
  if (this != &other) {
    // Detach `other` first: it may live inside the tree this assignment frees.
    Edn taken(std::move(other));
    if (kind_ >= Kind::Str) destroy();
    take_payload(taken);
  }
  return *this;
}

}  // namespace velsar::core
