/*
 * Tests the conversions between EDN data and the query engine's core values. Each test feeds a
 * table or a few literals to one function: edn_to_value for reading, value_to_edn for printing,
 * coerce_for_type for fitting a value to an attribute's type, and input_value for query inputs,
 * including lookup refs. The fixture builds a fresh small database for each test, because keywords
 * and lookup refs can be resolved only against one.
 */
#include "query/values/boundary.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "db/db.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query {
namespace {

using namespace velsar::test;
using core::Value;
using core::ValueType;

constexpr core::EntityId kName = 100;   // :person/name, Str, unique identity
constexpr core::EntityId kAge = 101;    // :person/age, Long, not indexed
constexpr core::EntityId kScore = 102;  // :person/score, Double, indexed
constexpr std::uint64_t kTx = core::tx_entity_id(1);

// A small database: :person/name, :person/age and :person/score, entities 1 and 2, and the
// keywords :color/red (id 0) and :color/blue (id 1) interned.
class BoundaryTest : public ::testing::Test {
 protected:
  // Entity 1 has a name and an age, entity 2 a name and a score. The lookups below rely on each
  // value occurring once.
  void SetUp() override {
    core::Schema schema;
    schema.insert({kName, ValueType::Str, core::Cardinality::One, core::Unique::Identity});
    schema.insert({kAge, ValueType::Long, core::Cardinality::One, std::nullopt});
    schema.insert({kScore, ValueType::Double, core::Cardinality::One, std::nullopt, false, true});
    core::Idents idents;
    idents.insert(core::Keyword::parse("person/name"), kName);
    idents.insert(core::Keyword::parse("person/age"), kAge);
    idents.insert(core::Keyword::parse("person/score"), kScore);
    // This ident names an entity that has no schema entry, so a lookup through it gets past the
    // ident step and then fails to resolve.
    idents.insert(core::Keyword::parse("person/other"), 999);
    core::KeywordInterner interner;
    // Ids follow the order of interning from 0, so swapping these two lines would change the
    // expected Keyword numbers.
    interner.intern(core::Keyword::parse("color/red"));
    interner.intern(core::Keyword::parse("color/blue"));
    std::vector<core::Datom> datoms = {
        {1, kName, Value::of_str("ann"), kTx, true},
        {2, kName, Value::of_str("bob"), kTx, true},
        {1, kAge, Value::of_long(30), kTx, true},
        {2, kScore, Value::of_double(7.0), kTx, true},
    };
    db_ = db::Db::from_current_snapshot(1, std::move(schema), std::move(idents),
                                        std::move(interner), std::move(datoms));
  }

