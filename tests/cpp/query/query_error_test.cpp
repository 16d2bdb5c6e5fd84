#include "query/query_error.hpp"

#include <gtest/gtest.h>

namespace velsar::query {
namespace {

TEST(QueryErrorTest, DisplayTextsOfEveryKind) {
  struct Case {
    QueryError error;
    const char* text;
  } cases[] = {
      {QueryError::parse("bad clause 5"), "query parse error: bad clause 5"},
      {QueryError::edn_parse("x", 7), "EDN parse error at offset 7: x"},
      {QueryError::unknown_ident(core::Keyword::parse("person/name")),
       "unknown ident :person/name"},
      {QueryError::unknown_ident(core::Keyword::parse("name")), "unknown ident :name"},
      {QueryError::unknown_source("$db"), "unknown database source $db"},
      {QueryError::unbound("?x"), "unbound variable ?x"},
      {QueryError::arity("query takes 2 inputs, got 1"),
       "arity error: query takes 2 inputs, got 1"},
      {QueryError::type("division by zero"), "type error: division by zero"},
      {QueryError::unsupported("unknown rule r"), "unsupported: unknown rule r"},
      {QueryError::fuel_exhausted(), "query fuel exhausted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(QueryErrorTest, PayloadIsInsertedVerbatim) {
  EXPECT_EQ(QueryError::parse("\"quoted\"\n{}").message(), "query parse error: \"quoted\"\n{}");
}

TEST(QueryErrorTest, KindsAreNumberedInOrder) {
  EXPECT_EQ(static_cast<int>(QueryError::parse("").kind()), 0);
  EXPECT_EQ(static_cast<int>(QueryError::fuel_exhausted().kind()), 8);
  EXPECT_EQ(QueryError::edn_parse("m", 3).offset(), 3u);
}

}  // namespace
}  // namespace velsar::query
