#include "query/pull/pull.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/pull/pull_pattern.hpp"
#include "query/run.hpp"
#include "query/values/boundary.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;
using K = QueryErrorKind;

// Attributes of the pull fixture.
const std::vector<AttrDef> kAttrs = {
    {10, "a/name", ValueType::Str},
    {11, "a/friend", ValueType::Ref, true},
    {12, "a/part", ValueType::Ref, true, true},
    {13, "a/tags", ValueType::Long, true},
    {14, "a/id", ValueType::Long},
    {15, "a/parent", ValueType::Ref},
    {16, "a/x", ValueType::Long},
    {17, "z/y", ValueType::Long},
    {18, "a/owner", ValueType::Ref, false, true},
    {19, "b/loose", ValueType::Ref, false, false, false, false},  // ident only, no schema
    {20, nullptr, ValueType::Long},                                // schema only, no ident
    {21, "a/next", ValueType::Ref},
    {22, "a/best", ValueType::Ref},
};

// 1 ann: friend 2, best 2, id 100, x 5, y 6, loose Ref 2, attribute 20 = 7.
// 2 bob: friends 1 and 3. 3 cy -> 4 dee -> 5 eve -> 50 fifty, by :a/friend.
// 6 six: component part 7; 7 seven: part 8, friend 6; 8 eight: part 6 (back to an ancestor).
// 9: children 20, 21, 22 by :a/parent (named c0, c1, c2); owned by 30 and 31 via :a/owner.
// A chain 1000 -> 1001 -> ... -> 1300 by :a/next; a component chain 2000 -> ... -> 2300.
std::shared_ptr<const db::Db> fixture() {
  std::vector<core::Datom> d = {
      fact(1, 10, Value::of_str("ann")), fact(1, 11, Value::of_ref(2)),
      fact(1, 14, Value::of_long(100)),  fact(1, 16, Value::of_long(5)),
      fact(1, 17, Value::of_long(6)),    fact(1, 19, Value::of_ref(2)),
      fact(1, 20, Value::of_long(7)),    fact(1, 22, Value::of_ref(2)),
      fact(2, 10, Value::of_str("bob")), fact(2, 11, Value::of_ref(1)),
      fact(2, 11, Value::of_ref(3)),     fact(3, 10, Value::of_str("cy")),
      fact(3, 11, Value::of_ref(4)),     fact(4, 10, Value::of_str("dee")),
      fact(4, 11, Value::of_ref(5)),     fact(5, 10, Value::of_str("eve")),
      fact(5, 11, Value::of_ref(50)),    fact(50, 10, Value::of_str("fifty")),
      fact(6, 10, Value::of_str("six")), fact(6, 12, Value::of_ref(7)),
      fact(7, 10, Value::of_str("seven")), fact(7, 12, Value::of_ref(8)),
      fact(7, 11, Value::of_ref(6)),     fact(8, 10, Value::of_str("eight")),
      fact(8, 12, Value::of_ref(6)),
      fact(20, 15, Value::of_ref(9)),    fact(20, 10, Value::of_str("c0")),
      fact(21, 15, Value::of_ref(9)),    fact(21, 10, Value::of_str("c1")),
      fact(22, 15, Value::of_ref(9)),    fact(22, 10, Value::of_str("c2")),
      fact(31, 18, Value::of_ref(9)),    fact(30, 18, Value::of_ref(9)),
  };
  for (core::EntityId e = 1000; e < 1300; ++e) d.push_back(fact(e, 21, Value::of_ref(e + 1)));
  for (core::EntityId e = 2000; e < 2300; ++e) d.push_back(fact(e, 12, Value::of_ref(e + 1)));
  for (std::int64_t i = 0; i < 1500; ++i) d.push_back(fact(40, 13, Value::of_long(i)));
  return make_db(kAttrs, std::move(d));
}

class PullTest : public ::testing::Test {
 protected:
  std::shared_ptr<const db::Db> db = fixture();

  // The printed result, or "error: " and the message.
  std::string pulled(const Edn& pattern, core::EntityId e) { return pulled_from(*db, pattern, e); }
  static std::string pulled_from(const db::Db& database, const Edn& pattern, core::EntityId e) {
    auto r = pull(database, pattern, e);
    return r ? printed(*r) : "error: " + r.error().message();
  }
  static Edn map1(Edn k, Edn v) { return edn_map({{std::move(k), std::move(v)}}); }
  static Edn spec(std::initializer_list<Edn> items) { return vec(items); }
};

TEST_F(PullTest, EntityWithoutDatoms) {
  EXPECT_EQ(pulled(vec({kw("db/id")}), 999), "{:db/id 999}");
  EXPECT_EQ(pulled(vec({sym("*")}), 999), "{:db/id 999}");
  EXPECT_EQ(pulled(vec({kw("a/name")}), 999), "nil");
}

TEST_F(PullTest, WildcardLeavesOutNamedAttributesAndAttributesWithoutIdent) {
  EXPECT_EQ(pulled(vec({sym("*"), kw("a/name")}), 5), "{:a/friend [{:db/id 50}], :a/name \"eve\", :db/id 5}");
  EXPECT_EQ(pulled(vec({sym("*")}), 1),
            "{:a/best {:db/id 2}, :a/friend [{:db/id 2}], :a/id 100, :a/name \"ann\", :a/x 5, "
            ":b/loose [2], :db/id 1, :z/y 6}");
}

