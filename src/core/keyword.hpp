// Keywords and the keyword interner.
//
// A Keyword is an EDN keyword: an optional namespace and a name. A KeywordInterner maps keywords
// to dense 64-bit ids in first-interning order and back. Both are plain values with no internal
// locking: share a KeywordInterner between threads only as a const object (a database value holds
// one through a shared pointer and never changes it).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace velsar::core {

struct Keyword {
  std::optional<std::string> ns;  // absent for a plain keyword
  std::string name;

  Keyword() = default;
  Keyword(std::optional<std::string> ns_, std::string name_)
      : ns(std::move(ns_)), name(std::move(name_)) {}

  // Splits at the first slash when the texts before and after it are both non-empty; otherwise
  // the whole text is the name. A leading colon is kept as part of the text.
  static Keyword parse(std::string_view text);

  // Absent namespace first, then namespaces bytewise (shorter first), then names bytewise.
  friend std::strong_ordering operator<=>(const Keyword&, const Keyword&) = default;
  friend bool operator==(const Keyword&, const Keyword&) = default;
};

// ":" then "ns/" when there is a namespace, then the name; nothing escaped.
std::string to_string(const Keyword& k);
void append_printed(std::string& out, const Keyword& k);
// Keyword { namespace: Some("a"), name: "b" }
std::string debug(const Keyword& k);

// The order of Keyword's operator<=> (no namespace first, then namespaces, then names, each
// bytewise) as a negative, zero or positive number; null stands for no namespace.
inline int keyword_cmp(const std::string* ns_a, std::string_view name_a, const std::string* ns_b,
                       std::string_view name_b) noexcept {
  if (ns_a == nullptr || ns_b == nullptr) {
    if (ns_a != ns_b) return ns_a == nullptr ? -1 : 1;
  } else if (const int c = bytes_cmp(*ns_a, *ns_b); c != 0) {
    return c;
  }
  return bytes_cmp(name_a, name_b);
}
inline int keyword_cmp(const Keyword& a, const Keyword& b) noexcept {
  return keyword_cmp(a.ns ? &*a.ns : nullptr, a.name, b.ns ? &*b.ns : nullptr, b.name);
}

class KeywordInterner {
 public:
  KeywordInterner() = default;

  // Returns the id of `k`, giving it the next id when it is new.
  std::uint64_t intern(Keyword k);
  // The id of an interned keyword; never assigns one.
  std::optional<std::uint64_t> get(const Keyword& k) const;
  // The keyword stored under `id`, or nullptr. The pointer stays valid until the interner is
  // changed or destroyed.
  const Keyword* resolve(std::uint64_t id) const;

  // The id the next new keyword receives; also the number of keywords interned.
  std::uint64_t next() const { return static_cast<std::uint64_t>(by_id_.size()); }
  std::size_t size() const { return by_id_.size(); }

  friend std::string debug(const KeywordInterner& interner);

 private:
  std::map<Keyword, std::uint64_t, std::less<>> by_keyword_;
  std::vector<Keyword> by_id_;  // ids are dense: by_id_[id] is the keyword with that id
};

}  // namespace velsar::core
