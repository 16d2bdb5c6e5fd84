// Recursive rules against plain closures: on random small graphs, each rule set below must give
// exactly the answers, in answer order, of a direct computation of the relation it defines. The
// sets mix bodies whose last call hands its answers on to the head (linked in the memo) with
// bodies that join them (recursion on the left, on both sides, through a constant, a call with
// a repeated head variable, or a call that leaves the head open). The same rule sets then walk a
// long chain and a large graph, as deep as the data goes, on a small stack.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/eval/stack_guard.hpp"

namespace velsar::query::support {
namespace {

// Nodes are entities kBase .. kBase + n - 1; :link/next (12) is a reference of cardinality
// many and :node/mark (16) a Long that some nodes carry.
constexpr core::EntityId kBase = 1000;

struct Graph {
  std::size_t n = 0;
  std::vector<std::set<std::size_t>> next;
  std::set<std::size_t> marked;
};

Graph random_graph(std::mt19937& rng) {
  Graph g;
  g.n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
  g.next.resize(g.n);
  // Sparse to dense, so that chains, cycles and cliques all occur.
  const double density = std::uniform_real_distribution<double>(0.0, 0.4)(rng);
  std::bernoulli_distribution edge(density), mark(0.25);
  for (std::size_t a = 0; a < g.n; ++a) {
    for (std::size_t b = 0; b < g.n; ++b) {
      if (edge(rng)) g.next[a].insert(b);
    }
    if (mark(rng)) g.marked.insert(a);
  }
  return g;
}

std::shared_ptr<const db::Db> graph_db(const Graph& g) {
  core::Schema schema;
  schema.insert(attribute(12, core::ValueType::Ref, {.cardinality = core::Cardinality::Many}));
  schema.insert(attribute(16, core::ValueType::Long));
  core::Idents idents;
  idents.insert(core::Keyword::parse("link/next"), 12);
  idents.insert(core::Keyword::parse("node/mark"), 16);
  std::vector<core::Datom> datoms;
  for (std::size_t a = 0; a < g.n; ++a) {
    for (std::size_t b : g.next[a]) {
      datoms.push_back(core::Datom{kBase + a, 12, Value::of_ref(kBase + b), kTx1, true});
    }
    if (g.marked.contains(a)) {
      datoms.push_back(core::Datom{kBase + a, 16, Value::of_long(1), kTx1, true});
    }
  }
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), core::KeywordInterner{}, std::move(datoms)));
}

// The nodes reachable from `from` in one or more steps along `step`.
std::set<std::size_t> closure(std::size_t from,
                              const std::function<std::set<std::size_t>(std::size_t)>& step) {
  std::set<std::size_t> seen;
  std::vector<std::size_t> frontier = {from};
  while (!frontier.empty()) {
    std::vector<std::size_t> next;
    for (std::size_t u : frontier) {
      for (std::size_t v : step(u)) {
        if (seen.insert(v).second) next.push_back(v);
      }
    }
    frontier = std::move(next);
  }
  return seen;
}

Edn e(std::string_view a, std::string_view b) { return vec({sym(a), kw("link/next"), sym(b)}); }
Edn head(std::string_view name) { return form(name, {sym("?a"), sym("?b")}); }

// A rule set over the graph: `name` of arity two, and the pairs (a, b) it holds for.
struct RuleSet {
  const char* label;
  Edn rules;
  const char* name;
  std::function<std::set<std::size_t>(const Graph&, std::size_t)> answers_from;
};