TEST_F(PullTest, EntriesFollowKeyOrderAndTheFirstOfEqualKeysWins) {
  struct Case {
    const char* label;
    Edn pattern;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"pattern order does not matter", vec({kw("z/y"), kw("a/x")}), "{:a/x 5, :z/y 6}"},
      {"a string alias sorts before keywords",
       vec({kw("a/x"), spec({kw("a/name"), kw("as"), str("n")})}), "{\"n\" \"ann\", :a/x 5}"},
      {"an aliased entry written first wins over the attribute it shadows",
       vec({spec({kw("a/name"), kw("as"), kw("a/id")}), kw("a/id")}), "{:a/id \"ann\"}"},
      {"the attribute written first wins over a later alias",
       vec({kw("a/id"), spec({kw("a/name"), kw("as"), kw("a/id")})}), "{:a/id 100}"},
      {"the wildcard's :db/id wins over an explicit alias",
       vec({sym("*"), spec({kw("a/name"), kw("as"), kw("db/id")})}),
       "{:a/best {:db/id 2}, :a/friend [{:db/id 2}], :a/id 100, :a/x 5, :b/loose [2], "
       ":db/id 1, :z/y 6}"},
      {"equal aliases keep the first written",
       vec({spec({kw("a/name"), kw("as"), kw("k")}), spec({kw("a/x"), kw("as"), kw("k")})}),
       "{:k \"ann\"}"},
      {"a ref of an attribute missing from the schema is a number in a vector",
       vec({kw("b/loose")}), "{:b/loose [2]}"},
      {":db/id takes its place among the keys", vec({kw("z/y"), kw("db/id"), kw("a/x")}),
       "{:a/x 5, :db/id 1, :z/y 6}"},
      {":db/id wins over an alias :db/id written before it",
       vec({spec({kw("a/name"), kw("as"), kw("db/id")}), kw("db/id")}), "{:db/id 1}"},
      {"aliases of other variants sort by variant first",
       vec({spec({kw("a/x"), kw("as"), str("s")}), spec({kw("a/name"), kw("as"), lng(7)}),
            kw("a/id"), spec({kw("z/y"), kw("as"), Edn::nil()})}),
       "{nil 6, 7 \"ann\", \"s\" 5, :a/id 100}"},
      {"of equal keys the first that gives an entry wins",
       vec({spec({kw("a/tags"), kw("as"), kw("k")}), spec({kw("a/name"), kw("as"), kw("k")}),
            spec({kw("a/x"), kw("as"), kw("k")})}),
       "{:k \"ann\"}"},
      {"a nil default is an entry", vec({spec({kw("a/tags"), kw("default"), Edn::nil()})}),
       "{:a/tags nil}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pulled(c.pattern, 1), c.want);
  }
}

TEST_F(PullTest, LimitsAndDefaults) {
  EXPECT_EQ(pulled(vec({spec({kw("a/name"), kw("limit"), lng(0)})}), 1), "nil");
  EXPECT_EQ(pulled(vec({spec({kw("a/name"), kw("limit"), lng(0), kw("default"), lng(7)})}), 1),
            "{:a/name 7}");
  EXPECT_EQ(pulled(vec({spec({kw("a/x"), kw("default"), lng(7)})}), 2), "{:a/x 7}");
  EXPECT_EQ(pulled(vec({spec({kw("a/x"), kw("default"), lng(7), kw("as"), kw("b")})}), 2),
            "{:b 7}");

  auto tags = [&](Edn pattern) -> std::size_t {
    auto r = pull(*db, pattern, 40);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->as_map().front().second.as_vector().size() : 0;
  };
  EXPECT_EQ(tags(vec({kw("a/tags")})), 1000u);
  EXPECT_EQ(tags(vec({spec({kw("a/tags"), kw("limit"), Edn::nil()})})), 1500u);
  EXPECT_EQ(pulled(vec({spec({kw("a/tags"), kw("limit"), lng(3)})}), 40), "{:a/tags [0 1 2]}");
}

TEST_F(PullTest, ReverseAttributes) {
  EXPECT_EQ(pulled(vec({kw("a/_parent")}), 9),
            "{:a/_parent [{:db/id 20} {:db/id 21} {:db/id 22}]}");
  EXPECT_EQ(pulled(vec({spec({kw("a/_parent"), kw("limit"), lng(2)})}), 9),
            "{:a/_parent [{:db/id 20} {:db/id 21}]}");
  EXPECT_EQ(pulled(vec({map1(kw("a/_parent"), vec({kw("a/name")}))}), 9),
            "{:a/_parent [{:a/name \"c0\"} {:a/name \"c1\"} {:a/name \"c2\"}]}");
  // A component reverse attribute gives the smallest referrer alone.
  EXPECT_EQ(pulled(vec({kw("a/_owner")}), 9), "{:a/_owner {:db/id 30}}");
  // ... and with :limit 0 behaves as one without referrers.
  EXPECT_EQ(pulled(vec({spec({kw("a/_owner"), kw("limit"), lng(0)})}), 9), "nil");
  EXPECT_EQ(pulled(vec({spec({kw("a/_owner"), kw("limit"), lng(0), kw("default"), lng(0)})}), 9),
            "{:a/_owner 0}");
  // A plain reverse attribute with referrers and :limit 0 is an empty vector.
  EXPECT_EQ(pulled(vec({spec({kw("a/_parent"), kw("limit"), lng(0)})}), 9), "{:a/_parent []}");
  // No referrer: no entry, or the default.
  EXPECT_EQ(pulled(vec({kw("a/_parent")}), 5), "nil");
  EXPECT_EQ(pulled(vec({spec({kw("a/_parent"), kw("default"), str("none")})}), 5),
            "{:a/_parent \"none\"}");
}

TEST_F(PullTest, RecursionOnReverseAttributesFailsOnlyWithReferrers) {
  for (Edn sub : {sym("..."), lng(2), lng(0)}) {
    Edn pattern = vec({map1(kw("a/_parent"), sub)});
    EXPECT_EQ(pulled(pattern, 5), "nil");
    EXPECT_EQ(pulled(pattern, 9), "error: query parse error: recursion is not supported on "
                                  "reverse refs");
  }
}

