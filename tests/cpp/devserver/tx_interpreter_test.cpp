// The stand-in transactor's reading of transaction data, called directly: tempids, lookup refs,
// upserts, cardinality, the net change, attribute definitions, values of every type, refusals.
#include "testing/tx_interpreter.hpp"

#include <gtest/gtest.h>

#include "core/keyword.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::standin {
namespace {

using core::Datom;
using core::Edn;
using core::EntityId;
using core::Value;
using velsar::test::dbl;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::tagged;
using velsar::test::vec;

// Builds the map that defines an attribute. The type, cardinality and uniqueness are given as
// short names and get their prefix here: "long" becomes :db.type/long. Without `unique` the key is
// left out of the map altogether.
Edn attr(std::string_view ident, std::string_view type, std::string_view cardinality,
         std::optional<std::string_view> unique = std::nullopt) {
  Edn::Entries e;
  e.emplace_back(kw("db/ident"), kw(ident));
  e.emplace_back(kw("db/valueType"), kw(std::string("db.type/") + std::string(type)));
  e.emplace_back(kw("db/cardinality"), kw(std::string("db.cardinality/") + std::string(cardinality)));
  if (unique) e.emplace_back(kw("db/unique"), kw(std::string("db.unique/") + std::string(*unique)));
  return Edn::map(std::move(e));
}

// The entity is any Edn, so the same helper serves for a tempid string, an entity id, a lookup ref
// and an ident keyword.
Edn add(Edn e, std::string_view a, Edn v) { return vec({kw("db/add"), std::move(e), kw(a), std::move(v)}); }
Edn retract(Edn e, std::string_view a, Edn v) {
  return vec({kw("db/retract"), std::move(e), kw(a), std::move(v)});
}

// Keeps a database value, the next free entity id and a clock, and runs each transaction on the
// result of the one before. No server is involved. SetUp commits the attributes as transaction 1,
// so the first transaction of a test is t 2.
class TxInterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two kinds of uniqueness are both here because they behave differently: a tempid with a
    // held "identity" value resolves to its holder, while a held "value" is a conflict.
    run_ok(vec({attr("person/name", "string", "one", "identity"),
                attr("person/email", "string", "one", "value"),
                attr("person/age", "long", "one"),
                attr("person/friend", "ref", "many"),
                attr("person/nick", "string", "many"),
                attr("person/uuid", "uuid", "one")}));
  }

  // Runs a transaction and keeps its result; fails the test on a refusal.
  TxOutcome run_ok(const Edn& forms) {
    // The interpreter takes the database and returns a new one in its outcome, but moves `next`
    // forward in place. The clock goes up first, so SetUp runs at 1001 and the first transaction
    // of a test at 1002.
    auto out = interpret_transaction(db, forms, ++clock, next);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    // On a refusal the caller gets an outcome with the unchanged database, so the test can carry
    // on to report its other checks.
    if (!out) return TxOutcome{.db_after = db};
    db = out->db_after;
    return *out;
  }

  // Runs a transaction that must be refused and returns the message. The fixture's database is not
  // replaced, and `next` must not have moved, so a refusal uses up no entity ids. The clock does
  // move on.
  std::string refusal(const Edn& forms) {
    EntityId before = next;
    auto out = interpret_transaction(db, forms, ++clock, next);
    EXPECT_FALSE(out);
    EXPECT_EQ(next, before);
    return out ? std::string() : out.error();
  }

  // The ident must already be known, because the result of the lookup is used without a check.
  EntityId id(std::string_view ident) const { return *db.idents().entid(core::Keyword::parse(ident)); }
  std::vector<Value> values(EntityId e, std::string_view a) const { return db.values(e, id(a)); }
  // The name is a unique identity, so a name that is already held gives back the entity that holds
  // it instead of making another.
  EntityId person(std::string_view name) {
    auto out = run_ok(vec({edn_map({{kw("db/id"), str("p")}, {kw("person/name"), str(name)}})}));
    return out.tempids.at("p");
  }

  db::Db db = bootstrap_db();
  EntityId next = kFirstUserEntity;
  std::int64_t clock = 1000;
};

