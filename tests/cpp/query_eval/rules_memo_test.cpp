// The rule memo against a plain model: random calls with own answers and random links between
// them, the answers of every call compared with a fixpoint computed directly from the links'
// meaning, and its own answers with the order they arrived in, while answers and links keep
// arriving (enough of them for a call's answers and links to outgrow a plain search).
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/rules/rule_memo.hpp"

namespace velsar::query {
namespace {

using core::Value;
using AnswerSet = std::set<AnswerTuple>;

// The tuples of `list` in its order.
std::vector<AnswerTuple> tuples(const AnswerList& list) {
  std::vector<AnswerTuple> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].begin(), list[i].end());
  return out;
}

struct ModelLink {
  std::size_t target;
  std::vector<std::uint32_t> from;
};

// Each call's answers: its own, and through each link every answer of the target moved to the
// call's open positions, the call's bound values at the others; repeated until nothing changes.
std::vector<AnswerSet> model_answers(const std::vector<CallKey>& keys,
                                     const std::vector<AnswerSet>& own,
                                     const std::vector<std::vector<ModelLink>>& links) {
  std::vector<AnswerSet> out = own;
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      for (const ModelLink& l : links[k]) {
        const AnswerSet from_target = out[l.target];
        for (const AnswerTuple& t : from_target) {
          AnswerTuple u;
          for (std::size_t i = 0; i < keys[k].args.size(); ++i) {
            u.push_back(keys[k].args[i] ? *keys[k].args[i] : t[l.from[i]]);
          }
          grew |= out[k].insert(std::move(u)).second;
        }
      }
    }
  }
  return out;
}

// Four values of several variants, so that answers are ordered across variants and within
// one: Long -1 before Long 1 (by sign, not by bits), then Str "a", then Ref 1 (by variant rank).
Value small_value(int k) {
  switch (k) {
    case 0: return Value::of_long(-1);
    case 1: return Value::of_long(1);
    case 2: return Value::of_ref(1);
    default: return Value::of_str("a");
  }
}

TEST(RuleMemo, LinkedAnswersMatchTheirFixpoint) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(0, 3);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Calls of one arity (1 to 3), each argument bound to a small Long or open.
    const std::size_t arity = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    std::set<CallKey> distinct;
    while (distinct.size() < n) {
      CallKey key{"r", {}};
      for (std::size_t i = 0; i < arity; ++i) {
        if (small(rng) == 0) {
          key.args.push_back(std::nullopt);
        } else {
          key.args.push_back(small_value(small(rng)));
        }
      }
      distinct.insert(std::move(key));
      if (distinct.size() == std::size_t{1} << (2 * arity)) break;
    }
    const std::vector<CallKey> keys(distinct.begin(), distinct.end());

    RuleMemo memo;
    std::vector<RuleMemo::Entry*> entries;
    for (const CallKey& k : keys) entries.push_back(&memo.entry(k));
    std::vector<AnswerSet> own(keys.size());
    std::vector<std::vector<AnswerTuple>> added(keys.size());  // own answers in arrival order
    std::vector<std::vector<ModelLink>> links(keys.size());

    std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
    std::uniform_int_distribution<std::uint32_t> position(0, static_cast<std::uint32_t>(arity - 1));
    for (int step = 0; step < 30; ++step) {
      const std::size_t k = pick(rng);
      if (small(rng) < 2) {
        // An answer that agrees with the call's bound arguments, as every rule answer does.
        AnswerTuple t;
        for (const auto& a : keys[k].args) t.push_back(a ? *a : small_value(small(rng)));
        const bool fresh = own[k].insert(t).second;
        EXPECT_EQ(memo.add(*entries[k], t), fresh);
        if (fresh) added[k].push_back(t);
      } else {
        ModelLink l{pick(rng), std::vector<std::uint32_t>(arity, RuleMemo::kBound)};
        for (std::size_t i = 0; i < arity; ++i) {
          if (!keys[k].args[i]) l.from[i] = position(rng);
        }
        bool fresh = true;
        for (const ModelLink& m : links[k]) fresh &= !(m.target == l.target && m.from == l.from);
        const bool target_has = !model_answers(keys, own, links)[l.target].empty();
        EXPECT_EQ(memo.link(*entries[k], *entries[l.target], l.from), fresh && target_has);
        if (fresh) links[k].push_back(l);
      }
      const std::vector<AnswerSet> expected = model_answers(keys, own, links);
      // Reading after every step exercises the kept merged sets as well as fresh ones.
      for (std::size_t j = 0; j < keys.size(); ++j) {
        // In tuple order, each once.
        EXPECT_EQ(tuples(memo.answers(*entries[j])),
                  std::vector<AnswerTuple>(expected[j].begin(), expected[j].end()))
            << "call " << j;
        EXPECT_EQ(memo.has_answers(*entries[j]), !expected[j].empty()) << "call " << j;
        EXPECT_EQ(tuples(entries[j]->own()), added[j]) << "call " << j;
      }
    }
    EXPECT_EQ(memo.size(), keys.size());
    for (std::size_t j = 0; j < keys.size(); ++j) EXPECT_EQ(memo.find(keys[j]), entries[j]);
  }
}