TEST_F(PullTest, DepthRecursionExpandsNLevels) {
  EXPECT_EQ(pulled(vec({kw("a/name"), map1(kw("a/friend"), lng(2))}), 3),
            "{:a/friend [{:a/friend [{:a/friend [{:db/id 50}], :a/name \"eve\"}], "
            ":a/name \"dee\"}], :a/name \"cy\"}");
  EXPECT_EQ(pulled(vec({kw("a/name"), map1(kw("a/friend"), lng(0))}), 3),
            "{:a/friend [{:db/id 4}], :a/name \"cy\"}");
}

// A Depth spec counts the levels its pattern recursed on its attribute, by any spec on that
// attribute: two specs on one attribute with different depths, a Depth spec beside an Unbounded
// one, recursion on one attribute and then another, and a nested pattern, which starts counting
// afresh.
TEST_F(PullTest, DepthCountsTheRecursionOnItsAttribute) {
  struct Case {
    const char* pattern;
    core::EntityId entity;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"[:a/name {:a/friend 1} {[:a/friend :as :f] 2}]", 3,
       "{:f [{:f [{:f [{:db/id 50}], :a/friend [{:db/id 50}], :a/name \"eve\"}], "
       ":a/friend [{:db/id 5}], :a/name \"dee\"}], :a/friend [{:f [{:f [{:db/id 50}], "
       ":a/friend [{:db/id 50}], :a/name \"eve\"}], :a/friend [{:db/id 5}], "
       ":a/name \"dee\"}], :a/name \"cy\"}"},
      {"[:a/name {[:a/friend :as :f] 2} {:a/friend 1}]", 3,
       "{:f [{:f [{:f [{:db/id 50}], :a/friend [{:db/id 50}], :a/name \"eve\"}], "
       ":a/friend [{:db/id 5}], :a/name \"dee\"}], :a/friend [{:f [{:f [{:db/id 50}], "
       ":a/friend [{:db/id 50}], :a/name \"eve\"}], :a/friend [{:db/id 5}], "
       ":a/name \"dee\"}], :a/name \"cy\"}"},
      {"[:a/name {:a/friend ...} {[:a/friend :as :f] 1}]", 3,
       "{:f [{:f [{:db/id 5}], :a/friend [{:f [{:db/id 50}], "
       ":a/friend [{:a/name \"fifty\"}], :a/name \"eve\"}], :a/name \"dee\"}], "
       ":a/friend [{:f [{:db/id 5}], :a/friend [{:f [{:db/id 50}], "
       ":a/friend [{:a/name \"fifty\"}], :a/name \"eve\"}], :a/name \"dee\"}], "
       ":a/name \"cy\"}"},
      {"[:a/name {:a/best 1} {:a/friend 1}]", 1,
       "{:a/best {:a/friend [{:db/id 1} {:a/friend [{:db/id 4}], :a/name \"cy\"}], "
       ":a/name \"bob\"}, :a/friend [{:a/friend [{:db/id 1} {:db/id 3}], "
       ":a/name \"bob\"}], :a/name \"ann\"}"},
      {"[:a/name {:a/best 1} {:a/friend 2}]", 1,
       "{:a/best {:a/friend [{:db/id 1} {:a/friend [{:a/friend [{:db/id 5}], "
       ":a/name \"dee\"}], :a/name \"cy\"}], :a/name \"bob\"}, :a/friend [{:a/friend "
       "[{:db/id 1} {:a/friend [{:db/id 4}], :a/name \"cy\"}], :a/name \"bob\"}], "
       ":a/name \"ann\"}"},
      {"[:a/name {:a/friend [:a/name {:a/friend 1}]}]", 3,
       "{:a/friend [{:a/friend [{:a/friend [{:db/id 50}], :a/name \"eve\"}], "
       ":a/name \"dee\"}], :a/name \"cy\"}"},
      {"[:a/name {:a/friend 1} {:a/part 1}]", 6,
       "{:a/name \"six\", :a/part [{:a/friend [{:db/id 6}], :a/name \"seven\", "
       ":a/part [{:db/id 8}]}]}"},
      {"[* {:a/friend 2}]", 3,
       "{:a/friend [{:a/friend [{:a/friend [{:db/id 50}], :a/name \"eve\", "
       ":db/id 5}], :a/name \"dee\", :db/id 4}], :a/name \"cy\", :db/id 3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(pulled(edn(c.pattern), c.entity), c.want);
  }
}

TEST_F(PullTest, UnboundedRecursionStopsAtAnEntityOnThePath) {
  EXPECT_EQ(pulled(vec({kw("a/name"), map1(kw("a/friend"), sym("..."))}), 1),
            "{:a/friend [{:a/friend [{:db/id 1} {:a/friend [{:a/friend [{:a/friend [{:a/name "
            "\"fifty\"}], :a/name \"eve\"}], :a/name \"dee\"}], :a/name \"cy\"}], "
            ":a/name \"bob\"}], :a/name \"ann\"}");
}

TEST_F(PullTest, NestedPatternOnACardinalityOneRef) {
  EXPECT_EQ(pulled(vec({map1(kw("a/best"), vec({kw("a/name")}))}), 1),
            "{:a/best {:a/name \"bob\"}}");
}

TEST_F(PullTest, ComponentsExpandFullyUnlessAnAncestor) {
  EXPECT_EQ(pulled(vec({sym("*")}), 6),
            "{:a/name \"six\", :a/part [{:a/friend [{:db/id 6}], :a/name \"seven\", :a/part "
            "[{:a/name \"eight\", :a/part [{:db/id 6}], :db/id 8}], :db/id 7}], :db/id 6}");
  // Explicitly named, a component reference expands the same way.
  EXPECT_EQ(pulled(vec({kw("a/part")}), 8),
            "{:a/part [{:a/name \"six\", :a/part [{:a/friend [{:db/id 6}], :a/name \"seven\", "
            ":a/part [{:db/id 8}], :db/id 7}], :db/id 6}]}");
}

