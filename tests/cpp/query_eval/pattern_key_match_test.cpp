// Data patterns test constants and read entity ids and fixed-width values from index key bytes.
// These tests hold the byte-level matching to value_match, checked datom by datom: over values
// whose encodings are close (Long, Instant and Ref of one number, texts with 0x00 bytes, texts
// that are prefixes of each other), under short keys and under the full keys of the History view,
// in each of the four indexes.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/indexes.hpp"
#include "eval_fixture.hpp"
#include "query/pattern/pattern.hpp"
#include "query/pattern/pattern_terms.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query::support {
namespace {

using core::Datom;
using core::EntityId;
using core::ValueType;

constexpr EntityId kAny = 20;      // not in the schema: values keep their variant
constexpr EntityId kText = 21;     // Str
constexpr EntityId kFriend = 22;   // Ref, indexed (Avet)
constexpr EntityId kScore = 23;    // Long, indexed (Avet)
constexpr std::uint64_t kTx2 = core::tx_entity_id(2);

std::vector<Value> tricky_values() {
  using std::string_literals::operator""s;
  return {
      Value::of_long(5),
      Value::of_instant(5),
      Value::of_ref(5),
      Value::of_long(-1),
      Value::of_instant(-1),
      Value::of_ref((std::uint64_t{1} << 63) + 5),
      Value::of_long(std::numeric_limits<std::int64_t>::min()),
      Value::of_double(5.0),
      Value::of_double(-0.0),
      Value::of_keyword(5),
      Value::of_bool(true),
      Value::of_uuid((core::Uuid{5} << 64) | 7),
      Value::of_str("a"),
      Value::of_str("a\0"s),
      Value::of_str("a\0b"s),
      Value::of_str("a\0\0"s),
      Value::of_str(""),
      Value::of_bytes("a\0b"s),
  };
}

// Entities 1.. each hold one tricky value under kAny; texts under kText; refs under kFriend;
// longs under kScore. Transaction 2 retracts two facts, so the History view holds both datoms.
std::shared_ptr<const db::Db> tricky_db() {
  using std::string_literals::operator""s;
  core::Schema schema;
  schema.insert(attribute(kText, ValueType::Str));
  schema.insert(attribute(kFriend, ValueType::Ref, {.indexed = true}));
  schema.insert(attribute(kScore, ValueType::Long, {.indexed = true}));
  std::vector<Datom> datoms;
  const std::vector<Value> values = tricky_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    datoms.push_back(Datom{i + 1, kAny, values[i], kTx1, true});
  }
  const std::vector<std::string> texts = {"x", "x\0y"s, "x\0"s, "y"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    datoms.push_back(Datom{50 + i, kText, Value::of_str(texts[i]), kTx1, true});
  }
  for (EntityId e = 60; e < 64; ++e) {
    datoms.push_back(Datom{e, kFriend, Value::of_ref(5 + (e % 2)), kTx1, true});
    datoms.push_back(Datom{e, kScore, Value::of_long(5 - static_cast<std::int64_t>(e % 2)), kTx1,
                           true});
  }
  datoms.push_back(Datom{60, kFriend, Value::of_ref(5), kTx2, false});
  datoms.push_back(Datom{52, kText, Value::of_str("x\0"s), kTx2, false});
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      2, std::move(schema), core::Idents(), core::KeywordInterner(), std::move(datoms)));
}

std::optional<EntityId> id_of(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (v->is(ValueType::Ref)) return v->as_ref();
  if (v->is(ValueType::Long) && v->as_long() >= 0) return static_cast<EntityId>(v->as_long());
  return std::nullopt;
}