// Links between calls of different widths (a rule handing on the answers of a wider or a
// narrower one): each call's own tuples are read with its own width, wherever the walk meets it.
TEST(RuleMemo, LinksAcrossWidthsReadEachCallsOwnTuples) {
  RuleMemo memo;
  // pair(1, ?) -> triple(?, ?, ?) taking positions 2 -> 1; triple -> single(?) taking 0 -> 0, 1, 2.
  RuleMemo::Entry& pair = memo.entry(CallKey{"pair", {Value::of_long(1), std::nullopt}});
  RuleMemo::Entry& triple = memo.entry(CallKey{"triple", {std::nullopt, std::nullopt, std::nullopt}});
  RuleMemo::Entry& single = memo.entry(CallKey{"single", {std::nullopt}});
  memo.add(triple, AnswerTuple{Value::of_long(10), Value::of_long(11), Value::of_long(12)});
  memo.add(triple, AnswerTuple{Value::of_long(20), Value::of_long(21), Value::of_long(22)});
  memo.add(single, AnswerTuple{Value::of_long(5)});
  memo.add(pair, AnswerTuple{Value::of_long(1), Value::of_long(3)});
  EXPECT_TRUE(memo.link(pair, triple, std::vector<std::uint32_t>{RuleMemo::kBound, 2}));
  EXPECT_TRUE(memo.link(triple, single, std::vector<std::uint32_t>{0, 0, 0}));
  const std::vector<AnswerTuple> pair_answers = {
      {Value::of_long(1), Value::of_long(3)},
      {Value::of_long(1), Value::of_long(5)},
      {Value::of_long(1), Value::of_long(12)},
      {Value::of_long(1), Value::of_long(22)}};
  EXPECT_EQ(tuples(memo.answers(pair)), pair_answers);
  const std::vector<AnswerTuple> triple_answers = {
      {Value::of_long(5), Value::of_long(5), Value::of_long(5)},
      {Value::of_long(10), Value::of_long(11), Value::of_long(12)},
      {Value::of_long(20), Value::of_long(21), Value::of_long(22)}};
  EXPECT_EQ(tuples(memo.answers(triple)), triple_answers);
}