TEST_F(PullTest, HistoryViewListsEveryAssertionAndRetraction) {
  auto h = make_db(kAttrs,
                   {fact(60, 13, Value::of_long(1), 1), fact(60, 13, Value::of_long(1), 2, false),
                    fact(60, 13, Value::of_long(2), 2)},
                   {}, 2);
  EXPECT_EQ(pulled_from(*h, vec({kw("a/tags")}), 60), "{:a/tags [2]}");
  EXPECT_EQ(pulled_from(h->history(), vec({kw("a/tags")}), 60), "{:a/tags [1 1 2]}");
}

TEST_F(PullTest, EntityNumbersAboveTheLongRangeAreClamped) {
  EXPECT_EQ(pulled(vec({kw("db/id")}), (std::uint64_t{1} << 63) + 5),
            "{:db/id 9223372036854775807}");
}

TEST_F(PullTest, PatternErrorsPassThrough) {
  EXPECT_EQ(pulled(vec({kw("no/such")}), 1), "error: unknown ident :no/such");
  EXPECT_EQ(pulled(kw("a/name"), 1), "error: query parse error: pull pattern must be a vector");
}

// Values are rendered from the index entries where their encoding allows; whatever the type,
// the result must be that of the datom's value. Escaped texts, long keys, history keys with their
// transaction suffix and refs of non-reference attributes all count.
TEST(PullValuesTest, EveryValueTypeRendersAsItsDatomValue) {
  const std::vector<AttrDef> attrs = {
      {80, "t/bool", ValueType::Bool, true},       {81, "t/long", ValueType::Long, true},
      {82, "t/double", ValueType::Double, true},   {83, "t/inst", ValueType::Instant, true},
      {84, "t/uuid", ValueType::Uuid, true},       {85, "t/kw", ValueType::Keyword, true},
      {86, "t/str", ValueType::Str, true},         {87, "t/bytes", ValueType::Bytes, true},
      {88, "t/ref-as-long", ValueType::Long, true}, {89, "t/loose", ValueType::Long, true, false, false, false},
      {90, "t/one", ValueType::Str},
  };
  const std::string with_nul("a\0b", 3);
  const std::string long_text(100, 'x');
  const std::vector<std::pair<core::EntityId, std::vector<Value>>> values = {
      {80, {Value::of_bool(false), Value::of_bool(true)}},
      {81, {Value::of_long(INT64_MIN), Value::of_long(-1), Value::of_long(0), Value::of_long(INT64_MAX)}},
      {82, {Value::of_double(-1.5), Value::of_double(-0.0), Value::of_double(0.0),
            Value::of_double(std::numeric_limits<double>::infinity()),
            Value::of_double(std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}))}},
      {83, {Value::of_instant(-5), Value::of_instant(1'700'000'000'000)}},
      {84, {Value::of_uuid((core::Uuid{0x0123456789abcdef} << 64) | 0xfedcba9876543210)}},
      {85, {Value::of_keyword(0), Value::of_keyword(99)}},
      {86, {Value::of_str(""), Value::of_str("plain"), Value::of_str(with_nul),
            Value::of_str(std::string("\xff\xfe", 2)), Value::of_str(long_text)}},
      {87, {Value::of_bytes(std::string("\0\x01\xff", 3)), Value::of_bytes("")}},
      {88, {Value::of_ref(3), Value::of_ref(std::uint64_t{1} << 63)}},
      {89, {Value::of_long(4), Value::of_str(with_nul), Value::of_ref(5)}},
      {90, {Value::of_str(with_nul)}},
  };
  std::vector<core::Datom> datoms;
  for (const auto& [a, vs] : values) {
    for (const Value& v : vs) datoms.push_back(fact(70, a, v));
  }
  auto current = make_db(attrs, datoms, {"k/a"});
  const db::Db history = current->history();

  for (const db::Db* database : {current.get(), &history}) {
    for (const auto& [a, vs] : values) {
      const core::Keyword* ident = database->idents().ident(a);
      ASSERT_NE(ident, nullptr);
      SCOPED_TRACE(core::to_string(*ident));
      std::vector<Value> sorted = vs;
      std::sort(sorted.begin(), sorted.end());
      Edn want;
      if (a == 90) {
        want = value_to_edn(*database, sorted.front());
      } else {
        Edn::Items items;
        for (const Value& v : sorted) items.push_back(value_to_edn(*database, v));
        want = Edn::vector(std::move(items));
      }
      auto got = pull(*database, vec({Edn::keyword(*ident)}), 70);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->is_map());
      ASSERT_EQ(got->as_map().size(), 1u);
      EXPECT_EQ(got->as_map().front().second, want);
    }
  }
}

// The nesting depth of a chain result: how many :a/next maps are nested below the root.
std::size_t chain_depth(const Edn& e) {
  std::size_t depth = 0;
  const Edn* at = &e;
  while (at->is_map()) {
    const Edn* next = nullptr;
    for (const auto& [k, v] : at->as_map()) {
      if (v.is_map()) next = &v;
      if (v.is_vector() && !v.as_vector().empty()) next = &v.as_vector().front();
    }
    if (next == nullptr) break;
    at = next;
    ++depth;
  }
  return depth;
}