  db::Db db_;
};

// Turns a missing result into "none", so one string column can describe both converted and refused
// input.
std::string shown(const std::optional<Value>& v) { return v ? core::debug(*v) : "none"; }

// Unconvertible input gives no value rather than an error. A #tx number is moved into the
// transaction id range: 5 becomes 2^42 + 5, while 2^42 itself stays as it is. A #uuid string is
// hex in either case with at most one leading plus. Its value, not its length, must fit 128 bits:
// 34 digits starting with 00 pass, but 1 followed by 32 zeros is 2^128 and is refused. Tags are
// case-sensitive, so #TX is not #tx.
TEST_F(BoundaryTest, EdnToValueByKind) {
  struct Case {
    Edn edn;
    std::string value;
  } cases[] = {
      {Edn::nil(), "none"},
      {Edn::bool_(true), "Bool(true)"},
      {lng(-5), "Long(-5)"},
      {dbl(1.5), "Double(TotalF64(1.5))"},
      {str("a"), "Str(\"a\")"},
      {kw("color/blue"), "Keyword(1)"},
      {kw("color/green"), "Keyword(18446744073709551615)"},
      {sym("x"), "none"},
      {vec({lng(1)}), "none"},
      {lst(), "none"},
      {edn_map({}), "none"},
      {Edn::set({}), "none"},
      {tagged("tx", lng(5)), "Ref(EntityId(4398046511109))"},
      {tagged("tx", lng(std::int64_t{1} << 42)), "Ref(EntityId(4398046511104))"},
      {tagged("tx", lng(-1)), "none"},
      {tagged("eid", lng(0)), "Ref(EntityId(0))"},
      {tagged("eid", lng(-3)), "none"},
      {tagged("eid", str("1")), "none"},
      {tagged("inst", lng(-1000)), "Instant(-1000)"},
      {tagged("inst", str("2020-01-01")), "none"},
      {tagged("uuid", str("+ff")), "Uuid(255)"},
      {tagged("uuid", str("FF")), "Uuid(255)"},
      {tagged("uuid", str("")), "none"},
      {tagged("uuid", str("+")), "none"},
      {tagged("uuid", str("ab-cd")), "none"},
      {tagged("uuid", str(" ff")), "none"},
      {tagged("uuid", str("ff ")), "none"},
      {tagged("uuid", str("-ff")), "none"},
      {tagged("uuid", str("++ff")), "none"},
      {tagged("uuid", str("0x1")), "none"},
      {tagged("uuid", str(std::string(32, 'f'))), "Uuid(340282366920938463463374607431768211455)"},
      {tagged("uuid", str("00" + std::string(32, 'f'))), "Uuid(340282366920938463463374607431768211455)"},
      {tagged("uuid", str("1" + std::string(32, '0'))), "none"},
      {tagged("uuid", lng(1)), "none"},
      {tagged("bytes", str("00")), "none"},
      {tagged("kw", lng(1)), "none"},
      {tagged("TX", lng(1)), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(edn_to_value(&db_, c.edn)), c.value) << core::to_string(c.edn);
  // Without a database even an interned keyword gets the unknown id, 2^64 - 1, instead of failing.
  EXPECT_EQ(shown(edn_to_value(nullptr, kw("color/red"))), "Keyword(18446744073709551615)");
}

// Ids are unsigned 64-bit but EDN integers are signed, so large ones need a rule: a Ref of 2^63 or
// more is clamped to 2^63 - 1, and a keyword id in that range prints as -1. A smaller keyword id
// with no interned name, such as 7, keeps its number under #kw. A uuid is padded to 32 hex digits,
// so 255 ends in ff after 30 zeros.
TEST_F(BoundaryTest, ValueToEdnByVariant) {
  struct Case {
    Value value;
    std::string edn;
  } cases[] = {
      {Value::of_bool(false), "false"},
      {Value::of_long(-7), "-7"},
      {Value::of_double(3.0), "3.0"},
      {Value::of_instant(1000), "#inst 1000"},
      {Value::of_uuid(255), "#uuid \"000000000000000000000000000000ff\""},
      {Value::of_keyword(0), ":color/red"},
      {Value::of_keyword(7), "#kw 7"},
      {Value::of_keyword(kUnknownKeywordId), "#kw -1"},
      {Value::of_keyword(std::uint64_t{1} << 63), "#kw -1"},
      {Value::of_str("a\"b"), "\"a\\\"b\""},
      {Value::of_bytes(std::string_view("\x00\xAB", 2)), "#bytes \"00ab\""},
      {Value::of_bytes(std::string_view()), "#bytes \"\""},
      {Value::of_ref(5), "5"},
      {Value::of_ref(std::uint64_t{1} << 63), "9223372036854775807"},
      {Value::of_ref(~std::uint64_t{0}), "9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::to_string(value_to_edn(db_, c.value)), c.edn) << core::debug(c.value);
  // An unknown keyword survives the trip only as #kw -1.
  auto unknown = edn_to_value(&db_, kw("no/such"));
  EXPECT_EQ(value_to_edn(db_, *unknown), tagged("kw", lng(-1)));
}

// A value that cannot be widened comes back unchanged instead of raising an error; -1 as a Ref
// stays Long(-1), since entity ids are unsigned. Widening to Double may round: 2^53 + 1 becomes
// 2^53.
TEST_F(BoundaryTest, CoerceWidensLongsOnly) {
  struct Case {
    Value in;
    ValueType type;
    std::string out;
  } cases[] = {
      {Value::of_long(3), ValueType::Double, "Double(TotalF64(3.0))"},
      {Value::of_long(9007199254740993), ValueType::Double, "Double(TotalF64(9007199254740992.0))"},
      {Value::of_long(-3), ValueType::Instant, "Instant(-3)"},
      {Value::of_long(3), ValueType::Ref, "Ref(EntityId(3))"},
      {Value::of_long(-1), ValueType::Ref, "Long(-1)"},
      {Value::of_long(3), ValueType::Str, "Long(3)"},
      {Value::of_double(1.5), ValueType::Long, "Double(TotalF64(1.5))"},
      {Value::of_instant(3), ValueType::Ref, "Instant(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::debug(coerce_for_type(c.in, c.type)), c.out);
}

TEST_F(BoundaryTest, InputValueResolvesLookupRefs) {
  // Folds success and failure into one string, so each expectation below can name either a value
  // or an error message.
  auto input = [&](const Edn& e) -> std::string {
    auto r = input_value(&db_, e);
    return r ? core::debug(*r) : r.error().message();
  };
  EXPECT_EQ(input(lng(5)), "Long(5)");
  EXPECT_EQ(input(vec({kw("person/name"), str("bob")})), "Ref(EntityId(2))");
  // Not covered: found by scanning; the Long is coerced to the Double attribute's type.
  EXPECT_EQ(input(vec({kw("person/age"), lng(30)})), "Ref(EntityId(1))");
  // Entity 2's score is stored as Double 7.0; without coercion the Long 7 would have a different
  // type from the stored value.
  EXPECT_EQ(input(vec({kw("person/score"), lng(7)})), "Ref(EntityId(2))");
  EXPECT_EQ(input(vec({kw("person/name"), str("cy")})),
            "type error: lookup ref [:person/name \"cy\"] did not resolve");
  EXPECT_EQ(input(vec({kw("person/other"), lng(1)})),
            "type error: lookup ref [:person/other 1] did not resolve");
  // An ident the database does not know has its own error, distinct from a known ident whose value
  // matches nothing.
  EXPECT_EQ(input(vec({kw("no/such"), str("bob")})), "unknown ident :no/such");
  EXPECT_EQ(input(vec({kw("person/name"), vec()})), "type error: bad lookup ref value []");
  // Only a vector of exactly two items is tried as a lookup ref; the same items in a list, or a
  // third item, fail as ordinary inputs.
  EXPECT_EQ(input(lst({kw("person/name"), str("bob")})),
            "type error: cannot convert input (:person/name \"bob\")");
  EXPECT_EQ(input(vec({kw("person/name"), str("bob"), lng(1)})),
            "type error: cannot convert input [:person/name \"bob\" 1]");
  EXPECT_EQ(input(Edn::nil()), "type error: cannot convert input nil");

  // A lookup ref needs a database to resolve against, so with a null one the vector is reported as
  // an input that cannot be converted.
  auto no_db = input_value(nullptr, vec({kw("person/name"), str("bob")}));
  ASSERT_FALSE(no_db.has_value());
  EXPECT_EQ(no_db.error().message(), "type error: cannot convert input [:person/name \"bob\"]");
}

}  // namespace
}  // namespace velsar::query
