// VarTable: the variables of one query run, numbered in byte order of their names.
//
// Rows hold VarIds instead of names, so joins compare and copy small integers. Because ids follow
// the byte order of the names, ordering rows by id orders them by name, as the row order
// requires. A run builds its table once, before it makes its first row, from every variable its
// query names and every variable symbol of its rule-set inputs (a superset of the variables any
// clause can bind); afterwards the table never changes. Immutable once built, so safe to share
// between threads as const.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"

namespace velsar::query {

class VarTable {
 public:
  VarTable() = default;
  // Numbers the distinct `names` in ascending byte order, from 0.
  explicit VarTable(std::vector<std::string> names);

  // The id of `name`, or none when the table does not hold it.
  std::optional<VarId> find(std::string_view name) const;
  // The name of `id`. REQUIRES: id < size(). The reference lives as long as the table.
  const std::string& name(VarId id) const { return names_[id]; }
  std::size_t size() const { return names_.size(); }

  // The ids of those `names` the table holds, in the given order.
  std::vector<VarId> ids(std::span<const std::string> names) const;

 private:
  std::vector<std::string> names_;  // ascending, distinct; names_[id] is the name of id
};

// A set of variables of one table, by id: the variables bound at some point of an evaluation,
// as the planner and the executor both name them.
class VarIdSet {
 public:
  VarIdSet() = default;
  explicit VarIdSet(std::span<const VarId> ids) {
    for (VarId id : ids) insert(id);
  }

  bool contains(VarId id) const { return id < bits_.size() && bits_[id]; }
  void insert(VarId id) {
    if (id >= bits_.size()) bits_.resize(std::size_t{id} + 1);
    bits_[id] = true;
  }

 private:
  std::vector<bool> bits_;
};

// Collects variable names for a VarTable.
class VarTableBuilder {
 public:
  void add(std::string_view name) { names_.emplace_back(name); }
  // Every variable of the query: find, :with, :in, and every clause at any nesting (join
  // variables, pattern positions, call arguments, binding targets).
  void add_query(const Query& query);
  void add_rules(std::span<const RuleDef> rules);
  void add_clauses(const ClauseList& clauses);
  // Every variable symbol (text beginning with '?') anywhere inside `edn`, at any depth; for
  // rule-set inputs before they are parsed.
  void add_symbols(const core::Edn& edn);

  VarTable build() && { return VarTable(std::move(names_)); }

 private:
  void add_terms(const std::vector<Term>& terms);
  std::vector<std::string> names_;
};

// {?a: Long(1), ?b: Str("x")}: a row with the names of `vars`, for diagnostics and tests.
std::string debug(const Row& row, const VarTable& vars);

}  // namespace velsar::query
