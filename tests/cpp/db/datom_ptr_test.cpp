#include "db/datom_ptr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velsar::db {
namespace {

core::Datom text_datom(const std::string& text) {
  return core::Datom{7, 10, core::Value::of_str(text), core::tx_entity_id(3), true};
}

// The datom outlives every reference but the last, whichever that is, and a text it holds is
// freed with it (the sanitizer runs report a leak or a read after free otherwise).
TEST(DatomPtr, TheDatomLivesAsLongAsAnyReference) {
  const std::string text(100, 't');  // long enough to live in its own block
  DatomPtr first = DatomPtr::make(text_datom(text));
  EXPECT_EQ(first.use_count(), 1u);
  std::vector<DatomPtr> copies(5, first);
  EXPECT_EQ(first.use_count(), 6u);
  DatomPtr moved = std::move(copies[0]);
  EXPECT_FALSE(copies[0]);
  EXPECT_EQ(first.use_count(), 6u);
  first = DatomPtr();
  copies.clear();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.use_count(), 1u);
  EXPECT_EQ(moved->v.as_str(), text);
  EXPECT_EQ(*moved, text_datom(text));
}

TEST(DatomPtr, AssignmentDropsTheOldDatomAndComparesByIdentity) {
  DatomPtr a = DatomPtr::make(text_datom("a"));
  DatomPtr b = DatomPtr::make(text_datom("a"));
  EXPECT_FALSE(a == b);  // equal contents, two datoms
  EXPECT_EQ(*a, *b);
  a = b;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.use_count(), 2u);
  a = a;
  EXPECT_EQ(b.use_count(), 2u);
  EXPECT_EQ(DatomPtr().use_count(), 0u);
  EXPECT_EQ(DatomPtr().get(), nullptr);
}

}  // namespace
}  // namespace velsar::db