TEST_F(PullTest, ChainsDeeperThanTheLimitFailInsteadOfOverflowingTheStack) {
  const Edn unbounded = vec({kw("db/id"), map1(kw("a/next"), sym("..."))});
  // 1300 - 1045 = 255 nested maps below the root, 256 in all: accepted.
  auto ok = pull(*db, unbounded, 1300 - kMaxPullDepth + 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(chain_depth(*ok), kMaxPullDepth - 1);
  EXPECT_EQ(core::edn_depth(*ok), kMaxPullDepth);
  // One more level fails.
  auto deep = pull(*db, unbounded, 1300 - kMaxPullDepth);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), K::Unsupported);
  EXPECT_EQ(deep.error().text(), "pull nests deeper than 256 levels");
  // So do a large depth and a component chain.
  EXPECT_EQ(pulled(vec({map1(kw("a/next"), lng(1'000'000))}), 1000),
            "error: unsupported: pull nests deeper than 256 levels");
  EXPECT_EQ(pulled(vec({sym("*")}), 2000), "error: unsupported: pull nests deeper than 256 levels");
  // A component chain of 100 maps nests 201 levels: each step is a map in a vector.
  EXPECT_EQ(chain_depth(pull(*db, vec({sym("*")}), 2200).value()), 100u);
}

// The bound counts every collection of the result, so whatever the engine returns nests no deeper
// than EDN from the engine may (the binding and the wire refuse deeper values): over a
// cardinality-many reference each step nests a vector and a map.
TEST_F(PullTest, ResultsNestNoDeeperThanTheLimitWhateverNestsThem) {
  const std::vector<AttrDef> attrs = {{11, "a/friend", ValueType::Ref, true},
                                      {21, "a/next", ValueType::Ref},
                                      {30, "a/none", ValueType::Long}};
  std::vector<core::Datom> d;
  for (core::EntityId e = 1; e < 400; ++e) {
    d.push_back(fact(e, 11, Value::of_ref(e + 1)));
    d.push_back(fact(e, 21, Value::of_ref(e + 1)));
  }
  const auto chains = make_db(attrs, std::move(d));
  struct Case {
    const char* pattern;
    std::size_t depth;  // of the result, or 0 where the pull fails
  };
  // [{:a/friend n}] from 1 nests a map and a vector per step, then {:db/id}: 2n + 3 levels.
  const std::vector<Case> cases = {
      {"[{:a/friend 126}]", 255},
      {"[{:a/friend 127}]", 0},
      {"[{:a/friend ...}]", 0},
      {"[:db/id {:a/friend 126}]", 255},
      // Card-one steps nest a map each: n + 2 levels.
      {"[{:a/next 254}]", 256},
      {"[{:a/next 255}]", 0},
      // A default nests its own levels where it stands: in the deepest map, n + 3 levels.
      {"[{:a/next 253} [:a/none :default [[1]]]]", 256},
      {"[{:a/next 254} [:a/none :default [[1]]]]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = pull(*chains, edn(c.pattern), 1);
    if (c.depth == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::Unsupported);
      EXPECT_EQ(r.error().text(), "pull nests deeper than 256 levels");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(core::edn_depth(*r), c.depth);
    }
  }

  // In a query the rows around a pulled map count too: none for a scalar, one vector for a
  // collection or a tuple, two for a relation.
  const std::vector<Case> queries = {
      {"[:find (pull ?e [{:a/next 254}]) . :in $ ?e]", 256},
      {"[:find (pull ?e [{:a/next 255}]) . :in $ ?e]", 0},
      {"[:find [(pull ?e [{:a/next 253}]) ...] :in $ ?e]", 256},
      {"[:find [(pull ?e [{:a/next 254}]) ...] :in $ ?e]", 0},
      {"[:find [(pull ?e [{:a/next 253}])] :in $ ?e]", 256},
      {"[:find [(pull ?e [{:a/next 254}])] :in $ ?e]", 0},
      {"[:find (pull ?e [{:a/next 252}]) :in $ ?e]", 256},
      {"[:find (pull ?e [{:a/next 253}]) :in $ ?e]", 0},
  };
  for (const Case& c : queries) {
    SCOPED_TRACE(c.pattern);
    auto q = parse_query(edn(c.pattern));
    ASSERT_TRUE(q) << q.error().message();
    const std::vector<QInput> inputs = {QInput::db(chains), QInput::edn(core::Edn::long_(1))};
    auto r = run(*q, inputs);
    if (c.depth == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "pull nests deeper than 256 levels");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(core::edn_depth(r->result), c.depth);
    }
  }
}

// A pattern is parsed and evaluated in one call (pull), or parsed once and evaluated for each
// entity (pull_parsed), as the cells of a query are; the two must agree on everything, errors
// included.
TEST_F(PullTest, PullAndPullParsedAgree) {
  const std::vector<const char*> patterns = {
      "[:a/name]", "[:db/id]", "[*]", "[* :a/name]", "[:a/name :db/id :a/x]",
      "[[:a/name :as :a/id] :a/id]", "[[:a/tags :limit 3] :a/name]", "[[:a/tags :limit nil]]",
      "[[:a/name :limit 0 :default 7]]", "[:a/_parent]", "[{:a/_parent [:a/name]}]",
      "[[:a/_owner :limit 0 :default 0]]", "[:a/name {:a/friend 2}]", "[:a/name {:a/friend ...}]",
      "[{:a/friend [:a/name {:a/best [:db/id]}]}]", "[{:a/best [:a/name]} :a/best]", "[:a/part]",
      "[{:a/_parent ...}]", "[:b/loose :a/name]", "[{:a/next ...}]", "[:no/such]",
  };
  for (const char* text : patterns) {
    SCOPED_TRACE(text);
    const Edn pattern = edn(text);
    PatternArena arena;
    auto parsed = parse_pattern(*db, pattern, arena);
    for (core::EntityId e : {1, 2, 3, 6, 8, 9, 40, 999, 1290}) {
      SCOPED_TRACE(e);
      auto direct = pull(*db, pattern, e);
      if (!parsed) {
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error(), parsed.error());
        continue;
      }
      auto via = pull_parsed(*db, **parsed, e);
      ASSERT_EQ(direct.has_value(), via.has_value());
      if (direct) {
        EXPECT_EQ(printed(*direct), printed(*via));
      } else {
        EXPECT_EQ(direct.error(), via.error());
      }
    }
  }
}

