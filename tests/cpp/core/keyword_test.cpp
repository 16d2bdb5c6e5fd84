/*
 * Checks how keywords are parsed, printed, ordered and interned. Parsing yields an optional
 * namespace and a name, printing puts a colon in front, and the interner hands out ids from zero
 * that can be looked up in both directions.
 */
#include "core/keyword.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velsar::core {
namespace {

TEST(KeywordParse, SplitsAtFirstSlashOnlyWhenBothSidesAreNonEmpty) {
  struct Case {
    std::string text;
    std::optional<std::string> ns;
    std::string name;
    std::string printed;
  };
  // A leading colon is not stripped by parsing: ":db/ident" keeps it in the namespace, so printing
  // shows two.
  const std::vector<Case> cases = {
      {"a/b/c", "a", "b/c", ":a/b/c"},
      {"/", std::nullopt, "/", ":/"},
      {"a/", std::nullopt, "a/", ":a/"},
      {"/a", std::nullopt, "/a", ":/a"},
      {"", std::nullopt, "", ":"},
      {":db/ident", ":db", "ident", "::db/ident"},
      {"name", std::nullopt, "name", ":name"},
  };
  for (const auto& c : cases) {
    Keyword k = Keyword::parse(c.text);
    EXPECT_EQ(k.ns, c.ns) << c.text;
    EXPECT_EQ(k.name, c.name) << c.text;
    EXPECT_EQ(to_string(k), c.printed) << c.text;
  }
}

TEST(KeywordOrder, AbsentNamespaceFirstThenBytewise) {
  // The namespace is compared before the name, so b, which has none, precedes a/a. The last text
  // begins with 0xC3, which sorts after ASCII only when bytes are compared as unsigned.
  const std::vector<Keyword> ascending = {
      Keyword::parse("b"), Keyword::parse("a/a"), Keyword::parse("a/b"),
      Keyword::parse("a/c"), Keyword::parse("aa/a"), Keyword::parse("\xc3\xa9/a")};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << to_string(ascending[i]);
  }
}

TEST(KeywordDebug, QuotesTextsAndShowsAbsentNamespace) {
  EXPECT_EQ(debug(Keyword::parse("a/b")), "Keyword { namespace: Some(\"a\"), name: \"b\" }");
  EXPECT_EQ(debug(Keyword::parse("x\"")), "Keyword { namespace: None, name: \"x\\\"\" }");
}

TEST(KeywordInterner, AssignsDenseIdsInFirstInterningOrder) {
  KeywordInterner in;
  EXPECT_EQ(in.intern(Keyword::parse("x")), 0u);
  EXPECT_EQ(in.intern(Keyword::parse("y")), 1u);
  EXPECT_EQ(in.intern(Keyword::parse("x")), 0u);
  EXPECT_EQ(in.next(), 2u);
  // Unlike intern, get adds nothing for an unknown keyword, so the next id stays 2.
  EXPECT_EQ(in.get(Keyword::parse("z")), std::nullopt);
  EXPECT_EQ(in.next(), 2u);
  EXPECT_EQ(in.resolve(2), nullptr);
  ASSERT_NE(in.resolve(1), nullptr);
  EXPECT_EQ(*in.resolve(1), Keyword::parse("y"));
  EXPECT_EQ(in.get(Keyword::parse("y")), 1u);
}

TEST(KeywordInterner, CopiesEvolveIndependently) {
  KeywordInterner a;
  a.intern(Keyword::parse("x"));
  a.intern(Keyword::parse("y"));
  // The copy takes the entries and the counter along: z becomes 2 in b, while a still has no id 2.
  KeywordInterner b = a;
  EXPECT_EQ(b.intern(Keyword::parse("z")), 2u);
  EXPECT_EQ(a.resolve(2), nullptr);
  EXPECT_EQ(a.get(Keyword::parse("z")), std::nullopt);
  EXPECT_EQ(*b.resolve(2), Keyword::parse("z"));
}

TEST(KeywordInterner, DebugListsBothMapsInKeyOrder) {
  KeywordInterner in;
  // Interning b before a gives b id 0, so the two maps must list the entries in opposite orders.
  in.intern(Keyword::parse("b"));
  in.intern(Keyword::parse("a"));
  EXPECT_EQ(debug(in),
            "KeywordInterner { by_keyword: {Keyword { namespace: None, name: \"a\" }: 1, "
            "Keyword { namespace: None, name: \"b\" }: 0}, by_id: {0: Keyword { namespace: None, "
            "name: \"b\" }, 1: Keyword { namespace: None, name: \"a\" }}, next: 2 }");
}

}  // namespace
}  // namespace velsar::core
