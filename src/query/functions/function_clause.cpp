/*
 * Evaluates the predicate and function clauses of a query over a list of rows: eval_pred filters
 * the rows, and eval_fn joins each row with what a call returns. Both compile the arguments once
 * per clause, resolve them against each row and stop at the first error. Calls go through
 * dispatch_call, except that eval_pred compares chained comparisons directly, and bind_result
 * turns a result into output rows. The names missing?, get-else and ground branch off early to
 * evaluators of their own. RowTest applies a comparison to one row at a time and flags the rows it
 * cannot decide.
 */
#include "query/functions/function_clause.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/edn.hpp"
#include "core/sortable.hpp"
#include "query/functions/builtins.hpp"
#include "query/pattern/pattern.hpp"

namespace velsar::query {

using core::Edn;
using core::EntityId;
using core::Value;
using core::ValueType;

namespace {

std::string printed(const Edn& e) { return core::to_string(e); }

// One call argument compiled once per clause: a converted constant, a variable, or the error
// that the argument raises whenever a row is evaluated.
struct CompiledArg {
  // Meaningful only when both `name` and `error` are unset.
  Value value;
  // Empty for a constant, but also for a variable that ctx.vars does not know, so test `name`, not
  // `var`, to tell a variable from a constant.
  std::optional<VarId> var;
  const std::string* name = nullptr;  // the variable's name, for Unbound
  std::optional<QueryError> error;
};

// Failures are stored in the argument instead of returned, so they surface only when a row is
// evaluated, and in argument order: an unbound variable in front of a bad constant is the error
// reported. With a null `database` every constant becomes such an error.
std::vector<CompiledArg> compile_args(const ExecCtx& ctx, std::span<const Term> args,
                                      const db::Db* database) {
  std::vector<CompiledArg> out(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Term& t = args[i];
    CompiledArg& c = out[i];
    if (const std::string* name = t.var()) {
      c.var = ctx.vars.find(*name);
      // Keeps the pointer that Term::var() returned, so the terms must outlive the compiled
      // arguments.
      c.name = name;
    } else if (const Edn* k = t.constant()) {
      std::optional<Value> v = database ? edn_to_value(database, *k) : std::nullopt;
      if (v) {
        c.value = std::move(*v);
      } else {
        c.error = QueryError::type("bad call argument " + printed(*k));
      }
    } else {
      c.error = QueryError::parse("call arguments cannot be _");
    }
  }
  return out;
}

// Fills `out` with the argument values for `row`; the first failing argument wins.
QueryResult<void> fill_args(const std::vector<CompiledArg>& args, const Row& row,
                            std::vector<Value>& out) {
  // clear() keeps the capacity, so one buffer serves all rows of a clause without allocating
  // again. After an error it holds only the arguments before the failing one.
  out.clear();
  for (const CompiledArg& a : args) {
    if (a.error) return std::unexpected(*a.error);
    if (a.name != nullptr) {
      const Value* v = a.var ? row.get(*a.var) : nullptr;
      if (v == nullptr) return std::unexpected(QueryError::unbound(*a.name));
      out.push_back(*v);
    } else {
      out.push_back(a.value);
    }
  }
  return {};
}

// fill_args without copies: pointers to the constants and to the row's values, which stay
// valid while `args` and `row` are unchanged. The same first error as fill_args.
QueryResult<void> resolve_args(const std::vector<CompiledArg>& args, const Row& row,
                               std::vector<const Value*>& out) {
  // Writes by index, so `out` must already have args.size() elements, unlike in fill_args, which
  // appends.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const CompiledArg& a = args[i];
    if (a.error) return std::unexpected(*a.error);
    if (a.name != nullptr) {
      const Value* v = a.var ? row.get(*a.var) : nullptr;
      if (v == nullptr) return std::unexpected(QueryError::unbound(*a.name));
      out[i] = v;
    } else {
      out[i] = &a.value;
    }
  }
  return {};
}

// The chained comparison built-in called `name`, if it is one. A hook never overrides it
// (built-in names are not offered to it).
std::optional<Builtin> comparison_of(std::string_view name) {
  std::optional<Builtin> b = find_builtin(name);
  if (b && is_comparison(*b)) return b;
  return std::nullopt;
}

// Binds `var` in `row` to `v`, or checks an existing binding; false on a mismatch.
bool bind_one(Row& row, VarId var, const Value& v) {
  // The check also covers a variable named twice in one binding: for [?a ?a] the first position
  // binds it and the second must match that value.
  if (const Value* held = row.get(var)) return value_match(*held, v);
  row.bind(var, v);
  return true;
}

// Binds the targets position by position into a copy of `row`; appends it when all fit.
void bind_tuple(const Row& row, const std::vector<std::optional<VarId>>& targets,
                std::span<const Value> values, RowList& out) {
  // A tuple of the wrong length is a mismatch, not an error: [?a ?b] against one value adds no
  // row.
  if (values.size() != targets.size()) return;
  Row r = row;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Positions without a target accept any value. A later mismatch abandons only the copy, so
    // `row` and `out` stay as they were.
    if (targets[i] && !bind_one(r, *targets[i], values[i])) return;
  }
  out.push_back(std::move(r));
}