// A pattern naming one attribute reads that attribute's datoms of the entity alone, one naming
// several reads the entity's datoms of those attributes, up to what their specs use, and a
// wildcard reads every datom. Each way must give an attribute the same value, in the current
// view and over history, where a cardinality-one attribute can hold several datoms.
TEST(PullReadsTest, EveryWayOfReadingGivesAnAttributeTheSameValue) {
  const std::vector<AttrDef> attrs = {
      {10, "a/name", ValueType::Str},       {11, "a/friend", ValueType::Ref, true},
      {13, "a/tags", ValueType::Long, true}, {14, "a/id", ValueType::Long},
      {19, "b/loose", ValueType::Ref, false, false, false, false},
  };
  std::vector<core::Datom> d = {
      fact(1, 10, Value::of_str("ann"), 1),   fact(1, 10, Value::of_str("ann"), 2, false),
      fact(1, 10, Value::of_str("anna"), 2),  fact(1, 11, Value::of_ref(2), 1),
      fact(1, 11, Value::of_ref(3), 2),       fact(1, 14, Value::of_long(7), 1),
      fact(1, 19, Value::of_ref(3), 1),       fact(1, 19, Value::of_long(-4), 2),
      fact(2, 10, Value::of_str("bob"), 1),   fact(2, 13, Value::of_long(-1), 1),
      fact(3, 10, Value::of_str(std::string("c\0y", 3)), 1),
  };
  for (std::int64_t i = 0; i < 1200; ++i) d.push_back(fact(2, 13, Value::of_long(i * 7 % 1201), 2));
  auto current = make_db(attrs, d, {}, 2);
  const db::Db history = current->history();

  // The entry `key` of a pull's map, printed; "-" when there is none.
  auto entry = [](const db::Db& database, const Edn& pattern, core::EntityId e, const Edn& key) {
    auto r = pull(database, pattern, e);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !r->is_map()) return std::string("-");
    for (const auto& [k, v] : r->as_map()) {
      if (k == key) return printed(v);
    }
    return std::string("-");
  };
  const std::vector<const char*> idents = {"a/name", "a/friend", "a/tags", "a/id", "b/loose"};
  for (const db::Db* database : {current.get(), &history}) {
    for (const char* ident : idents) {
      for (core::EntityId e : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::string(ident) + " of " + std::to_string(e));
        const Edn key = kw(ident);
        // Two other attributes, one before and one after this one in id order.
        std::vector<Edn> others;
        for (const char* other : idents) {
          if (std::string_view(other) != ident) others.push_back(kw(other));
        }
        const Edn& before = others.front();
        const Edn& after = others.back();
        const std::string alone = entry(*database, vec({key}), e, key);
        EXPECT_EQ(entry(*database, vec({key, after}), e, key), alone);
        EXPECT_EQ(entry(*database, vec({after, key, before}), e, key), alone);
        EXPECT_EQ(entry(*database, vec({sym("*")}), e, key), alone);
        for (std::int64_t limit : {0, 1, 2, 1100}) {
          const Edn limited = vec({key, kw("limit"), lng(limit)});
          const std::string one = entry(*database, vec({limited}), e, key);
          EXPECT_EQ(entry(*database, vec({limited, before, after}), e, key), one);
          // Another spec on the same attribute asks for more datoms than this one uses.
          const Edn more = vec({key, kw("as"), kw("more"), kw("limit"), Edn::nil()});
          EXPECT_EQ(entry(*database, vec({limited, more}), e, key), one);
          EXPECT_EQ(entry(*database, vec({more, after, limited}), e, key), one);
        }
      }
    }
  }
  EXPECT_EQ(entry(history, vec({kw("a/name")}), 1, kw("a/name")), "\"ann\"");
  EXPECT_EQ(entry(*current, vec({kw("a/name")}), 3, kw("a/name")),
            printed(str(std::string("c\0y", 3))));
}

// Pull after pull, each follows the database it pulls from (the idents name other attributes,
// or lack the keyword) and the pattern it is given, down to an alias or a default, and expands
// recursion afresh on every call.
TEST_F(PullTest, RepeatedPatternsFollowThePatternAndTheDatabase) {
  // Another database, whose idents give :a/name to another attribute and lack :a/x.
  auto renamed = make_db({{10, "a/nick", ValueType::Str}, {14, "a/name", ValueType::Long}},
                         {fact(1, 10, Value::of_str("ann")), fact(1, 14, Value::of_long(100))});
  const Edn names = edn("[:a/name]");
  const Edn with_x = edn("[:a/name :a/x]");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(pulled(names, 1), "{:a/name \"ann\"}");
    EXPECT_EQ(pulled_from(*renamed, names, 1), "{:a/name 100}");
    EXPECT_EQ(pulled(edn("[:a/name]"), 1), "{:a/name \"ann\"}");  // an equal pattern
    EXPECT_EQ(pulled_from(*renamed, with_x, 1), "error: unknown ident :a/x");
    EXPECT_EQ(pulled(with_x, 1), "{:a/name \"ann\", :a/x 5}");
    EXPECT_EQ(pulled_from(db->history(), with_x, 1), "{:a/name \"ann\", :a/x 5}");
  }
  const std::vector<std::pair<const char*, const char*>> close = {
      {"[[:a/name :as \"n\"]]", "{\"n\" \"ann\"}"},
      {"[[:a/name :as \"m\"]]", "{\"m\" \"ann\"}"},
      {"[[:a/tags :default 0.0]]", "{:a/tags 0.0}"},
      {"[[:a/tags :default -0.0]]", "{:a/tags -0.0}"},
      {"[[:a/tags :default 0]]", "{:a/tags 0}"},
      {"[[:a/name :as :k] [:a/x :as :k]]", "{:k \"ann\"}"},
      {"[[:a/x :as :k] [:a/name :as :k]]", "{:k 5}"},
      {"([:a/name :as :k])", "{:k \"ann\"}"},
      {"[[:a/name :as (:k)]]", "{(:k) \"ann\"}"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, want] : close) {
      SCOPED_TRACE(text);
      EXPECT_EQ(pulled(edn(text), 1), want);
    }
  }
  // Recursion lowers the pattern level by level; a repeated pattern starts again at the top.
  const Edn friends = vec({kw("a/name"), map1(kw("a/friend"), lng(2))});
  PatternArena arena;
  const PullPattern& parsed_friends = *parse_pattern(*db, friends, arena).value();
  for (core::EntityId e : {3, 3, 4, 3}) {
    SCOPED_TRACE(e);
    auto fresh = pull_parsed(*db, parsed_friends, e);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(pulled(friends, e), printed(*fresh));
  }
  // A pattern of many specs gives the same result however often it is pulled.
  Edn::Items many;
  for (int i = 0; i < 300; ++i) many.push_back(kw("a/name"));
  many.push_back(kw("a/x"));
  const Edn wide = Edn::vector(std::move(many));
  EXPECT_EQ(pulled(wide, 1), "{:a/name \"ann\", :a/x 5}");
  EXPECT_EQ(pulled(wide, 1), "{:a/name \"ann\", :a/x 5}");
  EXPECT_EQ(pulled(names, 2), "{:a/name \"bob\"}");
}

