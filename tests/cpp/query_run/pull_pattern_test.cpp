#include "query/pull/pull_pattern.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "query/pull/pull.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using K = QueryErrorKind;

class PullPatternTest : public ::testing::Test {
 protected:
  std::shared_ptr<const db::Db> db = make_db(
      {
          {10, "person/name", core::ValueType::Str},
          {11, "person/friends", core::ValueType::Ref, true},
          {12, "db/id", core::ValueType::Long},  // only to show :db/id can be resolved
          {13, "person/best", core::ValueType::Ref},
          {14, "person/parts", core::ValueType::Ref, true, true},
      },
      {});

  // Parses `p` into the fixture's arena; the fixture keeps the Edn, which the result refers to.
  QueryResult<const PullPattern*> parse(Edn p) {
    sources.push_back(std::make_unique<Edn>(std::move(p)));
    return parse_pattern(*db, *sources.back(), arena);
  }

  PatternArena arena;
  std::vector<std::unique_ptr<Edn>> sources;
};

// The spec's attribute: "reverse " for a reverse spec, the keyword as written and the id.
std::string attr_of(const PullSpec& s) {
  return (s.dir == PullSpec::Dir::Forward ? "" : "reverse ") + core::to_string(*s.keyword) + " " +
         std::to_string(s.id);
}

TEST_F(PullPatternTest, FlagsAndPlainSpecs) {
  auto p = parse(vec({kw("db/id"), kw("person/name")}));
  ASSERT_TRUE(p) << p.error().message();
  const PullPattern* q = *p;
  EXPECT_TRUE(q->db_id);
  EXPECT_FALSE(q->wildcard);
  ASSERT_EQ(q->size, 1u);
  EXPECT_EQ(attr_of(q->specs[0]), ":person/name 10");
  EXPECT_EQ(q->specs[0].limit(), PullLimit::unset());
  EXPECT_EQ(q->specs[0].sub, PullSpec::Sub::Plain);
  EXPECT_EQ(q->specs[0].alias, nullptr);
  EXPECT_EQ(q->specs[0].default_, nullptr);

  p = parse(vec({sym("*")}));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->wildcard);
  EXPECT_FALSE((*p)->db_id);
  EXPECT_EQ((*p)->size, 0u);

  p = parse(vec({sym("*"), kw("person/name"), kw("person/name")}));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->wildcard);
  EXPECT_EQ((*p)->size, 2u);  // repeats kept
}