std::vector<RuleSet> rule_sets() {
  auto forward = [](const Graph& g) {
    return [&g](std::size_t u) { return g.next[u]; };
  };
  return {
      {"right-linear reach",
       vec({vec({head("reach"), e("?a", "?b")}),
            vec({head("reach"), e("?a", "?x"), form("reach", {sym("?x"), sym("?b")})})}),
       "reach",
       [forward](const Graph& g, std::size_t a) { return closure(a, forward(g)); }},
      {"left-linear reach",
       vec({vec({head("reach"), e("?a", "?b")}),
            vec({head("reach"), form("reach", {sym("?a"), sym("?x")}), e("?x", "?b")})}),
       "reach",
       [forward](const Graph& g, std::size_t a) { return closure(a, forward(g)); }},
      {"doubly recursive reach",
       vec({vec({head("reach"), e("?a", "?b")}),
            vec({head("reach"), form("reach", {sym("?a"), sym("?x")}),
                 form("reach", {sym("?x"), sym("?b")})})}),
       "reach",
       [forward](const Graph& g, std::size_t a) { return closure(a, forward(g)); }},
      {"odd walks through two rules",
       vec({vec({head("odd"), e("?a", "?b")}),
            vec({head("odd"), e("?a", "?x"), form("even", {sym("?x"), sym("?b")})}),
            vec({head("even"), e("?a", "?x"), form("odd", {sym("?x"), sym("?b")})})}),
       "odd",
       [](const Graph& g, std::size_t a) {
         // States are node * 2 + parity of the walk so far.
         std::set<std::size_t> states = closure(a * 2, [&g](std::size_t s) {
           std::set<std::size_t> out;
           for (std::size_t v : g.next[s / 2]) out.insert(v * 2 + (1 - s % 2));
           return out;
         });
         std::set<std::size_t> odd;
         for (std::size_t s : states) {
           if (s % 2 == 1) odd.insert(s / 2);
         }
         return odd;
       }},
      {"either direction through or",
       vec({vec({head("conn"), lst({sym("or"), e("?a", "?b"), e("?b", "?a")})}),
            vec({head("conn"), lst({sym("or"), e("?a", "?x"), e("?x", "?a")}),
                 form("conn", {sym("?x"), sym("?b")})})}),
       "conn",
       [](const Graph& g, std::size_t a) {
         return closure(a, [&g](std::size_t u) {
           std::set<std::size_t> out = g.next[u];
           for (std::size_t v = 0; v < g.n; ++v) {
             if (g.next[v].contains(u)) out.insert(v);
           }
           return out;
         });
       }},
      {"avoiding marked nodes through not",
       vec({vec({form("marked", {sym("?m")}), vec({sym("?m"), kw("node/mark"), sym("_")})}),
            vec({head("free"), e("?a", "?b"), lst({sym("not"), form("marked", {sym("?b")})})}),
            vec({head("free"), e("?a", "?x"), lst({sym("not"), form("marked", {sym("?x")})}),
                 form("free", {sym("?x"), sym("?b")})})}),
       "free",
       [](const Graph& g, std::size_t a) {
         return closure(a, [&g](std::size_t u) {
           std::set<std::size_t> out;
           for (std::size_t v : g.next[u]) {
             if (!g.marked.contains(v)) out.insert(v);
           }
           return out;
         });
       }},
      {"reverse reach through a second rule",
       vec({vec({head("back"), form("reach", {sym("?b"), sym("?a")})}),
            vec({head("reach"), e("?a", "?b")}),
            vec({head("reach"), e("?a", "?x"), form("reach", {sym("?x"), sym("?b")})})}),
       "back",
       [forward](const Graph& g, std::size_t a) {
         std::set<std::size_t> out;
         for (std::size_t b = 0; b < g.n; ++b) {
           if (closure(b, forward(g)).contains(a)) out.insert(b);
         }
         return out;
       }},
      {"two links at a time",
       vec({vec({head("two"), e("?a", "?x"), e("?x", "?b")}),
            vec({head("two"), e("?a", "?x"), e("?x", "?y"), form("two", {sym("?y"), sym("?b")})})}),
       "two",
       [](const Graph& g, std::size_t a) {
         return closure(a, [&g](std::size_t u) {
           std::set<std::size_t> out;
           for (std::size_t x : g.next[u]) out.insert(g.next[x].begin(), g.next[x].end());
           return out;
         });
       }},
      // The open head variable is bound before the last call, so the last call's keys bind it.
      {"reach a marked node",
       vec({vec({head("marked-reach"), vec({sym("?b"), kw("node/mark"), sym("_")}),
                 form("reach", {sym("?a"), sym("?b")})}),
            vec({head("reach"), e("?a", "?b")}),
            vec({head("reach"), e("?a", "?x"), form("reach", {sym("?x"), sym("?b")})})}),
       "marked-reach",
       [forward](const Graph& g, std::size_t a) {
         std::set<std::size_t> out;
         for (std::size_t b : closure(a, forward(g))) {
           if (g.marked.contains(b)) out.insert(b);
         }
         return out;
       }},
      // The called rule repeats its head variable, so its answers need not agree with a call's
      // arguments: (loop a b) with a != b seeds ?x with b. Its answers must be joined.
      {"a link into a self loop",
       vec({vec({head("via"), e("?a", "?m"), form("loop", {sym("?m"), sym("?b")})}),
            vec({form("loop", {sym("?x"), sym("?x")}), e("?x", "?x")})}),
       "via",
       [](const Graph& g, std::size_t a) {
         std::set<std::size_t> out;
         for (std::size_t m : g.next[a]) {
           if (g.next[m].contains(m)) out.insert(m);
         }
         return out;
       }},
  };
}

