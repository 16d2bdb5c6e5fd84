/*
 * Turns the variable names found in queries, rules and raw rule-set data into a dense numbering,
 * and prints rows with those names. The builder just appends names, repeats included; sorting and
 * deduplicating happen once, in the table's constructor. An id is a position in the sorted list,
 * so collection has to be complete before the table is built: one more name could shift the ids of
 * the names after it. Lookups are binary searches over that list and change nothing.
 */
#include "query/eval/var_table.hpp"

#include <algorithm>

namespace velsar::query {

VarTable::VarTable(std::vector<std::string> names) : names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  // std::unique drops only adjacent repeats, so the sort has to come first. Given ?b, ?a, ?b the
  // list ends as ?a, ?b, with ids 0 and 1.
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

std::optional<VarId> VarTable::find(std::string_view name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // lower_bound gives the first name not less than `name`, so an absent name lands on its
  // successor or on the end; both cases are told apart from a hit here.
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<VarId>(it - names_.begin());
}

// The result may be shorter than `names`, so positions in the two need not correspond; a repeated
// name gives a repeated id.
std::vector<VarId> VarTable::ids(std::span<const std::string> names) const {
  std::vector<VarId> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (auto id = find(n)) out.push_back(*id);
  }
  return out;
}

void VarTableBuilder::add_terms(const std::vector<Term>& terms) {
  for (const Term& t : terms) {
    if (const std::string* v = t.var()) add(*v);
  }
}

// Whether a clause binds a variable or just reads it makes no difference here: its name is
// collected either way.
void VarTableBuilder::add_clauses(const ClauseList& clauses) {
  // Recursion follows clause nesting, which the parser bounds.
  for (const Clause& c : clauses) {
    switch (c.kind()) {
      case Clause::Kind::Pattern: {
        const auto& p = std::get<Clause::Pattern>(c.v);
        for (const Term* t : {&p.e, &p.a, &p.v, &p.tx, &p.added}) {
          if (const std::string* v = t->var()) add(*v);
        }
        break;
      }
      case Clause::Kind::Pred:
        add_terms(std::get<Clause::Pred>(c.v).args);
        break;
      case Clause::Kind::Fn: {
        const auto& f = std::get<Clause::Fn>(c.v);
        add_terms(f.args);
        std::visit(
            [this](const auto& b) {
              using B = std::decay_t<decltype(b)>;
              if constexpr (std::is_same_v<B, Binding::Scalar>) {
                add(b.var);
              } else if constexpr (std::is_same_v<B, Binding::Coll>) {
                if (const std::string* v = b.target.var()) add(*v);
              } else {
                // Every remaining binding form comes here, so a new form without a `targets` list
                // of terms fails to compile.
                for (const auto& t : b.targets) {
                  if (const std::string* v = t.var()) add(*v);
                }
              }
            },
            f.binding.v);
        break;
      }
      case Clause::Kind::Not: {
        const auto& n = std::get<Clause::Not>(c.v);
        // Join names are added on top of those in the body, since nothing here ensures that the
        // body mentions them.
        if (n.join) {
          for (const auto& v : *n.join) add(v);
        }
        add_clauses(n.body);
        break;
      }
      case Clause::Kind::Or: {
        const auto& o = std::get<Clause::Or>(c.v);
        if (o.join) {
          for (const auto& v : *o.join) add(v);
        }
        for (const auto& branch : o.branches) add_clauses(branch);
        break;
      }
      case Clause::Kind::RuleCall:
        add_terms(std::get<Clause::RuleCall>(c.v).args);
        break;
    }
  }
}

void VarTableBuilder::add_query(const Query& query) {
  for (const FindElem* e : query.find.elems()) add(e->var());
  for (const auto& v : query.with) add(v);
  for (const InSpec& in : query.in) {
    std::visit(
        [this](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          // Input forms other than these four add no names.
          if constexpr (std::is_same_v<S, InSpec::Scalar> || std::is_same_v<S, InSpec::Coll>) {
            add(s.var);
          } else if constexpr (std::is_same_v<S, InSpec::Tuple> || std::is_same_v<S, InSpec::Rel>) {
            for (const auto& v : s.vars) add(v);
          }
        },
        in.v);
  }
  add_clauses(query.where);
}

void VarTableBuilder::add_rules(std::span<const RuleDef> rules) {
  for (const RuleDef& r : rules) {
    for (const auto& v : r.required) add(v);
    for (const auto& v : r.vars) add(v);
    add_clauses(r.body);
  }
}

void VarTableBuilder::add_symbols(const core::Edn& edn) {
  // An explicit stack: rule-set inputs are walked before the parser has checked their depth.
  std::vector<const core::Edn*> stack{&edn};
  while (!stack.empty()) {
    // Taking from the back visits items out of document order, which is harmless because the table
    // sorts the names.
    const core::Edn* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case core::Edn::Kind::Symbol:
        if (!e->as_symbol().empty() && e->as_symbol()[0] == '?') add(e->as_symbol());
        break;
      case core::Edn::Kind::List:
      case core::Edn::Kind::Vector:
      case core::Edn::Kind::Set:
        for (const auto& x : e->items()) stack.push_back(&x);
        break;
      case core::Edn::Kind::Map:
        for (const auto& [k, v] : e->as_map()) {
          stack.push_back(&k);
          stack.push_back(&v);
        }
        break;
      // Just the tagged value is searched, not the tag.
      case core::Edn::Kind::Tagged:
        stack.push_back(&e->as_tagged().value);
        break;
      default:
        break;
    }
  }
}

std::string debug(const Row& row, const VarTable& vars) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : row.entries()) {
    if (!first) out += ", ";
    first = false;
    // An id the table does not hold, such as 7 in a table of three names, prints as ?#7 instead of
    // indexing past the names.
    out += e.var < vars.size() ? vars.name(e.var) : "?#" + std::to_string(e.var);
    out += ": ";
    out += core::debug(e.value);
  }
  out += '}';
  return out;
}

}  // namespace velsar::query
