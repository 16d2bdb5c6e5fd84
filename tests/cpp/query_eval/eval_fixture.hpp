// A small database and helpers shared by the clause-evaluation tests.
//
// Attributes: 10 :person/name Str unique identity, 11 :person/age Long, 12 :link/next Ref,
// 13 :person/score Double, 14 :person/friend Ref indexed, 15 :person/tag Keyword.
// People 100 ann (30, 1.5, friend 101, tag :t/x), 101 bob (40, 2.0, friend 102), 102 cy (30).
// A chain of five links 200 -> 201 -> ... -> 205 and a cycle 300 -> 301 -> 302 -> 300.
// Everything is asserted by transaction 1: 19 datoms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/schema.hpp"
#include "db/db.hpp"
#include "query/eval/eval.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/ast.hpp"
#include "query/parse/parser.hpp"
#include "tests/cpp/support/attributes.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query::support {

using namespace velsar::test;
using core::Edn;
using core::Value;

inline constexpr std::uint64_t kTx1 = core::tx_entity_id(1);
// Counts the list below: 11 for the people (5, 4 and 2), 5 for the chain and 3 for the cycle.
// Change it together with the data.
inline constexpr std::uint64_t kDatomCount = 19;

// Builds a new database on each call, so no two contexts share one through this helper.
inline std::shared_ptr<const db::Db> people_db() {
  using core::ValueType;
  core::Schema schema;
  schema.insert(attribute(10, ValueType::Str, {.unique = core::Unique::Identity}));
  schema.insert(attribute(11, ValueType::Long));
  schema.insert(attribute(12, ValueType::Ref));
  schema.insert(attribute(13, ValueType::Double));
  schema.insert(attribute(14, ValueType::Ref, {.indexed = true}));
  schema.insert(attribute(15, ValueType::Keyword));
  core::Idents idents;
  // Each ident must carry the id its attribute has in the schema above, since clauses name
  // attributes by keyword.
  idents.insert(core::Keyword::parse("person/name"), 10);
  idents.insert(core::Keyword::parse("person/age"), 11);
  idents.insert(core::Keyword::parse("link/next"), 12);
  idents.insert(core::Keyword::parse("person/score"), 13);
  idents.insert(core::Keyword::parse("person/friend"), 14);
  idents.insert(core::Keyword::parse("person/tag"), 15);
  core::KeywordInterner interner;
  // A keyword value is stored as its interned id, so the same interner has to go into the database
  // for that id to lead back to :t/x. It is interned here, before the interner is moved away.
  std::uint64_t tx_kw = interner.intern(core::Keyword::parse("t/x"));
  auto d = [](core::EntityId e, core::EntityId a, Value v) {
    return core::Datom{e, a, std::move(v), kTx1, true};
  };
  std::vector<core::Datom> datoms = {
      d(100, 10, Value::of_str("ann")),  d(100, 11, Value::of_long(30)),
      d(100, 13, Value::of_double(1.5)), d(100, 14, Value::of_ref(101)),
      d(100, 15, Value::of_keyword(tx_kw)),
      d(101, 10, Value::of_str("bob")),  d(101, 11, Value::of_long(40)),
      d(101, 13, Value::of_double(2.0)), d(101, 14, Value::of_ref(102)),
      d(102, 10, Value::of_str("cy")),   d(102, 11, Value::of_long(30)),
  };
  // The loop stops at 204, whose link points to 205; 205 is therefore only a target and has no
  // datoms of its own.
  for (core::EntityId e = 200; e < 205; ++e) datoms.push_back(d(e, 12, Value::of_ref(e + 1)));
  datoms.push_back(d(300, 12, Value::of_ref(301)));
  datoms.push_back(d(301, 12, Value::of_ref(302)));
  datoms.push_back(d(302, 12, Value::of_ref(300)));
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
}

// A form that does not parse marks the test as failed and yields a default clause, so the failed
// result is never dereferenced.
inline Clause clause(const Edn& x) {
  auto c = parse_clause(x);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : Clause{};
}

// Keeps the order given, so a test can pick a clause by its position.
inline ClauseList clauses(std::initializer_list<Edn> xs) {
  ClauseList out;
  for (const Edn& x : xs) out.push_back(clause(x));
  return out;
}

// As with a single clause, a parse failure is recorded and the test goes on, here with no rules.
inline std::vector<RuleDef> rules(const Edn& x) {
  auto r = parse_rules(x);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : std::vector<RuleDef>{};
}

// A context over `sources` whose table holds every variable of `cs`, `rs` and `extra`.
inline std::unique_ptr<ExecCtx> make_ctx(Sources sources, const ClauseList& cs,
                                         const std::vector<RuleDef>& rs = {},
                                         std::initializer_list<std::string_view> extra = {}) {
  // Every name has to be added before the table is built, because ids follow the sorted names and
  // a later one would shift the others.
  VarTableBuilder b;
  b.add_clauses(cs);
  b.add_rules(rs);
  // Needed for variables that occur in seed rows alone, such as a ?b that no clause mentions.
  for (std::string_view v : extra) b.add(v);
  return std::make_unique<ExecCtx>(std::move(sources), rs, std::move(b).build());
}

// Patterns that name no source read from "$"; any other source name is unknown to a context made
// from this.
inline Sources people_sources() { return Sources{{"$", people_db()}}; }

// A row binding the named variables of `ctx`.
inline Row row(const ExecCtx& ctx, std::initializer_list<std::pair<std::string_view, Value>> kv) {
  Row r;
  for (const auto& [name, v] : kv) {
    auto id = ctx.vars.find(name);
    // An unknown name fails the test and is skipped; passing it to make_ctx as an extra gives it
    // an id.
    EXPECT_TRUE(id.has_value()) << name;
    if (id) r.bind(*id, v);
  }
  return r;
}

// Keeps the order of the rows, so comparing the texts also checks how the result is sorted.
inline std::vector<std::string> show(const ExecCtx& ctx, const RowList& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(debug(r, ctx.vars));
  return out;
}

// Evaluates `cs` from one empty row (or `seed`) with an empty call stack.
inline QueryResult<RowList> run(ExecCtx& ctx, const ClauseList& cs, RowList seed = {Row()}) {
  CallStack stack;
  // The default seed is one row with no bindings, which clauses can extend; an empty list would
  // offer no row to start from.
  auto r = eval_clauses(ctx, cs, std::move(seed), stack);
  // Checked before the result is looked at, so the call stack must be unwound after an error too.
  EXPECT_TRUE(stack.empty());
  return r;
}

// Matches how debug prints a Ref, so ref(101) gives "Ref(EntityId(101))" for use inside an
// expected row text.
inline std::string ref(std::uint64_t e) { return "Ref(EntityId(" + std::to_string(e) + "))"; }

}  // namespace velsar::query::support