// The rows a pattern [?e ?a ?v] (with some places seeded) must give, worked out datom by datom
// over the view: a seeded value is first coerced to the type of a seeded attribute that the
// schema knows; it then matches whatever value_match accepts. Where the scan puts the value
// into its key prefix, in the form brought to the attribute's type, that is the datoms holding
// exactly that form (all of them, under a well-typed attribute).
std::set<std::string> expected_rows(const db::Db& database, const ExecCtx& ctx,
                                    std::optional<Value> e, std::optional<Value> a,
                                    std::optional<Value> v) {
  const std::optional<EntityId> attr = id_of(a);
  std::optional<Value> wanted = v;  // the seed itself stays in the row
  if (v && attr) {
    if (const core::Attribute* known = database.schema().find(*attr)) {
      wanted = coerce_for_type(*v, known->value_type);
    }
  }
  const core::Attribute* typed = attr ? database.schema().find(*attr) : nullptr;
  const std::optional<Value> in_prefix =
      wanted && typed ? patterns::prefix_value(*wanted, typed->value_type) : std::nullopt;
  const bool covered =
      attr && in_prefix && !id_of(e) && db::avet_covered(database.schema(), *attr);
  const ScanChoice scan = choose_scan(id_of(e).has_value(), attr.has_value(),
                                      in_prefix.has_value(),
                                      in_prefix && in_prefix->is(ValueType::Ref), covered);
  std::set<std::string> out;
  const db::IndexMap& eavt = database.indexes()[core::Index::Eavt];
  for (auto it = eavt.begin(); it != eavt.end(); ++it) {
    const Datom& d = *it.value();
    if (e && !value_match(Value::of_ref(d.e), *e)) continue;
    if (a && !value_match(Value::of_ref(d.a), *a)) continue;
    if (wanted && !(scan.use_value ? d.v == *in_prefix : value_match(d.v, *wanted))) continue;
    Row r = row(ctx, {{"?e", e ? *e : Value::of_ref(d.e)},
                      {"?a", a ? *a : Value::of_ref(d.a)},
                      {"?v", v ? *v : d.v}});
    out.insert(debug(r, ctx.vars));
  }
  return out;
}

std::set<std::string> actual_rows(ExecCtx& ctx, const ClauseList& cs, const Row& seed) {
  auto out = run(ctx, cs, RowList{seed});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  std::set<std::string> rows;
  if (out) {
    for (const Row& r : *out) rows.insert(debug(r, ctx.vars));
  }
  return rows;
}

struct Seed {
  std::optional<Value> e, a, v;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  const std::vector<Value> attrs = {Value::of_ref(kAny),    Value::of_ref(kText),
                                    Value::of_ref(kFriend), Value::of_long(kScore),
                                    Value::of_long(-3),     Value::of_str("x")};
  for (const Value& v : tricky_values()) {
    out.push_back({std::nullopt, std::nullopt, v});                  // the whole Eavt
    out.push_back({std::nullopt, Value::of_ref(kAny), v});           // Aevt, value on key bytes
    out.push_back({std::nullopt, Value::of_ref(kFriend), v});        // Avet
    out.push_back({std::nullopt, Value::of_ref(kScore), v});         // Avet
    out.push_back({Value::of_long(3), std::nullopt, v});             // Eavt by entity
    out.push_back({Value::of_ref(61), Value::of_long(kFriend), v});  // Eavt to the value
  }
  for (const Value& a : attrs) {
    out.push_back({std::nullopt, a, std::nullopt});
    out.push_back({Value::of_ref(61), a, std::nullopt});
  }
  for (const char* t : {"x", "y", ""}) out.push_back({std::nullopt, Value::of_ref(kText), Value::of_str(t)});
  using std::string_literals::operator""s;
  for (const std::string& t : {"x\0y"s, "x\0"s, "x\0\0"s}) {
    out.push_back({std::nullopt, Value::of_ref(kText), Value::of_str(t)});
  }
  out.push_back({Value::of_instant(61), std::nullopt, std::nullopt});  // never an entity
  out.push_back({Value::of_long(-1), std::nullopt, std::nullopt});
  out.push_back({std::nullopt, std::nullopt, std::nullopt});
  return out;
}