// What a call's record keeps in short form holds for calls past its reach: arguments bound
// beyond the first 32 give their values through a link as the first ones do, and a call with
// more links than its record counts keeps finding, following and refusing them again. Each
// case builds `from` linked to `targets` calls and compares with the model.
TEST(RuleMemo, WideCallsAndManyLinksGiveTheModelsAnswers) {
  struct Case {
    const char* name;
    std::size_t arity;
    std::vector<std::size_t> bound;  // positions `from` binds
    std::size_t targets;
  };
  const Case cases[] = {
      {"bound past the first 32 positions", 40, {0, 31, 32, 39}, 3},
      {"more links than the record counts", 2, {0}, 70'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallKey> keys;
    CallKey from{"from", std::vector<std::optional<Value>>(c.arity)};
    for (std::size_t p : c.bound) from.args[p] = Value::of_long(static_cast<std::int64_t>(p));
    keys.push_back(from);
    for (std::size_t t = 0; t < c.targets; ++t) {
      CallKey target{"target", std::vector<std::optional<Value>>(c.arity)};
      target.args[0] = Value::of_ref(t);
      keys.push_back(std::move(target));
    }
    RuleMemo memo;
    std::vector<RuleMemo::Entry*> entries;
    for (const CallKey& k : keys) entries.push_back(&memo.entry(k));
    std::vector<AnswerSet> own(keys.size());
    std::vector<std::vector<ModelLink>> links(keys.size());
    // Each target one answer, its own id everywhere; `from` takes position p of the target's
    // answers at its open position p.
    for (std::size_t k = 1; k < keys.size(); ++k) {
      const AnswerTuple t(c.arity, Value::of_ref(k - 1));
      own[k].insert(t);
      EXPECT_TRUE(memo.add(*entries[k], t));
    }
    std::vector<std::uint32_t> positions(c.arity, RuleMemo::kBound);
    for (std::size_t p = 0; p < c.arity; ++p) {
      if (!from.args[p]) positions[p] = static_cast<std::uint32_t>(p);
    }
    for (std::size_t k = 1; k < keys.size(); ++k) {
      EXPECT_TRUE(memo.link(*entries[0], *entries[k], positions));
      links[0].push_back(ModelLink{k, positions});
    }
    EXPECT_TRUE(entries[0]->has_links());
    // Every link again: already there, each of them.
    std::size_t again = 0;
    for (std::size_t k = 1; k < keys.size(); ++k) again += memo.link(*entries[0], *entries[k], positions);
    EXPECT_EQ(again, 0u);
    const AnswerSet expected = model_answers(keys, own, links)[0];
    EXPECT_EQ(expected.size(), c.targets);
    EXPECT_EQ(tuples(memo.answers(*entries[0])),
              std::vector<AnswerTuple>(expected.begin(), expected.end()));
    AnswerSet walked;
    EXPECT_TRUE(memo.each_answer(*entries[0], expected.size() * 2, [](std::size_t) {},
                                 [&](std::span<const Value> t) {
                                   walked.emplace(t.begin(), t.end());
                                 }));
    EXPECT_EQ(walked, expected);
  }
}

// A call's answers come out in tuple order, each once, however many there are and whatever
// their variants: lists large enough to be sorted by their keys' bits, with values that share a
// variant at each position or mix them, keys that differ in few or in all of their bits, and
// repeated tuples.
TEST(RuleMemo, ManyAnswersComeOutInTupleOrder) {
  struct Case {
    const char* name;
    std::size_t arity;
    std::size_t count;
    Value (*make)(std::mt19937_64&, std::size_t position);
  };
  const Case cases[] = {
      {"small refs, one position", 1, 3000,
       [](std::mt19937_64& r, std::size_t) { return Value::of_ref(r() % 5000); }},
      {"a bound value beside refs", 2, 3000,
       [](std::mt19937_64& r, std::size_t p) {
         return p == 0 ? Value::of_ref(1) : Value::of_ref(r() % 5000);
       }},
      {"longs of either sign, all bits", 2, 3000,
       [](std::mt19937_64& r, std::size_t p) {
         const auto n = static_cast<std::int64_t>(r());
         return Value::of_long(p == 0 ? n % 4 : n);  // -3 to 3, then any
       }},
      {"keys too wide for one word", 2, 3000,
       [](std::mt19937_64& r, std::size_t) {
         return Value::of_long(static_cast<std::int64_t>(r()));
       }},
      {"variants mixed at a position", 2, 3000,
       [](std::mt19937_64& r, std::size_t p) {
         const std::uint64_t n = r() % 50;
         if (p == 1 && n % 3 == 0) {
           return Value::of_str(std::string(1, static_cast<char>('a' + n % 26)));
         }
         return n % 2 == 0 ? Value::of_long(static_cast<std::int64_t>(n)) : Value::of_ref(n);
       }},
      {"a few answers", 2, 5,
       [](std::mt19937_64& r, std::size_t) { return Value::of_ref(r() % 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    RuleMemo memo;
    RuleMemo::Entry& e = memo.entry(CallKey{"r", std::vector<std::optional<Value>>(c.arity)});
    AnswerSet expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      AnswerTuple t;
      for (std::size_t p = 0; p < c.arity; ++p) t.push_back(c.make(rng, p));
      EXPECT_EQ(memo.add(e, t), expected.insert(t).second);
    }
    EXPECT_EQ(tuples(memo.answers(e)), std::vector<AnswerTuple>(expected.begin(), expected.end()));
  }
}

// entry_within finds a call whatever the bound, and makes a new one only below it.
TEST(RuleMemo, EntryWithinCreatesOnlyBelowTheBound) {
  const CallKey a{"r", {Value::of_long(1), std::nullopt}};
  const CallKey b{"r", {Value::of_long(2), std::nullopt}};
  struct Case {
    const char* name;
    const CallKey* key;
    std::size_t most;
    bool found;
    std::size_t size_after;
  };
  const Case cases[] = {
      {"known call at the bound", &a, 1, true, 1},
      {"known call with no room", &a, 0, true, 1},
      {"new call at the bound", &b, 1, false, 1},
      {"new call below the bound", &b, 2, true, 2},
      {"the new call again, now known", &b, 0, true, 2},
  };
  RuleMemo memo;
  RuleMemo::Entry& first = memo.entry(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleMemo::Entry* e = memo.entry_within(*c.key, c.most);
    EXPECT_EQ(e != nullptr, c.found);
    if (e != nullptr) {
      EXPECT_EQ(e->key(), *c.key);
      EXPECT_EQ(memo.find(*c.key), e);
    }
    EXPECT_EQ(memo.size(), c.size_after);
  }
  EXPECT_EQ(memo.find(a), &first);
}

// Calls of every width keep their keys and answers and are found again, however their records
// are laid out: no arguments, a few, and more than one block of records holds; enough calls to
// fill many blocks; texts among the arguments and answers, released with the memo.
TEST(RuleMemo, CallsOfAnyWidthAreFoundAgain) {
  const std::size_t arities[] = {0, 1, 2, 7, 3000};
  std::vector<CallKey> keys;
  // Each key twice, the second time 2500 calls after the first.
  for (std::size_t n = 0; n < 5000; ++n) {
    const std::size_t i = n % 2500;
    // One call in 250 is wider than a block of records.
    const std::size_t arity = arities[i % 5 == 4 && i / 5 % 50 != 0 ? i % 4 : i % 5];
    CallKey key{i % 3 == 0 ? "r" : "longer-rule-name", {}};
    for (std::size_t p = 0; p < arity; ++p) {
      if (p % 3 == 2) {
        key.args.emplace_back(std::nullopt);
      } else if (p % 3 == 1) {
        key.args.emplace_back(Value::of_str("text " + std::to_string(i)));
      } else {
        key.args.emplace_back(Value::of_long(static_cast<std::int64_t>(i)));
      }
    }
    keys.push_back(std::move(key));
  }
  RuleMemo memo;
  std::vector<RuleMemo::Entry*> entries;
  std::map<CallKey, RuleMemo::Entry*> distinct;
  for (const CallKey& k : keys) {
    entries.push_back(&memo.entry(k));
    EXPECT_EQ(distinct.try_emplace(k, entries.back()).first->second, entries.back());
  }
  // Each call gets answers of its width: one with a text at every position, then one of longs.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t arity = keys[i].args.size();
    const std::size_t j = i % 2500;  // the same answers for both of a key's calls
    const AnswerTuple text(arity, Value::of_str("answer " + std::to_string(j)));
    const AnswerTuple longs(arity, Value::of_long(static_cast<std::int64_t>(j)));
    const bool first = distinct.at(keys[i]) == entries[i] && entries[i]->own().empty();
    EXPECT_EQ(memo.add(*entries[i], text), first) << "call " << i;
    EXPECT_EQ(memo.add(*entries[i], longs), first && arity > 0) << "call " << i;
  }
  EXPECT_EQ(memo.size(), distinct.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const RuleMemo::Entry* e = memo.find(keys[i]);
    ASSERT_EQ(e, distinct.at(keys[i])) << "call " << i;
    EXPECT_EQ(e->key(), keys[i]) << "call " << i;
    EXPECT_EQ(e->own().size(), keys[i].args.empty() ? 1u : 2u) << "call " << i;
    EXPECT_EQ(e->own().arity(), keys[i].args.size()) << "call " << i;
  }
}

}  // namespace
}  // namespace velsar::query
