/*
 * Collects the variable names a parsed query mentions and reports those asked for but missing,
 * without following how values would flow. validate gathers the names of :in and :where into one
 * set, tests :find and :with against it, then sends each :where clause to validate_or. The
 * gathering and the comparison of branches both rest on add_clause_vars, which walks nested
 * clauses and takes a join list as all that its clause shows outside.
 */
#include "query/parse/validate.hpp"

namespace velsar::query {

namespace {

// A term that is not a variable yields null here and adds nothing.
void add_term(const Term& t, VarSet& out) {
  if (const std::string* v = t.var()) out.insert(*v);
}

void add_terms(const std::vector<Term>& terms, VarSet& out) {
  for (const Term& t : terms) add_term(t, out);
}

void add_target(const BindTarget& t, VarSet& out) {
  if (const std::string* v = t.var()) out.insert(*v);
}

void add_binding(const Binding& b, VarSet& out) {
  switch (b.kind()) {
    case Binding::Kind::Scalar:
      out.insert(std::get<Binding::Scalar>(b.v).var);
      break;
    case Binding::Kind::Tuple:
      for (const auto& t : std::get<Binding::Tuple>(b.v).targets) add_target(t, out);
      break;
    case Binding::Kind::Coll:
      add_target(std::get<Binding::Coll>(b.v).target, out);
      break;
    case Binding::Kind::Rel:
      for (const auto& t : std::get<Binding::Rel>(b.v).targets) add_target(t, out);
      break;
  }
}

// The set drops repeats and order, so branches are compared by which names they mention, not by
// how often or where.
VarSet branch_vars(const ClauseList& branch) {
  VarSet out;
  for (const Clause& c : branch) add_clause_vars(c, out);
  return out;
}

}  // namespace

// Adds to `out` without clearing it, so that one set can gather over many clauses. Under a join
// list the body is not visited: `(not-join [?e] [?e :a ?v])` adds ?e and keeps ?v private, so
// finding ?v fails unless something else names it.
void add_clause_vars(const Clause& clause, VarSet& out) {
  switch (clause.kind()) {
    case Clause::Kind::Pattern: {
      const auto& p = std::get<Clause::Pattern>(clause.v);
      for (const Term* t : {&p.e, &p.a, &p.v, &p.tx, &p.added}) add_term(*t, out);
      break;
    }
    case Clause::Kind::Pred:
      add_terms(std::get<Clause::Pred>(clause.v).args, out);
      break;
    case Clause::Kind::Fn: {
      const auto& f = std::get<Clause::Fn>(clause.v);
      add_terms(f.args, out);
      add_binding(f.binding, out);
      break;
    }
    case Clause::Kind::Not: {
      const auto& n = std::get<Clause::Not>(clause.v);
      if (n.join) {
        out.insert(n.join->begin(), n.join->end());
      } else {
        for (const Clause& c : n.body) add_clause_vars(c, out);
      }
      break;
    }
    case Clause::Kind::Or: {
      const auto& o = std::get<Clause::Or>(clause.v);
      if (o.join) {
        out.insert(o.join->begin(), o.join->end());
      } else {
        for (const ClauseList& branch : o.branches) {
          for (const Clause& c : branch) add_clause_vars(c, out);
        }
      }
      break;
    }
    case Clause::Kind::RuleCall:
      add_terms(std::get<Clause::RuleCall>(clause.v).args, out);
      break;
  }
}

VarSet clause_vars(const Clause& clause) {
  VarSet out;
  add_clause_vars(clause, out);
  return out;
}

QueryResult<void> validate_or(const Clause& clause) {
  switch (clause.kind()) {
    case Clause::Kind::Not:
      for (const Clause& c : std::get<Clause::Not>(clause.v).body) {
        if (auto r = validate_or(c); !r) return r;
      }
      return {};
    case Clause::Kind::Or: {
      const auto& o = std::get<Clause::Or>(clause.v);
      // Comparing each branch with the first is enough, since equality carries over to the others.
      // `(or [?e :a ?x] [?e :b])` gives {?e, ?x} and {?e} and fails. An or-join skips this
      // comparison, but its branches are still searched below for a nested `or`.
      if (!o.join && !o.branches.empty()) {
        VarSet first = branch_vars(o.branches.front());
        for (std::size_t i = 1; i < o.branches.size(); ++i) {
          if (branch_vars(o.branches[i]) != first) {
            return std::unexpected(QueryError::parse("or branches must bind the same variables"));
          }
        }
      }
      for (const ClauseList& branch : o.branches) {
        for (const Clause& c : branch) {
          if (auto r = validate_or(c); !r) return r;
        }
      }
      return {};
    }
    // The remaining kinds hold no clauses, so there is nothing to descend into.
    default:
      return {};
  }
}

QueryResult<void> validate(const Query& query) {
  VarSet available;
  for (const InSpec& in : query.in) {
    switch (in.kind()) {
      case InSpec::Kind::Scalar:
        available.insert(std::get<InSpec::Scalar>(in.v).var);
        break;
      case InSpec::Kind::Coll:
        available.insert(std::get<InSpec::Coll>(in.v).var);
        break;
      case InSpec::Kind::Tuple: {
        const auto& vars = std::get<InSpec::Tuple>(in.v).vars;
        available.insert(vars.begin(), vars.end());
        break;
      }
      case InSpec::Kind::Rel: {
        const auto& vars = std::get<InSpec::Rel>(in.v).vars;
        available.insert(vars.begin(), vars.end());
        break;
      }
      case InSpec::Kind::Db:
      case InSpec::Kind::Rules:
        break;
    }
  }
  // All clauses are gathered before any name is tested, so the order of the clauses makes no
  // difference.
  for (const Clause& c : query.where) add_clause_vars(c, available);

  for (const FindElem* e : query.find.elems()) {
    if (!available.contains(e->var())) return std::unexpected(QueryError::unbound(e->var()));
  }
  for (const std::string& v : query.with) {
    if (!available.contains(v)) return std::unexpected(QueryError::unbound(v));
  }
  // Runs after the name checks, so a query with both errors reports the unbound variable.
  for (const Clause& c : query.where) {
    if (auto r = validate_or(c); !r) return r;
  }
  return {};
}

}  // namespace velsar::query
