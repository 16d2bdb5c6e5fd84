// Predicate and function clauses: [(f args...)] keeps or drops rows, [(f args...) binding]
// extends them with the call's result. Also the special forms missing?, get-else and ground,
// the call dispatch (the user-function hook, then the built-ins) and bind_result.
//
// Everything that does not depend on the row (the source, an attribute, the conversion of
// constant arguments and of the ground constant) is done once per clause. Synchronous; touches
// only the given ExecCtx, which belongs to one thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "db/db.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/functions/builtins.hpp"
#include "query/functions/call_result.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

// The function a call clause names, looked up once per clause: a built-in, or a name only the
// hook may know. `name` refers to the clause, which outlives it.
struct Callee {
  std::string_view name;
  std::optional<Builtin> builtin;

  explicit Callee(std::string_view n) : name(n), builtin(find_builtin(n)) {}
};

// One call: the hook first for a name that is not built in (an answer other than none is the
// result), then the built-in; a name that is neither is Unsupported "unknown function or
// predicate {}".
QueryResult<CallResult> dispatch_call(const ExecCtx& ctx, const Callee& callee,
                                      std::span<const core::Value> args);

// The argument values of one call for `row`, left to right; the first failure wins: a constant
// without `database` or without a Value form (Type "bad call argument {}"), an unbound variable
// (Unbound, its name), _ (Parse "call arguments cannot be _").
QueryResult<std::vector<core::Value>> call_args(const ExecCtx& ctx, std::span<const Term> args,
                                                const Row& row, const db::Db* database);

// A binding form with its variables resolved to ids; a target of none is _.
struct BindForm {
  Binding::Kind kind = Binding::Kind::Scalar;
  std::vector<std::optional<VarId>> targets;  // Scalar: exactly one
};
BindForm compile_binding(const ExecCtx& ctx, const Binding& binding);

// Appends to `out` the rows that `result` gives `row` under `binding`: none when a value does
// not value_match one the row (or an earlier target) already holds, or on a tuple length
// mismatch. Fails with Type "binding form does not fit result {}" when the result's kind does
// not fit the form.
QueryResult<void> bind_result(const Row& row, const BindForm& binding, const CallResult& result,
                              RowList& out);

// The database of a special form (a leading $name symbol, else ctx.default_db()) and the remaining
// argument terms. Fails with UnknownSource (the symbol, or "$" when there is no source at all).
struct DbContext {
  const db::Db* database;
  std::span<const Term> args;
};
QueryResult<DbContext> db_context_args(const ExecCtx& ctx, std::span<const Term> args);

// An attribute argument: a Long >= 0 or #eid n as written, or an ident keyword.
QueryResult<core::EntityId> attr_const(const db::Db& database, const Term& term);

// An entity argument: none when the term names no entity.
QueryResult<std::optional<core::EntityId>> entity_arg(const ExecCtx& ctx, const db::Db& database,
                                                      const Row& row, const Term& term);

// The predicate clause over `rows`: the rows for which it holds, in input order. The name
// missing? is the special form; any other goes through dispatch_call.
QueryResult<RowList> eval_pred(ExecCtx& ctx, const Clause::Pred& clause, RowList rows);

// A chained comparison predicate ([(< ?a ?b)], also >, <= and >=) prepared for testing rows one
// at a time, as they are made. It decides a row exactly as eval_pred would, and leaves undecided
// every row on which eval_pred would fail (an unbound variable, values that do not compare).
// Comparisons are pure, so testing rows early, before sorting or in any order, keeps the same
// rows; the clause itself must still be evaluated when some row went undecided, to report the
// failure as usual. Belongs to one evaluation on one thread.
class RowTest {
 public:
  // A test for `clause`, or none when it is not a chained comparison or one of its constant
  // arguments does not convert (eval_pred reports that).
  static std::optional<RowTest> compile(const ExecCtx& ctx, const Clause::Pred& clause);

  // False when the comparison rejects `row`; true when it holds or is undecided (recorded).
  bool keep(const Row& row);
  // True when every row given to keep was decided.
  bool all_decided() const { return !undecided_; }

 private:
  struct Arg {
    core::Value value;          // a constant's
    std::optional<VarId> var;   // a variable's; none for a name outside the run (never bound)
    bool is_var = false;
    std::uint32_t slot = 0;     // where the previous row held `var`: rows mostly share a shape
  };
  Builtin order_ = Builtin::Lt;  // a comparison
  std::vector<Arg> args_;
  std::vector<const core::Value*> values_;
  bool undecided_ = false;
};

// The function clause over `rows`; get-else and ground are the special forms.
QueryResult<RowList> eval_fn(ExecCtx& ctx, const Clause::Fn& clause, RowList rows);

}  // namespace velsar::query
