// Short builders for Edn trees in tests, shared by the test suites.
//
// Collections take their items either as one braced list, vec({a, b}), which copies them, or as
// separate arguments, vec(a, b), which moves them in: the form for deep trees built level by
// level, where a copy per level would cost the whole tree each time.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/edn.hpp"
#include "core/keyword.hpp"

namespace velsar::test {

using core::Edn;

inline Edn nil() { return Edn::nil(); }
inline Edn sym(std::string_view s) { return Edn::symbol(s); }
// The keyword of `s`, split like core::Keyword::parse.
inline Edn kw(std::string_view s) { return Edn::keyword(s); }
// The keyword with exactly this namespace and name (no splitting).
inline Edn kw(std::optional<std::string> ns, std::string_view name) {
  return Edn::keyword(core::Keyword(std::move(ns), std::string(name)));
}
inline Edn lng(std::int64_t n) { return Edn::long_(n); }
inline Edn dbl(double d) { return Edn::double_(d); }
inline Edn str(std::string_view s) { return Edn::str(s); }
inline Edn tagged(std::string_view tag, Edn v) { return Edn::tagged(std::string(tag), std::move(v)); }

inline Edn vec(std::initializer_list<Edn> items = {}) { return Edn::vector(Edn::Items(items)); }
inline Edn lst(std::initializer_list<Edn> items = {}) { return Edn::list(Edn::Items(items)); }
inline Edn set(std::initializer_list<Edn> items = {}) { return Edn::set(Edn::Items(items)); }
inline Edn edn_map(std::initializer_list<std::pair<Edn, Edn>> entries) {
  return Edn::map(Edn::Entries(entries.begin(), entries.end()));
}
// A list headed by the symbol `head`: a function, predicate or rule call as written in a query.
inline Edn form(std::string_view head, std::initializer_list<Edn> args = {}) {
  Edn::Items items{sym(head)};
  items.insert(items.end(), args.begin(), args.end());
  return Edn::list(std::move(items));
}

// The items moved into a collection's item list, in order.
template <std::same_as<Edn>... T>
Edn::Items items(T... xs) {
  Edn::Items out;
  out.reserve(sizeof...(xs));
  (out.push_back(std::move(xs)), ...);
  return out;
}
template <std::same_as<Edn>... T>
  requires(sizeof...(T) > 0)
Edn vec(T... xs) { return Edn::vector(items(std::move(xs)...)); }
template <std::same_as<Edn>... T>
  requires(sizeof...(T) > 0)
Edn lst(T... xs) { return Edn::list(items(std::move(xs)...)); }
template <std::same_as<Edn>... T>
  requires(sizeof...(T) > 0)
Edn set(T... xs) { return Edn::set(items(std::move(xs)...)); }

}  // namespace velsar::test

namespace velsar::core {
// Lets GoogleTest print Edn values in failure messages.
inline void PrintTo(const Edn& e, std::ostream* os) { *os << to_string(e); }
}  // namespace velsar::core