std::string pair_row(std::size_t a, std::size_t b) {
  return "{?a: " + ref(kBase + a) + ", ?b: " + ref(kBase + b) + "}";
}

// Bound start, open end; open start and end; both constant; and the starts that reach a constant
// end, through a rule whose body calls the closure with that constant.
TEST(RulesDifferential, RandomGraphsGiveTheClosure) {
  std::mt19937 rng(24);
  const std::vector<RuleSet> sets = rule_sets();
  for (int round = 0; round < 300; ++round) {
    const Graph g = random_graph(rng);
    const Sources sources{{"$", graph_db(g)}};
    std::uniform_int_distribution<std::size_t> node(0, g.n - 1);
    const std::size_t from = node(rng), to = node(rng);
    for (const RuleSet& s : sets) {
      SCOPED_TRACE(std::string(s.label) + ", round " + std::to_string(round));
      std::vector<RuleDef> defs = rules(s.rules);

      auto check = [&](const Edn& where, const std::vector<RuleDef>& rs,
                       const std::vector<std::string>& expected) {
        ClauseList cs = clauses({where});
        auto ctx = make_ctx(sources, cs, rs);
        auto out = run(*ctx, cs);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(show(*ctx, *out), expected) << core::to_string(where);
      };

      std::vector<std::string> bound, open, both, into;
      for (std::size_t b : s.answers_from(g, from)) bound.push_back("{?b: " + ref(kBase + b) + "}");
      for (std::size_t a = 0; a < g.n; ++a) {
        const std::set<std::size_t> reached = s.answers_from(g, a);
        for (std::size_t b : reached) open.push_back(pair_row(a, b));
        if (reached.contains(to)) into.push_back("{?a: " + ref(kBase + a) + "}");
      }
      if (s.answers_from(g, from).contains(to)) both.push_back("{}");

      check(form(s.name, {lng(static_cast<std::int64_t>(kBase + from)), sym("?b")}), defs, bound);
      check(form(s.name, {sym("?a"), sym("?b")}), defs, open);
      check(form(s.name, {lng(static_cast<std::int64_t>(kBase + from)),
                          lng(static_cast<std::int64_t>(kBase + to))}),
            defs, both);

      std::vector<RuleDef> with_into = rules(vec({vec({form("into", {sym("?a")}),
                                                       form(s.name, {sym("?a"),
                                                                     lng(static_cast<std::int64_t>(
                                                                         kBase + to))})})}));
      with_into.insert(with_into.end(), defs.begin(), defs.end());
      check(form("into", {sym("?a")}), with_into, into);
    }
  }
}

