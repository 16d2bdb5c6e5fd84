/*
 * Checks the schema as a container of attributes keyed by id: it iterates in id order, replaces on
 * a repeated id and stores fields without validating them. The debug texts are compared whole,
 * which pins field order, variant names and punctuation.
 */
#include "core/schema.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cpp/support/attributes.hpp"

namespace velsar::core {
namespace {

// The values follow the field order id, value type, cardinality, unique, component, indexed, no
// history, so the single true means indexed. Swapping two of the flags would still compile.
Attribute tx_instant_attribute() {
  return Attribute{50, ValueType::Instant, Cardinality::One, std::nullopt, false, true, false};
}

using velsar::test::attribute;

TEST(SchemaGet, GivesNoneForAnIdNeverInserted) {
  Schema empty;
  // Absence shows as an empty optional from get and as a null pointer from find.
  EXPECT_EQ(empty.get(50), std::nullopt);
  EXPECT_EQ(empty.find(50), nullptr);
  EXPECT_TRUE(empty.empty());

  Schema s;
  s.insert(attribute(10, ValueType::Long));
  s.insert(attribute(30, ValueType::Long));
  // The ids lie below, between and above the stored 10 and 30, so a search that lands on the
  // nearest entry must still check that its id is equal.
  for (EntityId id : {EntityId{0}, EntityId{11}, EntityId{20}, EntityId{31}, ~EntityId{0}}) {
    EXPECT_EQ(s.get(id), std::nullopt) << id;
  }
  EXPECT_EQ(s.get(30), attribute(30, ValueType::Long));
}

TEST(SchemaInsert, SecondAttributeWithTheSameIdReplacesTheFirst) {
  Schema s;
  s.insert(attribute(7, ValueType::Str));
  Attribute second = attribute(7, ValueType::Ref);
  second.cardinality = Cardinality::Many;
  second.unique = Unique::Identity;
  second.is_component = true;
  s.insert(second);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.get(7), second);

  // Also when the replaced attribute is not the last one.
  s.insert(attribute(9, ValueType::Long));
  s.insert(attribute(7, ValueType::Bool));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.get(7)->value_type, ValueType::Bool);
}

TEST(SchemaIteration, VisitsAttributesInIdOrder) {
  Schema s;
  // Id 3 comes twice, so five inserts leave four attributes.
  for (EntityId id : {EntityId{50}, EntityId{3}, EntityId{100}, EntityId{7}, EntityId{3}}) {
    s.insert(attribute(id, ValueType::Long));
  }
  std::vector<EntityId> ids;
  for (const Attribute& a : s) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<EntityId>{3, 7, 50, 100}));
}

TEST(SchemaInsert, StoresEveryFieldUnchecked) {
  // A key id that does not fit the value type, a component that is not a ref: stored as given.
  Attribute odd = attribute(0, ValueType::Bytes);
  odd.unique = Unique::Value;
  odd.is_component = true;
  odd.no_history = true;
  Schema s;
  s.insert(odd);
  EXPECT_EQ(s.get(0), odd);
}

TEST(SchemaDebug, PrintsTheBuiltInTxInstantAttribute) {
  EXPECT_EQ(debug(tx_instant_attribute()),
            "Attribute { id: EntityId(50), value_type: Instant, cardinality: One, unique: None, "
            "is_component: false, indexed: true, no_history: false }");
}

TEST(SchemaDebug, PrintsVariantNamesAndTheMapInIdOrder) {
  Attribute many{12, ValueType::Ref, Cardinality::Many, Unique::Identity, true, false, true};
  Attribute val{11, ValueType::Str, Cardinality::One, Unique::Value, false, false, false};
  // A unique setting that is present prints inside Some, while the absent one above prints as
  // None.
  EXPECT_EQ(debug(many),
            "Attribute { id: EntityId(12), value_type: Ref, cardinality: Many, unique: "
            "Some(Identity), is_component: true, indexed: false, no_history: true }");
  Schema s;
  EXPECT_EQ(debug(s), "Schema { attrs: {} }");
  // The greater id goes in first, so listing 11 before 12 shows id order and not insertion order.
  s.insert(many);
  s.insert(val);
  EXPECT_EQ(debug(s),
            "Schema { attrs: {EntityId(11): Attribute { id: EntityId(11), value_type: Str, "
            "cardinality: One, unique: Some(Value), is_component: false, indexed: false, "
            "no_history: false }, EntityId(12): " +
                debug(many) + "} }");
}

}  // namespace
}  // namespace velsar::core