void check_all_seeds(const std::shared_ptr<const db::Db>& database) {
  ClauseList cs = clauses({vec({sym("?e"), sym("?a"), sym("?v")})});
  for (const Seed& s : seeds()) {
    auto ctx = make_ctx(Sources{{"$", database}}, cs);
    Row seed;
    if (s.e) seed.bind(*ctx->vars.find("?e"), *s.e);
    if (s.a) seed.bind(*ctx->vars.find("?a"), *s.a);
    if (s.v) seed.bind(*ctx->vars.find("?v"), *s.v);
    const std::string label = debug(seed, ctx->vars);
    EXPECT_EQ(actual_rows(*ctx, cs, seed), expected_rows(*database, *ctx, s.e, s.a, s.v))
        << "seed " << label;
  }
}

TEST(EvalPatternKeys, ShortKeyMatchingAgreesWithValueMatchDatomByDatom) {
  check_all_seeds(tricky_db());
}

TEST(EvalPatternKeys, FullKeyMatchingInTheHistoryViewAgreesWithValueMatch) {
  auto history = std::make_shared<const db::Db>(tricky_db()->history());
  ASSERT_TRUE(history->indexes().full_keys);
  check_all_seeds(history);
}

// Texts and bytes bound from keys are the datoms' own, also when many distinct ones (more than
// the emitter's table of recent texts holds) repeat in turn, Str and Bytes share their bytes,
// and lengths lie on both sides of the limit of a key held in line; under short and full keys.
TEST(EvalPatternKeys, RepeatedTextsReadFromKeysAreTheDatomsOwn) {
  std::vector<Datom> datoms;
  for (EntityId e = 1; e <= 600; ++e) {
    const std::size_t which = (e * 7) % 150;
    const std::string text = "t" + std::to_string(which) + std::string(which % 30, '-');
    const Value v = which % 3 == 0 ? Value::of_bytes(text) : Value::of_str(text);
    datoms.push_back(Datom{e, kAny, v, kTx1, true});
  }
  auto database = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, core::Schema(), core::Idents(), core::KeywordInterner(), std::move(datoms)));
  ClauseList cs = clauses({vec({sym("?e"), sym("?a"), sym("?v")})});
  for (const auto& view : {database, std::make_shared<const db::Db>(database->history())}) {
    auto ctx = make_ctx(Sources{{"$", view}}, cs);
    Row seed;
    seed.bind(*ctx->vars.find("?a"), Value::of_ref(kAny));
    const std::set<std::string> rows = actual_rows(*ctx, cs, seed);
    EXPECT_EQ(rows.size(), 600u);
    EXPECT_EQ(rows, expected_rows(*view, *ctx, std::nullopt, Value::of_ref(kAny), std::nullopt))
        << (view->indexes().full_keys ? "full keys" : "short keys");
  }
}

// Entities and Refs bound from Avet and Vaet keys come from the end of the key, before the
// transaction suffix of a full key.
TEST(EvalPatternKeys, EntityReadFromTheEndOfAvetAndVaetKeys) {
  for (bool full : {false, true}) {
    auto database = full ? std::make_shared<const db::Db>(tricky_db()->history()) : tricky_db();
    ClauseList by_ref = clauses({vec({sym("?e"), lng(kFriend), sym("?v")})});
    auto ctx = make_ctx(Sources{{"$", database}}, by_ref);
    auto out = run(*ctx, by_ref, RowList{row(*ctx, {{"?v", Value::of_ref(5)}})});
    ASSERT_TRUE(out.has_value());
    // Entity 60's friend 5 was retracted: only the History view still shows it.
    std::vector<std::string> want;
    for (EntityId e : full ? std::vector<EntityId>{60, 62} : std::vector<EntityId>{62}) {
      want.push_back("{?e: " + core::debug(Value::of_ref(e)) + ", ?v: " +
                     core::debug(Value::of_ref(5)) + "}");
    }
    EXPECT_EQ(show(*ctx, *out), want) << (full ? "full keys" : "short keys");
  }
}

}  // namespace
}  // namespace velsar::query::support