// Rules whose definitions are data patterns before a linked last call are evaluated in batches,
// breadth first, and their last pass is accounted for instead of made; the same rules with a
// comparison that always holds added to every definition go through the work list, call by
// call. Both must agree on the answers, the fuel spent and the datoms scanned, for every rule
// set and random graph, and fail alike on any budget short of the whole.
TEST(RulesDifferential, BatchedAndWorkListEvaluationsAgree) {
  std::mt19937 rng(57);
  std::vector<RuleSet> sets = rule_sets();
  // Links followed either way: two pairs of definitions that scan alike, whose rows one scan
  // per pair serves. Its answers come from the work-list evaluation alone.
  sets.push_back(RuleSet{
      "either direction, pattern by pattern",
      vec({vec({head("both"), e("?a", "?b")}), vec({head("both"), e("?b", "?a")}),
           vec({head("both"), e("?a", "?x"), form("both", {sym("?x"), sym("?b")})}),
           vec({head("both"), e("?x", "?a"), form("both", {sym("?x"), sym("?b")})})}),
      "both", nullptr});
  const Clause always = clause(vec({lst({sym("="), lng(1), lng(1)})}));
  std::size_t fewer_passes = 0;
  for (int round = 0; round < 200; ++round) {
    const Graph g = random_graph(rng);
    const Sources sources{{"$", graph_db(g)}};
    std::uniform_int_distribution<std::size_t> node(0, g.n - 1);
    const std::int64_t from = static_cast<std::int64_t>(kBase + node(rng));
    for (const RuleSet& s : sets) {
      SCOPED_TRACE(std::string(s.label) + ", round " + std::to_string(round));
      const std::vector<RuleDef> batched = rules(s.rules);
      std::vector<RuleDef> listed = batched;
      for (RuleDef& d : listed) d.body.push_back(always);
      for (const Edn& where : {form(s.name, {lng(from), sym("?b")}), form(s.name, {sym("?a"), sym("?b")})}) {
        SCOPED_TRACE(core::to_string(where));
        const ClauseList cs = clauses({where});
        auto run_with = [&](const std::vector<RuleDef>& rs, std::uint64_t fuel) {
          auto ctx = make_ctx(sources, cs, rs);
          ctx->fuel = fuel;
          auto out = run(*ctx, cs);
          return std::pair{std::move(ctx), std::move(out)};
        };
        auto [bctx, bout] = run_with(batched, kUnlimitedFuel);
        auto [lctx, lout] = run_with(listed, kUnlimitedFuel);
        ASSERT_TRUE(bout.has_value()) << bout.error().message();
        ASSERT_TRUE(lout.has_value()) << lout.error().message();
        EXPECT_EQ(show(*bctx, *bout), show(*lctx, *lout));
        EXPECT_EQ(bctx->fuel, lctx->fuel);
        EXPECT_EQ(bctx->datoms_scanned, lctx->datoms_scanned);
        if (bctx->memo.pass() < lctx->memo.pass()) ++fewer_passes;
        const std::uint64_t used = kUnlimitedFuel - bctx->fuel;
        for (const std::uint64_t budget : {used, used - std::min<std::uint64_t>(used, 1), used / 2}) {
          SCOPED_TRACE("budget " + std::to_string(budget));
          auto [b, bo] = run_with(batched, budget);
          auto [l, lo] = run_with(listed, budget);
          ASSERT_EQ(bo.has_value(), lo.has_value());
          if (!bo.has_value()) {
            EXPECT_EQ(bo.error(), QueryError::fuel_exhausted());
            EXPECT_EQ(lo.error(), QueryError::fuel_exhausted());
            EXPECT_EQ(b->fuel, 0u);
            EXPECT_EQ(l->fuel, 0u);
          }
        }
      }
    }
  }
  // The batched evaluation did take place: it skips the last pass wherever a walk found anything.
  EXPECT_GT(fewer_passes, 200u);
}