TEST_F(PullPatternTest, OnlyTheExactKeywordDbIdIsTheFlag) {
  auto p = parse(vec({kw("id")}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unknown ident :id");
}

TEST_F(PullPatternTest, AListPatternIsAcceptedLikeAVector) {
  auto p = parse(lst({kw("person/name")}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->size, 1u);
}

TEST_F(PullPatternTest, ReverseAttributeKeepsItsUnderscore) {
  auto p = parse(vec({kw("person/_friends")}));
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)->size, 1u);
  EXPECT_EQ(attr_of((*p)->specs[0]), "reverse :person/_friends 11");
}

TEST_F(PullPatternTest, AttributeSpecOptions) {
  auto p = parse(vec({vec({kw("person/name"), kw("as"), kw("label"), kw("default"), lng(0)})}));
  ASSERT_TRUE(p);
  EXPECT_EQ(*(*p)->specs[0].alias, kw("label"));
  EXPECT_EQ(*(*p)->specs[0].default_, lng(0));

  p = parse(vec({vec({kw("person/name"), kw("limit"), Edn::nil()})}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->specs[0].limit(), PullLimit::unlimited());

  p = parse(vec({vec({kw("person/name"), kw("limit"), lng(0)})}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->specs[0].limit(), PullLimit::of(0));

  // Only the option's name counts; later options replace earlier ones.
  p = parse(vec({vec({kw("person/name"), kw("x/as"), kw("label"), kw("as"), str("second"),
                      kw("limit"), lng(2), kw("y/limit"), lng(5)})}));
  ASSERT_TRUE(p);
  EXPECT_EQ(*(*p)->specs[0].alias, str("second"));
  EXPECT_EQ((*p)->specs[0].limit(), PullLimit::of(5));
}

TEST_F(PullPatternTest, MapEntriesChooseTheSubSelection) {
  auto p = parse(vec({edn_map({{kw("person/friends"), vec({kw("person/name")})}})}));
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)->specs[0].sub, PullSpec::Sub::Nested);
  ASSERT_NE((*p)->specs[0].nested, nullptr);
  EXPECT_EQ(attr_of((*p)->specs[0].nested->specs[0]), ":person/name 10");

  p = parse(vec({edn_map({{kw("person/friends"), lng(3)}})}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->specs[0].sub, PullSpec::Sub::Depth);
  EXPECT_EQ((*p)->specs[0].depth, 3u);

  p = parse(vec({edn_map({{kw("person/friends"), sym("...")}})}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->specs[0].sub, PullSpec::Sub::Unbounded);

  p = parse(vec({edn_map({{vec({kw("person/friends"), kw("limit"), lng(5)}),
                           vec({kw("person/name")})}})}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->specs[0].limit(), PullLimit::of(5));
  EXPECT_EQ((*p)->specs[0].sub, PullSpec::Sub::Nested);

  // Entries in the map's stored order, each added as a spec.
  p = parse(vec({edn_map({{kw("person/friends"), lng(1)}, {kw("person/name"), lng(2)}})}));
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)->size, 2u);
  EXPECT_EQ(attr_of((*p)->specs[1]), ":person/name 10");
}

TEST_F(PullPatternTest, DbIdInsideASpecIsResolvedLikeAnyAttribute) {
  auto p = parse(vec({vec({kw("db/id"), kw("as"), kw("x")})}));
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->db_id);
  EXPECT_EQ(attr_of((*p)->specs[0]), ":db/id 12");
}

// Parsing fixes what the schema says of each spec's attribute (of the forward one for a reverse
// spec); an attribute the schema lacks counts as many, not a reference, not a component.
TEST_F(PullPatternTest, EachSpecCarriesItsAttributesFlags) {
  auto with_loose = make_db({{10, "person/name", core::ValueType::Str},
                             {20, "x/loose", core::ValueType::Ref, false, false, false, false}},
                            {});
  const Edn loose = vec({kw("x/loose")});
  auto l = parse_pattern(*with_loose, loose, arena);
  ASSERT_TRUE(l) << l.error().message();
  auto p = parse(vec({kw("person/name"), kw("person/friends"), kw("person/best"),
                      kw("person/parts"), kw("person/_parts"), kw("person/_best")}));
  ASSERT_TRUE(p) << p.error().message();
  const PullSpec* s = (*p)->specs;
  struct Case {
    const PullSpec* spec;
    AttrFlags want;
  };
  const std::vector<Case> cases = {
      {&s[0], {false, false, false}}, {&s[1], {true, true, false}},
      {&s[2], {false, true, false}},  {&s[3], {true, true, true}},
      {&s[4], {true, true, true}},    {&s[5], {false, true, false}},
      {&(*l)->specs[0], {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(attr_of(*c.spec));
    EXPECT_EQ(c.spec->flags.many, c.want.many);
    EXPECT_EQ(c.spec->flags.is_ref, c.want.is_ref);
    EXPECT_EQ(c.spec->flags.component, c.want.component);
  }
}

// Without wildcard, parsing fixes the order of the entries by key (stably, :db/id in its place)
// and the attributes read, each with the most datoms its forward specs use.
TEST_F(PullPatternTest, KeyOrderAndReadsAreFixedWhenParsed) {
  auto p = parse(edn("[:person/parts [:person/name :as :a] :db/id [:person/best :limit 0] "
                     "[:person/friends :limit 3] :person/_friends [:person/friends :as :a] "
                     "[:person/name :limit 0]]"));
  ASSERT_TRUE(p) << p.error().message();
  const PullPattern& q = **p;
  ASSERT_EQ(q.size, 7u);
  // By key: :a (specs 1 and 5), :db/id, :person/_friends, :person/best, :person/friends,
  // :person/name, :person/parts.
  EXPECT_EQ(std::vector<std::uint32_t>(q.order, q.order + q.size),
            (std::vector<std::uint32_t>{1, 5, 4, 2, 3, 6, 0}));
  EXPECT_EQ(q.db_id_at, 2u);
  EXPECT_EQ(std::vector<int>(q.marks, q.marks + q.size), (std::vector<int>{1, 0, 1, 1, 1, 1, 1}));
  // Each spec's entry among the eight, the :db/id entry at 2.
  EXPECT_EQ(std::vector<std::uint32_t>(q.slots, q.slots + q.size),
            (std::vector<std::uint32_t>{7, 0, 4, 5, 3, 1, 6}));
  using Read = std::pair<core::EntityId, std::uint64_t>;
  std::vector<Read> reads;
  for (std::size_t i = 0; i < q.read_count; ++i) reads.emplace_back(q.reads[i].attr, q.reads[i].wanted);
  EXPECT_EQ(reads, (std::vector<Read>{{10, 1}, {11, kDefaultPullLimit}, {14, kDefaultPullLimit}}));
  EXPECT_EQ(q.read, PullPattern::Read::Entity);

  struct Case {
    const char* pattern;
    PullPattern::Read read;
  };
  const std::vector<Case> cases = {
      {"[:db/id]", PullPattern::Read::None},
      {"[:person/_friends [:person/name :limit 0]]", PullPattern::Read::None},
      {"[:person/name [:person/name :as :n]]", PullPattern::Read::Attribute},
      {"[:person/name :person/best]", PullPattern::Read::Entity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = parse(edn(c.pattern));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->read, c.read);
  }
}

TEST_F(PullPatternTest, ShapeAndNameErrors) {
  struct Case {
    const char* label;
    Edn pattern;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not a sequence", kw("person/name"), K::Parse, "pull pattern must be a vector"},
      {"a list element", vec({lst({kw("person/name")})}), K::Parse,
       "bad pull spec (:person/name)"},
      {"another symbol", vec({sym("**")}), K::Parse, "bad pull spec **"},
      {"a number", vec({lng(1)}), K::Parse, "bad pull spec 1"},
      {"nil", vec({Edn::nil()}), K::Parse, "bad pull spec nil"},
      {"unknown ident", vec({kw("no/such")}), K::UnknownIdent, ""},
      {"limit -1", vec({vec({kw("person/name"), kw("limit"), lng(-1)})}), K::Parse,
       "bad :limit value"},
      {"limit 2.5", vec({vec({kw("person/name"), kw("limit"), Edn::double_(2.5)})}), K::Parse,
       "bad :limit value"},
      {"option without value", vec({vec({kw("person/name"), kw("limit")})}), K::Parse,
       "attribute option requires a value"},
      {"unknown option without value", vec({vec({kw("person/name"), kw("foo")})}), K::Parse,
       "attribute option requires a value"},
      {"unknown option", vec({vec({kw("person/name"), kw("foo"), lng(1)})}), K::Parse,
       "unknown attribute option :foo"},
      {"option that is no keyword", vec({vec({kw("person/name"), str("as"), lng(1)})}),
       K::Parse, "unknown attribute option \"as\""},
      {"empty spec", vec({vec({})}), K::Parse, "empty attribute spec"},
      {"spec starting with a symbol", vec({vec({sym("name")})}), K::Parse,
       "bad attribute spec [name]"},
      {"negative depth", vec({edn_map({{kw("person/friends"), lng(-1)}})}), K::Parse,
       "bad recursion depth"},
      {"value judged before key", vec({edn_map({{kw("no/such"), lng(-1)}})}), K::Parse,
       "bad recursion depth"},
      {"sub-pattern not a vector", vec({edn_map({{kw("person/friends"), kw("person/name")}})}),
       K::Parse, "pull pattern must be a vector"},
      {"map key not a spec", vec({edn_map({{str("x"), lng(1)}})}), K::Parse,
       "bad attribute spec \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = parse(c.pattern);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), c.kind);
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST_F(PullPatternTest, UnknownReverseIdentNamesTheForwardKeyword) {
  auto p = parse(vec({kw("no/_such")}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unknown ident :no/such");
  p = parse(vec({kw("no/such")}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unknown ident :no/such");
}

// `inner` wrapped `times` times in [{:person/friends ...}]: two collections deeper each time.
Edn within_friends(Edn inner, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) {
    Edn::Entries entries;
    entries.emplace_back(kw("person/friends"), std::move(inner));
    Edn::Items items;
    items.push_back(Edn::map(std::move(entries)));
    inner = Edn::vector(std::move(items));
  }
  return inner;
}

TEST_F(PullPatternTest, RefusesPatternsNestedDeeperThanTheLimit) {
  auto nest = [](std::size_t levels) {
    return within_friends(vec({kw("person/name")}), levels - 1);
  };
  // Each level adds a vector and a map: 1 + 2 * (levels - 1) collections deep.
  auto ok = parse(nest(128));  // depth 255
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = parse(nest(130));  // depth 259
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), K::Parse);
  EXPECT_EQ(deep.error().text(), "pull pattern nests deeper than 256 levels");
  // Far deeper trees are refused the same way, without recursion.
  auto very_deep = parse(nest(100'000));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().text(), "pull pattern nests deeper than 256 levels");
}

// The depth limit counts every collection, also those inside option values, map keys, sets and
// tagged values that parsing itself never descends into; 256 levels pass, 257 do not.
TEST_F(PullPatternTest, DepthLimitCountsEveryCollectionExactlyAtTheBoundary) {
  // [[:person/name :default inner]]: two levels more than `inner`.
  auto wrapped = [](Edn inner) {
    return vec({vec({kw("person/name"), kw("default"), std::move(inner)})});
  };
  auto chain = [](std::size_t levels, auto make) {
    Edn e = lng(1);
    for (std::size_t i = 0; i < levels; ++i) e = make(std::move(e));
    return e;
  };
  auto in_vector = [](Edn x) {
    Edn::Items items;
    items.push_back(std::move(x));
    return Edn::vector(std::move(items));
  };
  auto in_set = [](Edn x) {
    Edn::Items items;
    items.push_back(std::move(x));
    return Edn::set(std::move(items));
  };
  auto as_map_key = [](Edn x) {
    Edn::Entries entries;
    entries.emplace_back(std::move(x), lng(0));
    return Edn::map(std::move(entries));
  };
  auto in_tagged = [](Edn x) { return Edn::tagged("t", std::move(x)); };

  struct Case {
    const char* label;
    std::function<Edn(Edn)> make;
  };
  const std::vector<Case> cases = {
      {"vectors", in_vector}, {"sets", in_set}, {"map keys", as_map_key}, {"tagged", in_tagged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ok = parse(wrapped(chain(254, c.make)));  // 256 levels
    EXPECT_TRUE(ok) << ok.error().message();
    auto deep = parse(wrapped(chain(255, c.make)));  // 257 levels
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "pull pattern nests deeper than 256 levels");
  }
}

// The depth is judged before anything else, so a pattern too deep is refused even when an
// earlier element is itself an error.
TEST_F(PullPatternTest, DepthIsJudgedBeforeOtherErrors) {
  Edn inner = lng(1);
  for (int i = 0; i < 300; ++i) inner = vec({std::move(inner)});
  auto p = parse(vec({kw("no/such"), std::move(inner)}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "pull pattern nests deeper than 256 levels");
}

// Parsing judges the depth of the parts it walks itself and leaves only option values to a walk
// of their own; whichever way, a pattern is refused as too deep exactly when its Edn nests deeper
// than 256 levels, and is otherwise parsed (or fails) as it would be without the limit. Each inner
// pattern below is wrapped in [{:person/friends ...}] levels, two collections each, so that its
// deepest collection lands just below, at and just above the limit.
TEST_F(PullPatternTest, TooDeepExactlyWhenTheEdnNestsDeeperThanTheLimit) {
  struct Case {
    const char* inner;
    const char* error;  // the error when the pattern is not too deep; empty for none
  };
  const std::vector<Case> cases = {
      {"[:person/name]", ""},
      {"[{}]", ""},
      {"[[:person/name]]", ""},
      {"[[:person/name :default [1]]]", ""},
      {"[[:person/name :as [[1]] :as :n]]", ""},
      {"[[:person/name :default #{[1]}]]", ""},
      {"[[:person/name :default {[1] 2}]]", ""},
      {"[{[:person/friends :default [1]] [:person/name]}]", ""},
      {"[{[:person/friends] 1}]", ""},
      {"[{:person/friends [[:person/name :default (1)]]}]", ""},
      {"[:no/such [:person/name :default [[1]]]]", "unknown ident :no/such"},
      {"[[:person/name :default [[1]]] :no/such]", "unknown ident :no/such"},
      {"[[:person/name :default [[1]]] 1]", "query parse error: bad pull spec 1"},
      {"[{:person/friends -1} [:person/name :default [1]]]",
       "query parse error: bad recursion depth"},
  };
  for (const Case& c : cases) {
    const Edn inner = edn(c.inner);
    const std::size_t inner_depth = core::edn_depth(inner);
    const std::size_t at_limit = (kMaxPullPatternDepth - inner_depth) / 2;
    for (std::size_t times = at_limit - 1; times <= at_limit + 2; ++times) {
      const Edn pattern = within_friends(inner, times);
      const std::size_t depth = core::edn_depth(pattern);
      SCOPED_TRACE(std::string(c.inner) + " at depth " + std::to_string(depth));
      const std::string want = depth > kMaxPullPatternDepth
                                   ? "query parse error: pull pattern nests deeper than 256 levels"
                                   : c.error;
      auto parsed = parse(pattern);
      EXPECT_EQ(parsed ? "" : parsed.error().message(), want);
      auto pulled = pull(*db, pattern, 1);
      EXPECT_EQ(pulled ? "" : pulled.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace velsar::query