QueryError misfit(const CallResult& result) {
  return QueryError::type("binding form does not fit result " + debug(result));
}

// The first value of `attr` on `entity` in Eavt order (the smallest), without copying the rest.
// `prefix` is scratch space, reused across rows.
std::optional<Value> first_value(const db::Db& database, EntityId entity, EntityId attr,
                                 std::string& prefix) {
  prefix.clear();
  core::encode_into(entity, prefix);
  core::encode_into(attr, prefix);
  const db::IndexMap& map = database.indexes()[core::Index::Eavt];
  auto it = map.lower_bound(std::string_view(prefix));
  // lower_bound finds the first key not below the prefix, which may belong to another attribute or
  // entity. Only the prefix test proves that this entity has a value for this attribute.
  if (it == map.end() || !it.key().view().starts_with(prefix)) return std::nullopt;
  return it.value()->v;
}

// entity_arg with the variable's id looked up once per clause.
QueryResult<std::optional<EntityId>> entity_of(const db::Db& database, const Row& row,
                                               const Term& term, std::optional<VarId> var) {
  if (const std::string* name = term.var()) {
    const Value* v = var ? row.get(*var) : nullptr;
    if (v == nullptr) return std::unexpected(QueryError::unbound(*name));
    // There are three outcomes: an error for an unbound variable, an id, or an empty optional for
    // a value that cannot name an entity, such as -1 or a string. The empty case lets missing?
    // keep the row and get-else use its default.
    if (v->is(ValueType::Long)) {
      if (v->as_long() < 0) return std::nullopt;
      return static_cast<EntityId>(v->as_long());
    }
    if (v->is(ValueType::Ref)) return v->as_ref();
    return std::nullopt;
  }
  if (const Edn* c = term.constant()) return entity_const(database, *c);
  return std::unexpected(QueryError::parse("entity argument cannot be _"));
}

std::optional<VarId> var_of(const ExecCtx& ctx, const Term& term) {
  const std::string* name = term.var();
  return name ? ctx.vars.find(*name) : std::nullopt;
}

// Matches a constant symbol such as $ or $other. Variables and _ have no constant and so never
// count as a source.
bool is_source_symbol(const Term& t) {
  const Edn* c = t.constant();
  return c != nullptr && c->is_symbol() && c->as_symbol().starts_with('$');
}