TEST_F(TxInterpreterTest, DefinitionsInstallAttributesAndIdents) {
  const core::Attribute* name = db.schema().find(id("person/name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->value_type, core::ValueType::Str);
  EXPECT_EQ(name->cardinality, core::Cardinality::One);
  EXPECT_EQ(name->unique, core::Unique::Identity);
  EXPECT_EQ(db.schema().find(id("person/friend"))->cardinality, core::Cardinality::Many);
  EXPECT_EQ(db.schema().find(id("person/email"))->unique, core::Unique::Value);
  // All six definitions were installed by the one transaction in SetUp.
  EXPECT_EQ(db.basis_t(), 1u);
  EXPECT_GE(id("person/name"), kFirstUserEntity);
}

TEST_F(TxInterpreterTest, DefiningAgainChangesNothingAndChangingAFlagChangesTheSchema) {
  auto again = run_ok(vec({attr("person/age", "long", "one")}));
  EXPECT_FALSE(again.naming_changed);
  // Each fact of the definition already holds, so none of them is written again.
  EXPECT_EQ(again.datoms.size(), 1u);  // the instant alone
  // For an attribute that exists, the map needs only the ident and the part that changes. The
  // value type and the rest stay as they were.
  auto indexed = run_ok(vec({edn_map({{kw("db/ident"), kw("person/age")},
                                      {kw("db/index"), Edn::bool_(true)}})}));
  EXPECT_TRUE(indexed.naming_changed);
  EXPECT_TRUE(db.schema().find(id("person/age"))->indexed);
  auto many = run_ok(vec({edn_map({{kw("db/ident"), kw("person/age")},
                                   {kw("db/cardinality"), kw("db.cardinality/many")}})}));
  EXPECT_TRUE(many.naming_changed);
  EXPECT_EQ(db.schema().find(id("person/age"))->cardinality, core::Cardinality::Many);
  // A plain ident names an entity without making it an attribute.
  auto color = run_ok(vec({edn_map({{kw("db/ident"), kw("color/red")}})}));
  EXPECT_TRUE(color.naming_changed);
  // The entity has an ident but no value type, so the schema has no attribute for it.
  EXPECT_EQ(db.schema().find(id("color/red")), nullptr);
}

TEST_F(TxInterpreterTest, TempidsGetNewIdsInOrderOfFirstAppearance) {
  // "b" appears first as an entity and "a" next as a ref value, before its own form, and that
  // already counts as its appearance. If "b" gets n, then "a" gets n+1, the unnamed map n+2 and
  // "c" n+3.
  auto out = run_ok(vec({add(str("b"), "person/friend", str("a")),
                         add(str("a"), "person/age", lng(1)),
                         edn_map({{kw("person/age"), lng(2)}}),
                         add(str("c"), "person/age", lng(3))}));
  // Four entities were made, but only the three with a tempid are listed. The size is asserted
  // before the lookups, since indexing a map with a missing key would add it.
  ASSERT_EQ(out.tempids.size(), 3u);
  EXPECT_EQ(out.tempids["b"] + 1, out.tempids["a"]);
  // The map without :db/id takes the id after "a"; it is not reported.
  EXPECT_EQ(out.tempids["a"] + 2, out.tempids["c"]);
  EXPECT_EQ(values(out.tempids["b"], "person/friend"), std::vector{Value::of_ref(out.tempids["a"])});
  // The counter stands just past the last id given out, ready for the next transaction.
  EXPECT_EQ(next, out.tempids["c"] + 1);
}

TEST_F(TxInterpreterTest, CardinalityOneReplacesAndRepeatsAddNothing) {
  EntityId ann = person("Ann");
  const EntityId age = id("person/age");
  run_ok(vec({add(lng(ann), "person/age", lng(30))}));
  auto replaced = run_ok(vec({add(lng(ann), "person/age", lng(31))}));
  // The retraction of the old value carries this transaction, not the one that first asserted 30.
  const EntityId tx = core::tx_entity_id(db.basis_t());
  // Replacing 30 by 31 gives a retraction, an assertion and the instant, in that order.
  ASSERT_EQ(replaced.datoms.size(), 3u);
  EXPECT_EQ(replaced.datoms[0], (Datom{ann, age, Value::of_long(30), tx, false}));
  EXPECT_EQ(replaced.datoms[1], (Datom{ann, age, Value::of_long(31), tx, true}));
  EXPECT_EQ(replaced.datoms[2].a, db::kTxInstantAttr);
  auto repeated = run_ok(vec({add(lng(ann), "person/age", lng(31))}));
  // The value 31 already holds, so only the instant is written and no retraction and assertion of
  // the same value appear.
  EXPECT_EQ(repeated.datoms.size(), 1u);
  EXPECT_EQ(values(ann, "person/age"), std::vector{Value::of_long(31)});
}

TEST_F(TxInterpreterTest, RetractionsAndTheNetChange) {
  EntityId ann = person("Ann");
  run_ok(vec({edn_map({{kw("db/id"), lng(ann)}, {kw("person/nick"), vec({str("a"), str("b")})}})}));
  // Retracting what does not hold adds nothing; asserting and retracting in one transaction
  // leaves nothing; a retraction and an assertion of the same entity come out in that order.
  auto out = run_ok(vec({retract(lng(ann), "person/nick", str("zz")),
                         add(lng(ann), "person/nick", str("c")),
                         retract(lng(ann), "person/nick", str("c")),
                         add(lng(ann), "person/nick", str("d")),
                         retract(lng(ann), "person/nick", str("a"))}));
  // From "a" and "b": "zz" was never held and drops out, "c" is added and taken away again, "d" is
  // new and "a" goes. That leaves one retraction, one assertion and the instant. The retraction of
  // "a" comes first although its form was written last.
  ASSERT_EQ(out.datoms.size(), 3u);
  EXPECT_FALSE(out.datoms[0].added);
  EXPECT_EQ(out.datoms[0].v, Value::of_str("a"));
  EXPECT_TRUE(out.datoms[1].added);
  EXPECT_EQ(out.datoms[1].v, Value::of_str("d"));
  EXPECT_EQ(values(ann, "person/nick"), (std::vector{Value::of_str("b"), Value::of_str("d")}));
}

TEST_F(TxInterpreterTest, LookupRefsIdentsAndUpserts) {
  EntityId ann = person("Ann");
  EntityId bob = person("Bob");
  // A lookup ref may stand for the entity or for the value of a ref attribute. In the map, the
  // outer vector is the collection of friends and the inner one is a single lookup ref; without
  // the outer one, the two elements would stand where the collection belongs.
  run_ok(vec({add(vec({kw("person/name"), str("Ann")}), "person/friend",
                  vec({kw("person/name"), str("Bob")})),
              edn_map({{kw("db/id"), vec({kw("person/name"), str("Bob")})},
                       {kw("person/friend"), vec({vec({kw("person/name"), str("Ann")})})}})}));
  EXPECT_EQ(values(ann, "person/friend"), std::vector{Value::of_ref(bob)});
  EXPECT_EQ(values(bob, "person/friend"), std::vector{Value::of_ref(ann)});
  // A tempid asserting a held unique-identity value names its holder; no entity is made.
  EntityId before = next;
  auto up = run_ok(vec({edn_map({{kw("db/id"), str("x")},
                                 {kw("person/name"), str("Ann")},
                                 {kw("person/age"), lng(5)}})}));
  EXPECT_EQ(up.tempids.at("x"), ann);
  // The tempid was resolved to Ann, so it must not have used up an id along the way.
  EXPECT_EQ(next, before);
  EXPECT_EQ(values(ann, "person/age"), std::vector{Value::of_long(5)});
  // An ident keyword names its entity, as an entity and as a ref value.
  run_ok(vec({edn_map({{kw("db/ident"), kw("color/red")}})}));
  run_ok(vec({add(lng(ann), "person/friend", kw("color/red"))}));
  // The new friend is added to Bob and does not replace him, because the attribute holds many
  // values.
  EXPECT_EQ(values(ann, "person/friend"), (std::vector{Value::of_ref(bob), Value::of_ref(id("color/red"))}));
  // Entity ids also come as #eid.
  run_ok(vec({add(tagged("eid", lng(static_cast<std::int64_t>(bob))), "person/age", lng(7))}));
  EXPECT_EQ(values(bob, "person/age"), std::vector{Value::of_long(7)});
}

TEST_F(TxInterpreterTest, ValuesOfEveryType) {
  // One attribute for each value type, since the type of the attribute decides how the same Edn is
  // read.
  run_ok(vec({attr("v/bool", "boolean", "one"), attr("v/long", "long", "one"),
              attr("v/double", "double", "one"), attr("v/instant", "instant", "one"),
              attr("v/uuid", "uuid", "one"), attr("v/keyword", "keyword", "one"),
              attr("v/string", "string", "one"), attr("v/bytes", "bytes", "one"),
              attr("v/ref", "ref", "one")}));
  // The string "e" is a tempid both at :db/id and under the ref attribute, so the entity refers to
  // itself, whereas a string under a string attribute is plain text. Instants, uuids and bytes
  // need their tag.
  auto out = run_ok(vec({edn_map({{kw("db/id"), str("e")},
                                  {kw("v/bool"), Edn::bool_(true)},
                                  {kw("v/long"), lng(-5)},
                                  {kw("v/double"), dbl(1.5)},
                                  {kw("v/instant"), tagged("inst", lng(1700000000000))},
                                  {kw("v/uuid"), tagged("uuid", str("0123456789abcdef0123456789ABCDEF"))},
                                  {kw("v/keyword"), kw("k/w")},
                                  {kw("v/string"), str("text")},
                                  {kw("v/bytes"), tagged("bytes", str("00ff10"))},
                                  {kw("v/ref"), str("e")}})}));
  EntityId e = out.tempids.at("e");
  // The uuid text has its second half in upper case, and both halves must give the same 64 bits,
  // so hex digits are read without regard to case.
  core::Uuid u = (core::Uuid{0x0123456789abcdefULL} << 64) | 0x0123456789abcdefULL;
  struct Case {
    const char* attr;
    Value v;
  };
  // The keyword is expected as the number the interner gave it, which exists because the
  // transaction interned the name. The bytes are built with an explicit length of 3; otherwise the
  // leading zero byte would end the string at once.
  for (const Case& c : {Case{"v/bool", Value::of_bool(true)}, Case{"v/long", Value::of_long(-5)},
                        Case{"v/double", Value::of_double(1.5)},
                        Case{"v/instant", Value::of_instant(1700000000000)},
                        Case{"v/uuid", Value::of_uuid(u)},
                        Case{"v/keyword", Value::of_keyword(*db.interner().get(core::Keyword::parse("k/w")))},
                        Case{"v/string", Value::of_str("text")},
                        Case{"v/bytes", Value::of_bytes(std::string("\x00\xff\x10", 3))},
                        Case{"v/ref", Value::of_ref(e)}}) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(values(e, c.attr), std::vector{c.v});
  }
}

TEST_F(TxInterpreterTest, TheInstantDatomComesLast) {
  auto out = run_ok(vec({}));
  // Computed from the basis after the commit, so it is the entity of the transaction just run.
  const EntityId tx = core::tx_entity_id(db.basis_t());
  ASSERT_EQ(out.datoms.size(), 1u);
  EXPECT_EQ(out.datoms[0], (Datom{tx, db::kTxInstantAttr, Value::of_instant(clock), tx, true}));
  // The instant can also be looked up by t, and must agree with the datom.
  EXPECT_EQ(db.instants().instant_of(db.basis_t()), clock);
}

TEST_F(TxInterpreterTest, RefusalsNameTheFormAndChangeNothing) {
  EntityId ann = person("Ann");
  // Bob is needed by the case in which one tempid matches two people.
  person("Bob");
  // Ann's id is not fixed by the test, so the expected messages are put together from it.
  const std::string a = std::to_string(ann);
  struct Case {
    Edn forms;
    std::string message;
  };
  // The messages are matched as parts of the full text, so an entry can leave out the quoted form
  // at the end.
  std::vector<Case> cases;
  cases.push_back({edn_map({{kw("person/age"), lng(1)}}), "transaction data must be a vector of forms"});
  cases.push_back({vec({lng(1)}), "unsupported transaction form 1"});
  cases.push_back({vec({vec({kw("db/cas"), lng(ann), kw("person/age"), lng(1), lng(2)})}),
                   "unsupported operation :db/cas"});
  cases.push_back({vec({vec({kw("db/add"), lng(ann), kw("person/age")})}),
                   ":db/add takes an entity, an attribute and a value in [:db/add " + a + " :person/age]"});
  // From here on the shape of the form is right, and the refusal is about what it refers to: an
  // attribute, a value type, a lookup ref or an entity.
  cases.push_back({vec({add(lng(ann), "person/height", lng(1))}), "unknown attribute :person/height"});
  cases.push_back({vec({add(lng(ann), "person/age", str("old"))}), "value \"old\" is not a Long"});
  // A lookup ref has to name one entity at most, which only a unique attribute can promise; ages
  // may repeat.
  cases.push_back({vec({add(vec({kw("person/age"), lng(3)}), "person/age", lng(1))}),
                   "lookup ref [:person/age 3] needs a unique attribute"});
  cases.push_back({vec({add(vec({kw("person/name"), str("Cy")}), "person/age", lng(1))}),
                   "no entity holds lookup ref [:person/name \"Cy\"]"});
  cases.push_back({vec({add(lng(99999), "person/age", lng(1))}), "entity 99999 does not exist"});
  cases.push_back({vec({add(lng(10), "person/age", lng(1))}), "built-in entity 10 cannot be changed"});
  cases.push_back({vec({add(lng(-1), "person/age", lng(1))}), "bad entity id -1"});
  cases.push_back({vec({add(kw("no/such"), "person/age", lng(1))}), "unknown ident :no/such"});
  // A vector is read as several values, which an attribute holding one value cannot take.
  cases.push_back({vec({edn_map({{kw("db/id"), lng(ann)}, {kw("person/age"), vec({lng(1), lng(2)})}})}),
                   "a collection for cardinality-one attribute :person/age"});
  // Within one transaction a later add does not override an earlier one, unlike the same two adds
  // in separate transactions, where the second replaces the first.
  cases.push_back({vec({add(lng(ann), "person/age", lng(1)), add(lng(ann), "person/age", lng(2))}),
                   "two values for one cardinality-one attribute of entity " + a});
  // An email is unique as a value, so "n" becomes a new entity that takes the address, and Ann's
  // claim in the same transaction collides with it. The check therefore covers values asserted
  // together, not only stored ones.
  cases.push_back({vec({add(str("n"), "person/email", str("a@x")), add(lng(ann), "person/email", str("a@x"))}),
                   "unique value of attribute :person/email already held by another entity"});
  // The first form resolves "x" to Ann and the second to Bob, and a tempid can stand for only one
  // of them.
  cases.push_back({vec({add(str("x"), "person/name", str("Ann")), add(str("x"), "person/name", str("Bob"))}),
                   "one tempid names two existing entities"});
  cases.push_back({vec({edn_map({{kw("db/ident"), kw("x/y")}, {kw("db/valueType"), kw("db.type/long")}})}),
                   "attribute definition :x/y needs :db/cardinality"});
  cases.push_back({vec({edn_map({{kw("db/ident"), kw("person/age")}, {kw("db/valueType"), kw("db.type/string")}})}),
                   "attribute :person/age cannot change its value type"});
  cases.push_back({vec({add(lng(ann), "db/txInstant", tagged("inst", lng(5)))}),
                   ":db/txInstant is set by the transactor"});
  // The tag is right, but four hex digits are too few for a uuid.
  cases.push_back({vec({add(lng(ann), "person/uuid", tagged("uuid", str("0011")))}),
                   "value #uuid \"0011\" is not a Uuid"});
  // Here the digits are complete but the tag is missing, so a plain string is not taken for a
  // uuid.
  cases.push_back({vec({add(lng(ann), "person/uuid", str("00112233445566778899aabbccddeeff"))}),
                   "is not a Uuid"});
  // Only a ref points at another entity that could be a component, so the flag is refused on a
  // long.
  cases.push_back({vec({edn_map({{kw("db/ident"), kw("x/c")}, {kw("db/valueType"), kw("db.type/long")},
                                 {kw("db/cardinality"), kw("db.cardinality/one")},
                                 {kw("db/isComponent"), Edn::bool_(true)}})}),
                   "attribute :x/c is a component but not of type ref"});
  // A refusal stores nothing, so every case sees the same database and the cases can be added to
  // or reordered freely.
  for (const Case& c : cases) {
    SCOPED_TRACE(core::to_string(c.forms));
    std::uint64_t basis = db.basis_t();
    std::string message = refusal(c.forms);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(db.basis_t(), basis);
  }
}

// Changing an attribute's value type in place would make its stored values unreadable.
TEST_F(TxInterpreterTest, AValueTypeCannotChange) {
  EntityId age = id("person/age");
  // Taking the old type away and adding another in the same transaction must not get past the
  // rule, so what counts is the type before and after, not each form by itself.
  std::string message = refusal(vec({retract(lng(age), "db/valueType", kw("db.type/long")),
                                     add(lng(age), "db/valueType", kw("db.type/string"))}));
  EXPECT_EQ(message, "attribute :person/age cannot change its value type");
  // Without a new type the attribute would be left with none, which is refused with a message of
  // its own.
  message = refusal(vec({retract(lng(age), "db/valueType", kw("db.type/long"))}));
  EXPECT_EQ(message, "attribute :person/age cannot lose its value type");
}

}  // namespace
}  // namespace velsar::standin
