/*
 * Splits text into keywords, prints them and numbers them through an interner. The interner holds
 * each keyword twice: a map finds the id, and a vector indexed by id finds the keyword. Its intern
 * method adds a new keyword to both, so the vector's size is the next id.
 */
#include "core/keyword.hpp"

#include "core/format.hpp"

namespace velsar::core {

Keyword Keyword::parse(std::string_view text) {
  auto slash = text.find('/');
  // "a/b/c" gives namespace "a" and name "b/c", while "/b" and "a/" stay whole as names.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < text.size()) {
    return Keyword(std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)));
  }
  return Keyword(std::nullopt, std::string(text));
}

void append_printed(std::string& out, const Keyword& k) {
  out += ':';
  if (k.ns) {
    out += *k.ns;
    out += '/';
  }
  out += k.name;
}

std::string to_string(const Keyword& k) {
  std::string out;
  append_printed(out, k);
  return out;
}

std::string debug(const Keyword& k) {
  std::string out = "Keyword { namespace: ";
  if (k.ns) {
    out += "Some(";
    append_quoted(out, *k.ns);
    out += ')';
  } else {
    out += "None";
  }
  out += ", name: ";
  append_quoted(out, k.name);
  out += " }";
  return out;
}

std::uint64_t KeywordInterner::intern(Keyword k) {
  auto it = by_keyword_.find(k);
  if (it != by_keyword_.end()) return it->second;
  // Must be read before the push_back, which raises next() by one; the first keyword gets 0.
  std::uint64_t id = next();
  // This copy has to come first, since the next line moves k away.
  by_id_.push_back(k);
  by_keyword_.emplace(std::move(k), id);
  return id;
}

std::optional<std::uint64_t> KeywordInterner::get(const Keyword& k) const {
  auto it = by_keyword_.find(k);
  if (it == by_keyword_.end()) return std::nullopt;
  return it->second;
}

const Keyword* KeywordInterner::resolve(std::uint64_t id) const {
  // Ids run from 0 without gaps, so the bound alone decides whether one exists.
  return id < by_id_.size() ? &by_id_[id] : nullptr;
}

std::string debug(const KeywordInterner& interner) {
  std::string out = "KeywordInterner { by_keyword: {";
  bool first = true;
  for (const auto& [k, id] : interner.by_keyword_) {
    if (!first) out += ", ";
    first = false;
    out += debug(k);
    out += ": ";
    out += std::to_string(id);
  }
  out += "}, by_id: {";
  for (std::size_t id = 0; id < interner.by_id_.size(); ++id) {
    if (id) out += ", ";
    out += std::to_string(id);
    out += ": ";
    out += debug(interner.by_id_[id]);
  }
  out += "}, next: ";
  out += std::to_string(interner.next());
  out += " }";
  return out;
}

}  // namespace velsar::core
