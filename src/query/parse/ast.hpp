// The syntax tree of a query and of rule definitions: Query, FindSpec, FindElem, InSpec, Clause,
// Term, Binding, BindTarget and RuleDef.
//
// Every type is a plain owned value, built once by the parser and never changed afterwards;
// copies are deep. Variable names keep their leading '?' and source names their leading '$'.
// Constants stay Edn values as written: they are resolved against a database only when a clause
// is evaluated. Each sum type is a std::variant of nested structs whose index equals the number
// of its Kind, so `kind()` and `std::visit` agree. Immutable once built, so safe to share
// between threads as const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/edn.hpp"

namespace velsar::query {

using core::Edn;

// A position of a data pattern or an argument of a call.
struct Term {
  enum class Kind : std::uint8_t { Const = 0, Var = 1, Blank = 2 };
  struct Const {
    Edn value;
    friend bool operator==(const Const&, const Const&) = default;
  };
  struct Var {
    std::string name;
    friend bool operator==(const Var&, const Var&) = default;
  };
  struct Blank {
    friend bool operator==(const Blank&, const Blank&) = default;
  };

  std::variant<Const, Var, Blank> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The variable's name, or nullptr when this is not a Var.
  const std::string* var() const {
    auto* p = std::get_if<Var>(&v);
    return p ? &p->name : nullptr;
  }
  // The constant, or nullptr when this is not a Const.
  const Edn* constant() const {
    auto* p = std::get_if<Const>(&v);
    return p ? &p->value : nullptr;
  }

  // A variable symbol gives Var, the symbol _ gives Blank, anything else a Const holding a copy
  // of `x`. Never fails.
  static Term parse(const Edn& x);

  friend bool operator==(const Term&, const Term&) = default;
};

// One target of a binding form: a variable or _.
struct BindTarget {
  enum class Kind : std::uint8_t { Var = 0, Blank = 1 };
  struct Var {
    std::string name;
    friend bool operator==(const Var&, const Var&) = default;
  };
  struct Blank {
    friend bool operator==(const Blank&, const Blank&) = default;
  };

  std::variant<Var, Blank> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  const std::string* var() const {
    auto* p = std::get_if<Var>(&v);
    return p ? &p->name : nullptr;
  }

  friend bool operator==(const BindTarget&, const BindTarget&) = default;
};

// The binding form of a function clause: ?x, [t1 t2 ...], [t ...] or [[t1 t2 ...]].
struct Binding {
  enum class Kind : std::uint8_t { Scalar = 0, Tuple = 1, Coll = 2, Rel = 3 };
  struct Scalar {
    std::string var;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Tuple {
    std::vector<BindTarget> targets;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Coll {
    BindTarget target;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Rel {
    std::vector<BindTarget> targets;
    friend bool operator==(const Rel&, const Rel&) = default;
  };

  std::variant<Scalar, Tuple, Coll, Rel> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Clause;
using ClauseList = std::vector<Clause>;

struct Clause {
  enum class Kind : std::uint8_t { Pattern = 0, Pred = 1, Fn = 2, Not = 3, Or = 4, RuleCall = 5 };

  // [$src? e a v tx added]; unwritten positions are Blank, an unwritten source is "$".
  struct Pattern {
    std::string src;
    Term e, a, v, tx, added;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  // [(name args...)]
  struct Pred {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const Pred&, const Pred&) = default;
  };
  // [(name args...) binding]
  struct Fn {
    std::string name;
    std::vector<Term> args;
    Binding binding;
    friend bool operator==(const Fn&, const Fn&) = default;
  };
  // ($src? not c...) without a join; ($src? not-join [v...] c...) with one.
  struct Not {
    std::string src;
    std::optional<std::vector<std::string>> join;
    ClauseList body;
    bool operator==(const Not&) const;
  };
  // ($src? or b...) without a join; ($src? or-join [v...] b...) with one. Each branch is a
  // clause list: the body of an (and ...) or a single clause.
  struct Or {
    std::string src;
    std::optional<std::vector<std::string>> join;
    std::vector<ClauseList> branches;
    bool operator==(const Or&) const;
  };
  // ($src? name args...); a source written before the name is dropped.
  struct RuleCall {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const RuleCall&, const RuleCall&) = default;
  };

  std::variant<Pattern, Pred, Fn, Not, Or, RuleCall> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const Clause&) const;
};

// One element of :find: ?x, (pull ?e pattern), (name ?x) or (name n ?x).
struct FindElem {
  enum class Kind : std::uint8_t { Var = 0, Pull = 1, Aggregate = 2 };
  struct Var {
    std::string name;
    friend bool operator==(const Var&, const Var&) = default;
  };
  // The pattern stays unparsed: the pull operation parses it for every entity it projects.
  struct Pull {
    std::string var;
    Edn pattern;
    friend bool operator==(const Pull&, const Pull&) = default;
  };
  // The name and count are judged only when the aggregate is computed.
  struct Aggregate {
    std::string name;
    std::optional<std::int64_t> count;
    std::string var;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };

  std::variant<Var, Pull, Aggregate> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The element's variable: the Var's name, the Pull's entity variable or the aggregated one.
  const std::string& var() const;

  friend bool operator==(const FindElem&, const FindElem&) = default;
};

// What a query returns. The kind numbers are the shape codes the client reports.
struct FindSpec {
  enum class Kind : std::uint8_t { Rel = 0, Coll = 1, Tuple = 2, Scalar = 3 };
  struct Rel {
    std::vector<FindElem> elems;
    friend bool operator==(const Rel&, const Rel&) = default;
  };
  struct Coll {
    FindElem elem;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Tuple {
    std::vector<FindElem> elems;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Scalar {
    FindElem elem;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };

  std::variant<Rel, Coll, Tuple, Scalar> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The find elements in written order. The pointers live as long as this FindSpec.
  std::vector<const FindElem*> elems() const;

  friend bool operator==(const FindSpec&, const FindSpec&) = default;
};

// One entry of the :in list.
struct InSpec {
  enum class Kind : std::uint8_t { Db = 0, Rules = 1, Scalar = 2, Tuple = 3, Coll = 4, Rel = 5 };
  struct Db {
    std::string name;  // the whole symbol text, "$" or "$name"
    friend bool operator==(const Db&, const Db&) = default;
  };
  struct Rules {
    friend bool operator==(const Rules&, const Rules&) = default;
  };
  struct Scalar {
    std::string var;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Tuple {
    std::vector<std::string> vars;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Coll {
    std::string var;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Rel {
    std::vector<std::string> vars;
    friend bool operator==(const Rel&, const Rel&) = default;
  };

  std::variant<Db, Rules, Scalar, Tuple, Coll, Rel> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  friend bool operator==(const InSpec&, const InSpec&) = default;
};

// Rules, Scalar("?x"), Tuple(["?a", "?b"]), Db("$"): the kind name and its payload with texts
// quoted as EDN strings are printed.
std::string debug(const InSpec& spec);

struct Query {
  FindSpec find;
  std::vector<std::string> with;
  std::vector<InSpec> in;  // exactly one Db "$" when the query has no :in
  ClauseList where;

  friend bool operator==(const Query&, const Query&) = default;
};

// One definition of a rule. The head variables are `required` followed by `vars`; definitions
// sharing a name are the alternatives of one rule.
struct RuleDef {
  std::string name;
  std::vector<std::string> required;
  std::vector<std::string> vars;
  ClauseList body;

  friend bool operator==(const RuleDef&, const RuleDef&) = default;
};

}  // namespace velsar::query
