/*
 * Checks that the keyword-to-id and id-to-keyword lookups of Idents are replaced separately by
 * insert.
 */
#include "core/idents.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velsar::core {
namespace {

TEST(Idents, InsertReplacesOnlyTheEntriesItWrites) {
  Idents idents;
  const Keyword x = Keyword::parse("a/x");
  const Keyword y = Keyword::parse("a/y");
  idents.insert(x, 5);
  idents.insert(x, 6);
  EXPECT_EQ(idents.entid(x), std::optional<core::EntityId>(6));
  ASSERT_NE(idents.ident(5), nullptr);
  EXPECT_EQ(*idents.ident(5), x);
  // Id 6 now leads to y, yet x still leads to 6: the older keyword entry is left in place.
  idents.insert(y, 6);
  EXPECT_EQ(*idents.ident(6), y);
  EXPECT_EQ(idents.entid(x), std::optional<core::EntityId>(6));
  EXPECT_EQ(idents.entid(Keyword::parse("a/z")), std::nullopt);
  EXPECT_EQ(idents.ident(7), nullptr);
}

}  // namespace
}  // namespace velsar::core
