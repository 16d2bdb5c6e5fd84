/*
 * Checks query errors through two tables of one row per case: one compares the displayed message
 * with its exact wording, the other reads back the stored kind, text, offset and keyword. A
 * separate case feeds the message special characters. Both tables are written by hand, so a new
 * kind of error is covered only once a row is added to each.
 */
#include "query/query_error.hpp"

#include <gtest/gtest.h>

namespace velsar::query {
namespace {

// The wording puts the offset before the message although the constructor takes it second:
// `edn_parse("x", 7)` reads "at offset 7: x". Identifiers gain a leading colon with or without a
// namespace.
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
      {QueryError::stopped(), "query stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(QueryErrorTest, PayloadIsInsertedVerbatim) {
  // Quotes and the newline would change if the payload were escaped, and `{}` would be lost if it
  // were treated as a format string.
  EXPECT_EQ(QueryError::parse("\"quoted\"\n{}").message(), "query parse error: \"quoted\"\n{}");
}

// Each constructor gives its kind and keeps its payload in the field that kind uses; the other
// fields stay empty, so errors compare equal exactly when kind and payload do.
TEST(QueryErrorTest, ConstructorsSetTheKindAndOnlyTheirOwnPayload) {
  const core::Keyword ident = core::Keyword::parse("person/name");
  struct Case {
    QueryError error;
    QueryErrorKind kind;
    std::string text;
    // Nonzero only in the EdnParse row; every other row expects 0.
    std::uint64_t offset;
    core::Keyword keyword;
  } cases[] = {
      {QueryError::parse("p"), QueryErrorKind::Parse, "p", 0, {}},
      {QueryError::edn_parse("m", 3), QueryErrorKind::EdnParse, "m", 3, {}},
      {QueryError::unknown_ident(ident), QueryErrorKind::UnknownIdent, "", 0, ident},
      {QueryError::unknown_source("$x"), QueryErrorKind::UnknownSource, "$x", 0, {}},
      {QueryError::unbound("?x"), QueryErrorKind::Unbound, "?x", 0, {}},
      {QueryError::arity("a"), QueryErrorKind::Arity, "a", 0, {}},
      {QueryError::type("t"), QueryErrorKind::Type, "t", 0, {}},
      {QueryError::unsupported("u"), QueryErrorKind::Unsupported, "u", 0, {}},
      {QueryError::fuel_exhausted(), QueryErrorKind::FuelExhausted, "", 0, {}},
      {QueryError::stopped(), QueryErrorKind::Stopped, "", 0, {}},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the checks below print only field values.
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.offset(), c.offset);
    EXPECT_EQ(c.error.keyword(), c.keyword);
    // Compares all pairs, with equality expected only when both references are the same row, so
    // two rows with the same kind and payload would fail here.
    for (const auto& other : cases) EXPECT_EQ(c.error == other.error, &c == &other);
  }
  // Most table rows differ in payload too; these pairs vary the kind alone, then the offset alone.
  EXPECT_NE(QueryError::type("x"), QueryError::arity("x"));
  EXPECT_NE(QueryError::edn_parse("m", 3), QueryError::edn_parse("m", 4));
}

}  // namespace
}  // namespace velsar::query
