// Short builders for Edn trees in tests.
#pragma once

#include <initializer_list>
#include <string_view>
#include <ostream>
#include <utility>

#include "core/edn.hpp"

namespace velsar::query::testing {

using core::Edn;

inline Edn sym(std::string_view s) { return Edn::symbol(s); }
inline Edn kw(std::string_view s) { return Edn::keyword(s); }
inline Edn lng(std::int64_t n) { return Edn::long_(n); }
inline Edn dbl(double d) { return Edn::double_(d); }
inline Edn str(std::string_view s) { return Edn::str(s); }
inline Edn vec(std::initializer_list<Edn> items = {}) { return Edn::vector(Edn::Items(items)); }
inline Edn lst(std::initializer_list<Edn> items = {}) { return Edn::list(Edn::Items(items)); }
inline Edn tagged(std::string_view tag, Edn v) { return Edn::tagged(std::string(tag), std::move(v)); }
inline Edn edn_map(std::initializer_list<std::pair<Edn, Edn>> entries) {
  return Edn::map(Edn::Entries(entries.begin(), entries.end()));
}

}  // namespace velsar::query::testing

namespace velsar::core {
// Lets GoogleTest print Edn values in failure messages.
inline void PrintTo(const Edn& e, std::ostream* os) { *os << to_string(e); }
}  // namespace velsar::core