TEST_F(PullTest, ThreadsPullWithTheirOwnPatterns) {
  const std::vector<std::pair<Edn, std::string>> jobs = {
      {edn("[:a/name {:a/friend [:a/name]}]"), "{:a/friend [{:a/name \"bob\"}], :a/name \"ann\"}"},
      {edn("[:a/x [:a/name :as :n]]"), "{:n \"ann\", :a/x 5}"},
      {edn("[:a/id]"), "{:a/id 100}"},
  };
  std::vector<std::string> failures(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    threads.emplace_back([&, j] {
      for (int i = 0; i < 300; ++i) {
        // Each thread alternates its own pattern with one the others use too.
        const std::string got = pulled(i % 2 == 0 ? jobs[j].first : jobs[0].first, 1);
        const std::string& want = i % 2 == 0 ? jobs[j].second : jobs[0].second;
        if (got != want) failures[j] = got;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A parsed pattern is never changed by evaluating it, so threads may pull with one pattern at
// once, recursion and nested patterns included, and each gets what a pull of its own would give.
TEST_F(PullTest, ThreadsShareOneParsedPattern) {
  const Edn text = edn("[:a/name {:a/friend 2} {:a/best [:a/name {:a/friend [:db/id]}]} :a/part]");
  PatternArena arena;
  const PullPattern& pattern = *parse_pattern(*db, text, arena).value();
  const std::vector<core::EntityId> entities = {1, 2, 3, 6, 7, 999};
  std::vector<std::string> want;
  for (core::EntityId e : entities) want.push_back(pulled(text, e));
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t k = (t + static_cast<std::size_t>(i)) % entities.size();
        auto r = pull_parsed(*db, pattern, entities[k]);
        const std::string got = r ? printed(*r) : "error: " + r.error().message();
        if (got != want[k]) failures[t] = got;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A query parses each pull element's pattern once and pulls every cell of it with that one
// pattern: each cell is what a pull of its own gives, two pull elements keep their own patterns,
// recursion starts afresh in every cell, and aggregated rows pull the same way.
TEST_F(PullTest, QueryCellsArePulledWithTheirElementsPattern) {
  auto ran = [&](const char* query) {
    auto parsed = parse_query(edn(query));
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return std::string();
    const std::vector<QInput> inputs = {QInput::db(db)};
    auto r = run(*parsed, inputs);
    return r ? printed(r->result) : "error: " + r.error().message();
  };
  const Edn depth = edn("[:a/name {:a/friend 1}]");
  const Edn names = edn("[:a/name]");
  // Rows in Edn order: the pulled maps of each (?e, ?f) pair.
  const std::vector<std::pair<core::EntityId, core::EntityId>> pairs = {
      {1, 2}, {2, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 50}, {7, 6}};
  Edn::Items rows;
  for (const auto& [e, f] : pairs) {
    Edn::Items row;
    row.push_back(pull(*db, depth, e).value());
    row.push_back(pull(*db, names, f).value());
    rows.push_back(Edn::vector(std::move(row)));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(ran("[:find (pull ?e [:a/name {:a/friend 1}]) (pull ?f [:a/name]) "
                ":where [?e :a/friend ?f] [?f :a/name]]"),
            printed(Edn::vector(std::move(rows))));
  EXPECT_EQ(ran("[:find (pull ?e [:a/name {:a/friend 1}]) (count ?f) :where [?e :a/friend ?f] "
                "[?e :a/name \"bob\"]]"),
            "[[" + printed(pull(*db, depth, 2).value()) + " 2]]");
  EXPECT_EQ(ran("[:find (pull ?e [:a/name {:a/_friend 1}]) :where [?e :a/name \"eve\"]]"),
            "error: query parse error: recursion is not supported on reverse refs");
}

// pull_entity, pull_spec and render_ref evaluate a parsed pattern with a caller's path, which
// they leave as they found it.
TEST_F(PullTest, EntryPointsWithACallersPath) {
  const Edn text = edn("[:a/name {:a/friend [:a/name]} {:a/best 1}]");
  const Edn reverse_text = edn("[{:a/_parent ...}]");
  PatternArena arena;
  const PullPattern& pattern = *parse_pattern(*db, text, arena).value();
  const PullPattern& reverse_pattern = *parse_pattern(*db, reverse_text, arena).value();
  PullPath path(1);
  auto whole = pull_entity(*db, pattern, 1, path);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(printed(*whole),
            "{:a/best {:a/friend [{:db/id 1} {:a/name \"cy\"}], :a/name \"bob\"}, "
            ":a/friend [{:a/name \"bob\"}], :a/name \"ann\"}");
  EXPECT_FALSE(path.contains(2));
  EXPECT_EQ(path.nesting(), 0u);

  const std::vector<core::Datom> facts = {fact(1, 10, Value::of_str("ann")),
                                          fact(1, 11, Value::of_ref(2))};
  std::vector<const core::Datom*> datoms;
  for (const core::Datom& f : facts) datoms.push_back(&f);
  auto friends = pull_spec(*db, pattern.specs[1], pattern, 1, datoms, path);
  ASSERT_TRUE(friends) << friends.error().message();
  ASSERT_TRUE(*friends);
  EXPECT_EQ(printed((*friends)->first), ":a/friend");
  EXPECT_EQ(printed((*friends)->second), "[{:a/name \"bob\"}]");
  auto reverse = pull_spec(*db, reverse_pattern.specs[0], pattern, 9, {}, path);
  ASSERT_FALSE(reverse);
  EXPECT_EQ(reverse.error().message(),
            "query parse error: recursion is not supported on reverse refs");

  auto best = render_ref(*db, pattern.specs[2], pattern, 2, false, path);
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(printed(*best), "{:a/friend [{:db/id 1} {:a/name \"cy\"}], :a/name \"bob\"}");
  EXPECT_EQ(path.scratch().size(), 0u);
}

// A pattern without wildcard has the entries its specs give one by one: the :db/id entry when it
// asks for one, then each spec's entry in pattern order unless an earlier one has its key, sorted
// by key. Patterns drawn at random from specs that collide, shadow :db/id, give nothing or fall
// back on defaults must merge so, with few specs and with more than the short patterns' way of
// ordering keys handles.
TEST_F(PullTest, NamedPatternsMergeTheEntriesOfTheirSpecs) {
  const std::vector<Edn> specs = {
      kw("a/name"),
      kw("a/x"),
      kw("z/y"),
      kw("a/tags"),
      kw("a/_parent"),
      kw("a/best"),
      spec({kw("a/id"), kw("as"), kw("a/x")}),
      spec({kw("a/tags"), kw("default"), lng(0)}),
      spec({kw("a/tags"), kw("as"), kw("a/name"), kw("default"), Edn::nil()}),
      spec({kw("a/name"), kw("as"), kw("db/id")}),
      spec({kw("a/x"), kw("as"), str("s")}),
      spec({kw("a/name"), kw("as"), lng(3)}),
      spec({kw("z/y"), kw("as"), kw("a/best")}),
      spec({kw("a/name"), kw("limit"), lng(0)}),
      map1(kw("a/friend"), vec({kw("a/name")})),
      map1(spec({kw("a/_parent"), kw("as"), kw("kids")}), vec({kw("a/name")})),
  };
  // What `pattern` should give for `e`, from what each of its specs gives alone.
  auto merged = [&](const Edn::Items& pattern, core::EntityId e) {
    Edn::Entries entries;
    auto add = [&entries](Edn key, Edn value) {
      for (const auto& [k, v] : entries) {
        if (k == key) return;
      }
      entries.emplace_back(std::move(key), std::move(value));
    };
    for (const Edn& s : pattern) {
      if (s == kw("db/id")) add(kw("db/id"), lng(static_cast<std::int64_t>(e)));
    }
    for (const Edn& s : pattern) {
      if (s == kw("db/id")) continue;
      auto alone = pull(*db, vec({s}), e);
      EXPECT_TRUE(alone) << alone.error().message();
      if (!alone || alone->is_nil()) continue;
      for (const auto& [k, v] : alone->as_map()) add(k, v);
    }
    if (entries.empty()) return std::string("nil");
    std::sort(entries.begin(), entries.end(),
              [](const Edn::Entry& a, const Edn::Entry& b) { return a.first < b.first; });
    return printed(Edn::map(std::move(entries)));
  };
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = round % 3 == 2 ? 33 + random() % 12 : random() % 9;
    Edn::Items pattern;
    for (std::size_t i = 0; i < size; ++i) pattern.push_back(specs[random() % specs.size()]);
    if (random() % 2 == 0) {
      pattern.insert(pattern.begin() + static_cast<std::ptrdiff_t>(random() % (size + 1)),
                     kw("db/id"));
    }
    const Edn whole = Edn::vector(pattern);
    SCOPED_TRACE(printed(whole));
    for (core::EntityId e : {1, 2, 9}) {
      SCOPED_TRACE(e);
      EXPECT_EQ(pulled(whole, e), merged(pattern, e));
    }
  }
}

// A result holding many nested maps that hold nested maps of their own is built whole, and freed
// without recursion like any other.
TEST(PullNestingTest, ManyNestedMapsBelowNestedMaps) {
  std::vector<core::Datom> d;
  for (core::EntityId e = 501; e <= 540; ++e) {
    d.push_back(fact(500, 11, Value::of_ref(e)));
    d.push_back(fact(e, 11, Value::of_ref(e + 100)));
    std::string name = "n";
    name += std::to_string(e + 100);
    d.push_back(fact(e + 100, 10, Value::of_str(std::move(name))));
  }
  auto database = make_db(kAttrs, std::move(d));
  auto r = pull(*database, edn("[{:a/friend [{:a/friend [:a/name]}]}]"), 500);
  ASSERT_TRUE(r) << r.error().message();
  const Edn::Items& friends = r->as_map().at(0).second.as_vector();
  ASSERT_EQ(friends.size(), 40u);
  EXPECT_EQ(printed(friends.front()), "{:a/friend [{:a/name \"n601\"}]}");
  EXPECT_EQ(printed(friends.back()), "{:a/friend [{:a/name \"n640\"}]}");
}

}  // namespace
}  // namespace velsar::query
