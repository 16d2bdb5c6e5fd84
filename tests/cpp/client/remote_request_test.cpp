// What a remote backend puts into its requests (the view of a read, the index name) and how it
// reads the shape and rows of query chunks: pure functions, checked without a server.
#include <gtest/gtest.h>

#include "client/remote_db_backend.hpp"
#include "peer/assemble_query_result.hpp"
#include "protocol/codec.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::client::test {
namespace {

using core::Edn;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::vec;

// Each selector must reach the message as exactly one oneof case with its number intact. The table
// covers both ends of the unsigned range and a negative instant, where a lost case or a narrowed
// type would show.
TEST(RemoteRequest, ViewSpecCarriesTheSelectorUnchanged) {
  struct Case {
    ViewSelector view;
    v1::DbViewSpec::ViewCase field;
    std::uint64_t value;  // the field's value as 64 bits
  };
  // Signed and boolean fields are folded into 64 bits so that one column serves every row: history
  // counts as 1, and the instant -5 becomes 2^64 - 5 on both sides of the comparison.
  const std::vector<Case> cases = {
      {ViewSelector::current(), v1::DbViewSpec::VIEW_NOT_SET, 0},
      {ViewSelector::as_of(0), v1::DbViewSpec::kAsOf, 0},  // differs from Current on the wire
      {ViewSelector::as_of(~std::uint64_t{0}), v1::DbViewSpec::kAsOf, ~std::uint64_t{0}},
      {ViewSelector::since(7), v1::DbViewSpec::kSince, 7},
      {ViewSelector::history(), v1::DbViewSpec::kHistory, 1},
      {ViewSelector::as_of_instant(-5), v1::DbViewSpec::kAsOfInstant, static_cast<std::uint64_t>(-5)},
      {ViewSelector::since_instant(1'700'000'000'000), v1::DbViewSpec::kSinceInstant, 1'700'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.view.tag()));
    v1::DbViewSpec spec = view_spec(c.view, "shop");
    EXPECT_EQ(spec.database(), "shop");
    // Fatal, because the switch below reads the getter chosen by the expected case; on another
    // case that getter would return only its default.
    ASSERT_EQ(spec.view_case(), c.field);
    std::uint64_t value = 0;
    switch (c.field) {
      case v1::DbViewSpec::kAsOf: value = spec.as_of(); break;
      case v1::DbViewSpec::kSince: value = spec.since(); break;
      case v1::DbViewSpec::kHistory: value = spec.history() ? 1 : 0; break;
      case v1::DbViewSpec::kAsOfInstant: value = static_cast<std::uint64_t>(spec.as_of_instant()); break;
      case v1::DbViewSpec::kSinceInstant: value = static_cast<std::uint64_t>(spec.since_instant()); break;
      case v1::DbViewSpec::VIEW_NOT_SET: break;
    }
    EXPECT_EQ(value, c.value);
    // The field is written even when it holds 0.
    v1::DbViewSpec back;
    // A oneof keeps track of which member is set, so as_of(0) must parse back as kAsOf, while the
    // current view parses back as VIEW_NOT_SET.
    ASSERT_TRUE(back.ParseFromString(spec.SerializeAsString()));
    EXPECT_EQ(back.view_case(), c.field);
  }
}

// Only 2, 3 and 4 select a shape of their own; the other numbers tried here, negative ones
// included, fall back to Relation.
TEST(RemoteRequest, ShapeCodeOfTheWireShape) {
  const std::vector<std::pair<int, ShapeCode>> cases = {
      {0, ShapeCode::Relation},   {1, ShapeCode::Relation}, {2, ShapeCode::Collection},
      {3, ShapeCode::Tuple},      {4, ShapeCode::Scalar},   {5, ShapeCode::Relation},
      {7, ShapeCode::Relation},   {-1, ShapeCode::Relation}, {INT32_MIN, ShapeCode::Relation},
  };
  for (const auto& [wire, code] : cases) EXPECT_EQ(shape_of_wire(wire), code) << wire;
}

v1::QueryResultChunk chunk(int shape, const Edn& rows) {
  v1::QueryResultChunk c;
  c.set_shape(shape);
  c.set_rows(protocol::encode_edn(rows));
  return c;
}

// Takes the bytes as they are, so a case can hold a payload that the codec rejects.
v1::QueryResultChunk raw_chunk(int shape, std::string rows) {
  v1::QueryResultChunk c;
  c.set_shape(shape);
  c.set_rows(std::move(rows));
  return c;
}

// The first chunk decides: under a tuple or scalar shape its rows are the whole answer, otherwise
// the vectors of all chunks are concatenated in order. With no chunk the result is an empty
// vector.
TEST(AssembleQueryResult, JoinsOrPicksByTheFirstShape) {
  struct Case {
    std::string name;
    std::vector<v1::QueryResultChunk> chunks;
    std::expected<Edn, std::string> result;
  };
  const Edn a_map = edn_map({{kw("k"), lng(1)}});
  // In the scalar case the trailing 0xff chunk would give a decode error if it were read, so the
  // result 42 shows that chunks after the first are left undecoded. When joining, a later bad
  // chunk fails the whole result and the rows gathered before it are dropped.
  const std::vector<Case> cases = {
      {"no chunk", {}, vec({})},
      {"collections join in order", {chunk(1, vec({lng(1), lng(2)})), chunk(2, vec({lng(3)}))}, vec({lng(1), lng(2), lng(3)})},
      {"empty vectors add nothing", {chunk(2, vec({})), chunk(2, vec({lng(3)})), chunk(2, vec({}))}, vec({lng(3)})},
      {"shape 0 joins", {chunk(0, vec({lng(1)})), chunk(0, vec({lng(2)}))}, vec({lng(1), lng(2)})},
      {"shape 7 joins", {chunk(7, vec({lng(1)})), chunk(7, vec({lng(2)}))}, vec({lng(1), lng(2)})},
      {"scalar ignores the rest", {chunk(4, lng(42)), chunk(4, lng(43)), raw_chunk(1, "\xff")}, lng(42)},
      {"scalar of any kind", {chunk(4, a_map)}, a_map},
      {"tuple as it is", {chunk(3, vec({lng(1), lng(2)})), chunk(1, vec({lng(9)}))}, vec({lng(1), lng(2)})},
      {"later shapes are not read", {chunk(1, vec({lng(1)})), chunk(4, vec({lng(2)}))}, vec({lng(1), lng(2)})},
      {"a map among vectors", {chunk(1, vec({lng(1)})), chunk(1, a_map)}, std::unexpected("bad result chunk {:k 1}")},
      {"a scalar among vectors", {chunk(2, lng(5))}, std::unexpected("bad result chunk 5")},
      {"rows that do not decode", {chunk(1, vec({lng(1)})), raw_chunk(1, "\xff")}, std::unexpected("unknown wire tag 0xff")},
      {"empty rows", {raw_chunk(4, "")}, std::unexpected("truncated wire payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the expected objects checks the error text as well as the value.
    EXPECT_EQ(peer::server::assemble_query_result(c.chunks), c.result);
  }
}

}  // namespace
}  // namespace velsar::client::test