QueryResult<RowList> eval_missing(ExecCtx& ctx, const Clause::Pred& clause, RowList rows) {
  auto dc = db_context_args(ctx, clause.args);
  if (!dc) return std::unexpected(std::move(dc.error()));
  // db_context_args has already taken off a leading source, so the count is 2 whether or not the
  // clause names one. This check and the attribute lookup run even when there are no rows.
  if (dc->args.size() != 2) {
    return std::unexpected(QueryError::arity("missing? takes a source, entity, and attribute"));
  }
  const db::Db& database = *dc->database;
  auto attr = attr_const(database, dc->args[1]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  const std::optional<VarId> e_var = var_of(ctx, dc->args[0]);
  std::string prefix;
  RowList out;
  for (Row& row : rows) {
    auto e = entity_of(database, row, dc->args[0], e_var);
    if (!e) return std::unexpected(std::move(e.error()));
    // An argument that names no entity counts as having no value, so its row is kept. Moving the
    // row out is fine because `rows` belongs to this call and each row is visited once.
    if (!*e || !first_value(database, **e, *attr, prefix)) out.push_back(std::move(row));
  }
  return out;
}

QueryResult<RowList> eval_get_else(ExecCtx& ctx, const Clause::Fn& clause, RowList rows) {
  auto dc = db_context_args(ctx, clause.args);
  if (!dc) return std::unexpected(std::move(dc.error()));
  if (dc->args.size() != 3) {
    return std::unexpected(
        QueryError::arity("get-else takes a source, entity, attribute, and default"));
  }
  const db::Db& database = *dc->database;
  auto attr = attr_const(database, dc->args[1]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  const core::Attribute* schema_attr = database.schema().find(*attr);
  std::optional<ValueType> type;
  // Stays empty when the schema has no entry for the attribute; a constant default is then used
  // without coercion.
  if (schema_attr != nullptr) type = schema_attr->value_type;
  const Term& dflt = dc->args[2];
  const std::optional<VarId> dflt_var = var_of(ctx, dflt);
  const std::optional<VarId> e_var = var_of(ctx, dc->args[0]);

  BindForm form = compile_binding(ctx, clause.binding);
  std::string prefix;
  RowList out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto e = entity_of(database, row, dc->args[0], e_var);
    if (!e) return std::unexpected(std::move(e.error()));
    std::optional<Value> v;
    if (*e) v = first_value(database, **e, *attr, prefix);
    // The default is examined only for a row that lacks the value, so a bad or unbound default
    // goes unnoticed while every entity has one.
    if (!v) {
      if (const Edn* c = dflt.constant()) {
        v = edn_to_value(&database, *c);
        if (!v) return std::unexpected(QueryError::type("bad get-else default " + printed(*c)));
        // Only a constant default is coerced to the attribute's value type; one taken from a
        // variable is passed on as the row holds it.
        if (type) v = coerce_for_type(std::move(*v), *type);
      } else if (const std::string* name = dflt.var()) {
        const Value* held = dflt_var ? row.get(*dflt_var) : nullptr;
        if (held == nullptr) return std::unexpected(QueryError::unbound(*name));
        v = *held;
      } else {
        return std::unexpected(QueryError::parse("get-else default cannot be _"));
      }
    }
    // The value is passed as a Scalar, so any binding form but the scalar one fails as a misfit. A
    // row adds at most one row, and none if the variable already holds a different value.
    auto b = bind_result(row, form, CallResult::scalar(std::move(*v)), out);
    if (!b) return std::unexpected(std::move(b.error()));
  }
  return out;
}

// The ground constant converted for `kind`.
QueryResult<CallResult> ground_value(const db::Db& database, const Edn& c, Binding::Kind kind) {
  auto cannot = [](const Edn& e) { return QueryError::type("cannot ground " + printed(e)); };
  auto convert = [&](const Edn& e) -> QueryResult<Value> {
    std::optional<Value> v = edn_to_value(&database, e);
    if (!v) return std::unexpected(cannot(e));
    return std::move(*v);
  };
  if (kind == Binding::Kind::Scalar) {
    auto v = convert(c);
    if (!v) return std::unexpected(std::move(v.error()));
    return CallResult::scalar(std::move(*v));
  }
  // The other kinds work on the elements of a list or vector. For a tuple or collection [1 2]
  // gives two values, while a relation needs one more level, as in [[1 2] [3 4]].
  if (!c.is_list() && !c.is_vector()) return std::unexpected(cannot(c));
  if (kind == Binding::Kind::Rel) {
    std::vector<CallResult::Tuple> tuples;
    tuples.reserve(c.items().size());
    for (const Edn& t : c.items()) {
      if (!t.is_list() && !t.is_vector()) {
        return std::unexpected(QueryError::type("ground relation requires tuples"));
      }
      CallResult::Tuple tuple;
      tuple.reserve(t.items().size());
      for (const Edn& e : t.items()) {
        auto v = convert(e);
        if (!v) return std::unexpected(std::move(v.error()));
        tuple.push_back(std::move(*v));
      }
      tuples.push_back(std::move(tuple));
    }
    return CallResult::rel(std::move(tuples));
  }
  // Tuple and collection forms share this flat list; bind_result later tells them apart by the
  // binding, matching by position or giving one row per value.
  std::vector<Value> values;
  values.reserve(c.items().size());
  for (const Edn& e : c.items()) {
    auto v = convert(e);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return CallResult::coll(std::move(values));
}

QueryResult<RowList> eval_ground(ExecCtx& ctx, const Clause::Fn& clause, RowList rows) {
  const db::Db* database = ctx.default_db();
  if (database == nullptr) return std::unexpected(QueryError::unknown_source("$"));
  if (clause.args.size() != 1 || clause.args[0].constant() == nullptr) {
    return std::unexpected(QueryError::arity("ground takes one constant"));
  }
  // The constant does not depend on the row, so it is converted once and joined to each row. A bad
  // constant is therefore an error even when there are no rows.
  auto result = ground_value(*database, *clause.args[0].constant(), clause.binding.kind());
  if (!result) return std::unexpected(std::move(result.error()));
  BindForm form = compile_binding(ctx, clause.binding);
  RowList out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto b = bind_result(row, form, *result, out);
    if (!b) return std::unexpected(std::move(b.error()));
    // A collection or relation can multiply rows: 3 rows grounded with 4 values for a new variable
    // make 12. The running total is passed, not the increase, and checking after each row stops
    // the growth early.
    if (auto charged = ctx.charge_rows(out.size()); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  return out;
}

}  // namespace

QueryResult<CallResult> dispatch_call(const ExecCtx& ctx, const Callee& callee,
                                      std::span<const Value> args) {
  if (callee.builtin) return call(*callee.builtin, callee.name, args);
  // Two tests are needed: the hook pointer may be null, and the hook it points to may be empty.
  if (ctx.hook && *ctx.hook) {
    std::optional<QueryResult<CallResult>> answer = (*ctx.hook)(callee.name, args);
    // An empty answer means that the hook does not take this name, whereas an error inside the
    // answer is final and is returned.
    if (answer) return std::move(*answer);
  }
  // For a name that is not built in, call() by name supplies the Unsupported error.
  return call(callee.name, args);
}

// Compiles the arguments anew on each call, so it suits a single row; the evaluators that loop
// over rows compile them once instead.
QueryResult<std::vector<Value>> call_args(const ExecCtx& ctx, std::span<const Term> args,
                                          const Row& row, const db::Db* database) {
  std::vector<Value> out;
  auto r = fill_args(compile_args(ctx, args, database), row, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

BindForm compile_binding(const ExecCtx& ctx, const Binding& binding) {
  BindForm form;
  form.kind = binding.kind();
  // A target that is no variable still takes up an empty slot, so that later targets keep their
  // positions in the tuple.
  auto target = [&](const BindTarget& t) -> std::optional<VarId> {
    const std::string* name = t.var();
    return name ? ctx.vars.find(*name) : std::nullopt;
  };
  switch (binding.kind()) {
    case Binding::Kind::Scalar:
      form.targets.push_back(ctx.vars.find(std::get<Binding::Scalar>(binding.v).var));
      break;
    case Binding::Kind::Tuple:
      for (const BindTarget& t : std::get<Binding::Tuple>(binding.v).targets) {
        form.targets.push_back(target(t));
      }
      break;
    case Binding::Kind::Coll:
      form.targets.push_back(target(std::get<Binding::Coll>(binding.v).target));
      break;
    case Binding::Kind::Rel:
      for (const BindTarget& t : std::get<Binding::Rel>(binding.v).targets) {
        form.targets.push_back(target(t));
      }
      break;
  }
  return form;
}

// Joins one result to one row by appending extended copies of the row to `out`. A variable that is
// already bound filters and is never overwritten. Values that do not match just add no row, while
// a result of the wrong kind for the binding form is an error.
QueryResult<void> bind_result(const Row& row, const BindForm& binding, const CallResult& result,
                              RowList& out) {
  switch (binding.kind) {
    case Binding::Kind::Scalar: {
      Value v;
      if (result.kind() == CallResultKind::Test) {
        v = Value::of_bool(result.as_test());
      } else if (result.kind() == CallResultKind::Scalar) {
        v = result.as_scalar();
      } else {
        return std::unexpected(misfit(result));
      }
      const std::optional<VarId>& var = binding.targets.at(0);
      if (!var) return {};
      if (const Value* held = row.get(*var)) {
        if (value_match(*held, v)) out.push_back(row);
        return {};
      }
      Row& r = out.emplace_back(row);
      r.bind(*var, std::move(v));
      return {};
    }
    case Binding::Kind::Tuple:
      if (result.kind() != CallResultKind::Coll) return std::unexpected(misfit(result));
      bind_tuple(row, binding.targets, result.as_coll(), out);
      return {};
    case Binding::Kind::Coll: {
      if (result.kind() != CallResultKind::Coll) return std::unexpected(misfit(result));
      const std::optional<VarId>& var = binding.targets.at(0);
      const std::vector<Value>& values = result.as_coll();
      if (!var) {
        // With nothing to bind, the collection only has to be non-empty: [5 6] keeps the row once,
        // not twice, and [] drops it.
        if (!values.empty()) out.push_back(row);
        return {};
      }
      // Each value starts from a fresh copy of the row. Duplicates are not merged: [7 7] adds two
      // rows for an unbound variable.
      for (const Value& v : values) {
        Row r = row;
        if (bind_one(r, *var, v)) out.push_back(std::move(r));
      }
      return {};
    }
    case Binding::Kind::Rel:
      if (result.kind() != CallResultKind::Rel) return std::unexpected(misfit(result));
      for (const CallResult::Tuple& t : result.as_rel()) bind_tuple(row, binding.targets, t, out);
      return {};
  }
  return {};
}

// Picks the database for a clause: the source named by a leading $ symbol, which is then cut from
// the arguments, or else the default one. A named source that is absent is an error and does not
// fall back to the default.
QueryResult<DbContext> db_context_args(const ExecCtx& ctx, std::span<const Term> args) {
  if (!args.empty() && is_source_symbol(args[0])) {
    const std::string& name = args[0].constant()->as_symbol();
    auto it = ctx.sources.find(name);
    if (it == ctx.sources.end()) return std::unexpected(QueryError::unknown_source(name));
    // Both members are borrowed: the pointer from ctx.sources and the span from the caller's
    // terms, so the context must not outlive either.
    return DbContext{it->second.get(), args.subspan(1)};
  }
  const db::Db* database = ctx.default_db();
  if (database == nullptr) return std::unexpected(QueryError::unknown_source("$"));
  return DbContext{database, args};
}

QueryResult<EntityId> attr_const(const db::Db& database, const Term& term) {
  const Edn* c = term.constant();
  if (c == nullptr) return std::unexpected(QueryError::type("attribute argument must be a constant"));
  // A number is taken as an id without looking it up, so 42 gives id 42 whether or not such an
  // attribute exists. A negative one passes every branch and ends as a bad attribute argument.
  // Only keywords are resolved through the database.
  if (c->is_long() && c->as_long() >= 0) return static_cast<EntityId>(c->as_long());
  if (c->is_tagged() && c->as_tagged().tag == "eid" && c->as_tagged().value.is_long() &&
      c->as_tagged().value.as_long() >= 0) {
    return static_cast<EntityId>(c->as_tagged().value.as_long());
  }
  if (c->is_keyword()) {
    if (auto id = database.idents().entid(c->as_keyword())) return *id;
    return std::unexpected(QueryError::unknown_ident(c->as_keyword()));
  }
  return std::unexpected(QueryError::type("bad attribute argument " + printed(*c)));
}

QueryResult<std::optional<EntityId>> entity_arg(const ExecCtx& ctx, const db::Db& database,
                                                const Row& row, const Term& term) {
  return entity_of(database, row, term, var_of(ctx, term));
}

QueryResult<RowList> eval_pred(ExecCtx& ctx, const Clause::Pred& clause, RowList rows) {
  if (clause.name == "missing?") return eval_missing(ctx, clause, std::move(rows));
  // Returns before the arguments are compiled or the name is resolved, so an unknown predicate
  // over no rows is not an error.
  if (rows.empty()) return rows;
  std::vector<CompiledArg> args = compile_args(ctx, clause.args, ctx.default_db());
  // Kept rows are moved down in place: the output is a prefix of the input.
  std::size_t kept = 0;
  auto keep_row = [&rows, &kept](std::size_t i) {
    // `kept` never passes i, so the target slot has already been tested. If rows 1 and 3 of 0 to 3
    // pass, they move to slots 0 and 1 and the tail from 2 is erased. The guard avoids moving a
    // row onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  };
  if (std::optional<Builtin> order = comparison_of(clause.name)) {
    std::vector<const Value*> values(args.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The pointers aim into `args` and rows[i], so keep_row may move the row only after the
      // comparison; the next pass overwrites them all.
      auto filled = resolve_args(args, rows[i], values);
      if (!filled) return std::unexpected(std::move(filled.error()));
      auto holds = holds_in_chain(*order, values);
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (*holds) keep_row(i);
    }
  } else {
    const Callee callee(clause.name);
    std::vector<Value> values;
    values.reserve(args.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto filled = fill_args(args, rows[i], values);
      if (!filled) return std::unexpected(std::move(filled.error()));
      auto result = dispatch_call(ctx, callee, values);
      if (!result) return std::unexpected(std::move(result.error()));
      bool keep;
      // A boolean also counts when it comes as a Scalar, which a hook may return. Any other
      // result, such as a Scalar number, is an error rather than a truthy value.
      if (result->kind() == CallResultKind::Test) {
        keep = result->as_test();
      } else if (result->kind() == CallResultKind::Scalar &&
                 result->as_scalar().is(ValueType::Bool)) {
        keep = result->as_scalar().as_bool();
      } else {
        return std::unexpected(QueryError::type(clause.name + " is not a predicate"));
      }
      if (keep) keep_row(i);
    }
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

std::optional<RowTest> RowTest::compile(const ExecCtx& ctx, const Clause::Pred& clause) {
  std::optional<Builtin> order = comparison_of(clause.name);
  if (!order) return std::nullopt;
  RowTest t;
  t.order_ = *order;
  for (CompiledArg& c : compile_args(ctx, clause.args, ctx.default_db())) {
    // An argument that would fail on every row yields no test, since an empty optional cannot
    // carry the error that eval_pred would report.
    if (c.error) return std::nullopt;
    t.args_.push_back(Arg{std::move(c.value), c.var, c.name != nullptr, 0});
  }
  // Only sized here. The pointers are filled in by keep() on each call before they are read, so
  // returning or moving the test leaves none of them in use.
  t.values_.resize(t.args_.size());
  return t;
}

// Returns true both for a row that passes and for one it cannot judge. The second case also sets
// undecided_, which keep() never clears, so true alone does not prove that the comparison held.
bool RowTest::keep(const Row& row) {
  // As eval_pred: every argument is resolved before any comparison.
  const std::span<const VarId> vars = row.vars();
  for (std::size_t i = 0; i < args_.size(); ++i) {
    Arg& a = args_[i];
    if (!a.is_var) {
      values_[i] = &a.value;
      continue;
    }
    // Tries the slot where the variable was last found, which skips the search while rows share a
    // layout. The slot is only a hint: the bounds test and the id comparison guard against a row
    // laid out differently.
    if (a.slot < vars.size() && a.var && vars[a.slot] == *a.var) {
      values_[i] = &row.values()[a.slot];
      continue;
    }
    // The binary search needs row.vars() in ascending order, and the slot found is also used as
    // the index into row.values(). An unknown variable gives end(), so *a.var is not read below.
    const auto at = a.var ? std::lower_bound(vars.begin(), vars.end(), *a.var) : vars.end();
    if (at == vars.end() || *at != *a.var) {
      undecided_ = true;  // unbound: eval_pred fails on this row
      return true;
    }
    a.slot = static_cast<std::uint32_t>(at - vars.begin());
    values_[i] = &row.values()[a.slot];
  }
  // A shortcut for the case of two Longs that skips the general chain. For < with 3 and 5, the
  // ordering is less, so the row is kept; it must agree with holds_in_chain.
  if (values_.size() == 2 && values_[0]->is(ValueType::Long) && values_[1]->is(ValueType::Long)) {
    return holds_for(order_, values_[0]->as_long() <=> values_[1]->as_long());
  }
  auto holds = holds_in_chain(order_, values_);
  if (!holds) {
    undecided_ = true;  // values that do not compare
    return true;
  }
  return *holds;
}

QueryResult<RowList> eval_fn(ExecCtx& ctx, const Clause::Fn& clause, RowList rows) {
  // These two branch off before the test for empty rows, so they check their arguments even when
  // there is nothing to evaluate.
  if (clause.name == "get-else") return eval_get_else(ctx, clause, std::move(rows));
  if (clause.name == "ground") return eval_ground(ctx, clause, std::move(rows));
  RowList out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  std::vector<CompiledArg> args = compile_args(ctx, clause.args, ctx.default_db());
  BindForm form = compile_binding(ctx, clause.binding);
  const Callee callee(clause.name);
  std::vector<Value> values;
  values.reserve(args.size());
  for (const Row& row : rows) {
    auto filled = fill_args(args, row, values);
    if (!filled) return std::unexpected(std::move(filled.error()));
    auto result = dispatch_call(ctx, callee, values);
    if (!result) return std::unexpected(std::move(result.error()));
    // Predicates can be used as functions too, with the truth value bound like any other.
    // Converting first means that a misfit message shows a Scalar rather than a Test.
    if (result->kind() == CallResultKind::Test) *result = CallResult::scalar(Value::of_bool(result->as_test()));
    auto b = bind_result(row, form, *result, out);
    if (!b) return std::unexpected(std::move(b.error()));
    // A hook may answer with a collection or relation, so one row can become many; the total is
    // charged after each row for that reason.
    if (auto charged = ctx.charge_rows(out.size()); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  return out;
}

}  // namespace velsar::query