// Walks as deep as the data: a chain of 200,000 links and a graph of 20,000 nodes shaped like
// the people data (0 to 3 links each, to nodes drawn at random), where the walk from node 0
// reaches far. The calls lead one into another as deep as the walk goes, yet the evaluation runs
// on a 1 MiB stack and gives exactly the closure from node 0. The rule sets are those whose
// answers grow with the walk, not with its square; on the chain, (last ?a ?e) also joins its
// recursive call (a comparison follows it), so every level waits for the one below it.
TEST(RulesDepth, LongWalksGiveTheClosureOnASmallStack) {
  constexpr std::size_t kChain = 200'000;
  Graph chain;
  chain.n = kChain + 1;
  chain.next.resize(chain.n);
  for (std::size_t i = 0; i < kChain; ++i) chain.next[i].insert(i + 1);

  std::mt19937 rng(33);
  Graph people;
  people.n = 20'000;
  people.next.resize(people.n);
  std::uniform_int_distribution<std::size_t> links(0, 3), node(0, people.n - 1);
  for (std::size_t a = 0; a < people.n; ++a) {
    for (std::size_t k = a == 0 ? 3 : links(rng); k > 0; --k) people.next[a].insert(node(rng));
  }

  const std::vector<RuleSet> all = rule_sets();
  auto set = [&](std::string_view label) {
    const auto s = std::find_if(all.begin(), all.end(),
                                [&](const RuleSet& r) { return r.label == label; });
    EXPECT_NE(s, all.end()) << label;
    return *s;
  };
  const RuleSet last{
      "the ends of the walks, joined",
      vec({vec({head("last"), e("?a", "?x"), form("last", {sym("?x"), sym("?b")}),
                vec({lst({sym("!="), sym("?b"), sym("?a")})})}),
           vec({form("last", {sym("?a"), sym("?a")}),
                lst({sym("not"), vec({sym("?a"), kw("link/next"), sym("_")})})})}),
      "last",
      [](const Graph& g, std::size_t a) {
        std::set<std::size_t> walk = closure(a, [&g](std::size_t u) { return g.next[u]; });
        walk.insert(a);
        std::set<std::size_t> ends;
        for (std::size_t v : walk) {
          if (g.next[v].empty()) ends.insert(v);
        }
        return ends;
      }};
  struct Case {
    const char* label;
    const Graph& graph;
    std::vector<RuleSet> sets;
  };
  const std::vector<Case> cases = {
      {"chain", chain, {set("right-linear reach"), last}},
      {"people-shaped graph", people, {set("right-linear reach"), set("odd walks through two rules"),
                                       set("two links at a time")}},
  };
  for (const Case& c : cases) {
    const Sources sources{{"$", graph_db(c.graph)}};
    for (const RuleSet& s : c.sets) {
      SCOPED_TRACE(std::string(c.label) + ", " + s.label);
      const std::set<std::size_t> expected = s.answers_from(c.graph, 0);
      EXPECT_GT(expected.size(), 0u);

      ClauseList cs = clauses({form(s.name, {lng(static_cast<std::int64_t>(kBase)), sym("?b")})});
      std::vector<RuleDef> defs = rules(s.rules);
      auto ctx = make_ctx(sources, cs, defs);
      std::optional<QueryResult<RowList>> out;
      ASSERT_TRUE(run_with_stack(std::size_t{1} << 20, [&] { out = run(*ctx, cs); }));
      ASSERT_TRUE(out->has_value()) << out->error().message();
      ASSERT_EQ((*out)->size(), expected.size());
      auto b = ctx->vars.find("?b");
      ASSERT_TRUE(b.has_value());
      std::size_t i = 0;
      for (std::size_t want : expected) {  // rows and the set are both in ascending order
        const Value* got = (**out)[i++].get(*b);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(*got, Value::of_ref(kBase + want)) << "row " << i - 1;
      }
    }
  }
  // The walks go far: to the end of the chain, and through most of the graph.
  EXPECT_EQ(closure(0, [&](std::size_t u) { return chain.next[u]; }).size(), kChain);
  EXPECT_GT(closure(0, [&](std::size_t u) { return people.next[u]; }).size(), people.n / 2);
}

// A ladder of 30 diamonds has 2^30 paths from its top, but a pass evaluates each call once: a
// call already evaluated in the pass answers from the memo. Each of the two definitions scans a
// node's links once per pass; the walk needs one pass to find everything (every call below
// completes before its caller reads it) and one to see nothing change.
TEST(RulesPasses, DiamondLadderEvaluatesEachCallOncePerPass) {
  constexpr std::size_t kDiamonds = 30;
  Graph g;
  g.n = 3 * kDiamonds + 1;  // tops 0..kDiamonds, then the two sides of each diamond
  g.next.resize(g.n);
  std::size_t links = 0;
  for (std::size_t i = 0; i < kDiamonds; ++i) {
    for (std::size_t side : {kDiamonds + 1 + 2 * i, kDiamonds + 2 + 2 * i}) {
      g.next[i].insert(side);
      g.next[side].insert(i + 1);
      links += 2;
    }
  }
  const Sources sources{{"$", graph_db(g)}};
  const std::vector<RuleSet> sets = rule_sets();
  const RuleSet& reach = sets[0];
  ClauseList cs = clauses({form("reach", {lng(static_cast<std::int64_t>(kBase)), sym("?b")})});
  std::vector<RuleDef> rs = rules(reach.rules);
  auto ctx = make_ctx(sources, cs, rs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->size(), g.n - 1);
  EXPECT_EQ(ctx->datoms_scanned, 2 * 2 * links);
  EXPECT_EQ(kUnlimitedFuel - ctx->fuel, ctx->datoms_scanned + 1);
}

}  // namespace
}  // namespace velsar::query::support
