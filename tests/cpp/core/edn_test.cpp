/*
 * Exercises the Edn tree: printing, total order, equality, the sorting builders, access, moves,
 * copies and depth. Small cases are built with short helpers and compared with expected text or an
 * expected order; since many tests check content by printing it, a printing error shows up in
 * several of them. The 100,000-level trees are handled on a thread with a small stack, which shows
 * that destroying, copying, comparing and printing do not recurse once per level. The last test
 * calls the destructor's fallback directly.
 */
#include "core/edn.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <functional>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::core {

namespace {

using Items = Edn::Items;
using Entries = Edn::Entries;
using namespace velsar::test;

// Key and value are moved in one at a time, because the elements of a braced list are const and
// would be copied. Neither this helper nor map2 sorts: the entries stay in the order given.
Edn map1(Edn k, Edn v) {
  Entries e;
  e.emplace_back(std::move(k), std::move(v));
  return Edn::map(std::move(e));
}
Edn map2(Edn k1, Edn v1, Edn k2, Edn v2) {
  Entries e;
  e.emplace_back(std::move(k1), std::move(v1));
  e.emplace_back(std::move(k2), std::move(v2));
  return Edn::map(std::move(e));
}

// Setting the bits directly lets a test choose the sign and payload of a NaN, both of which count
// in the order of doubles.
double nan_with_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
// This one and the next differ in the sign bit alone, yet they belong at opposite ends of the
// doubles: the negative one before -inf, the positive one after inf.
const double kPosNaN = nan_with_bits(0x7ff8000000000000);
const double kNegNaN = nan_with_bits(0xfff8000000000000);
const double kInf = std::numeric_limits<double>::infinity();

TEST(EdnPrint, WritesEachVariantAsEdnText) {
  // A double keeps a decimal point or an exponent, as in 3.0 and 1e16, so it cannot be taken for a
  // long; a NaN loses its sign. Strings escape quotes, newlines and the no-break space but keep
  // the accented letter, while keywords and symbols are written raw, quotes and newlines included.
  const struct {
    Edn value;
    std::string_view printed;
  } cases[] = {
      {Edn(), "nil"},
      {Edn::nil(), "nil"},
      {Edn::bool_(true), "true"},
      {Edn::bool_(false), "false"},
      {lng(0), "0"},
      {lng(-5), "-5"},
      {lng(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {dbl(3.0), "3.0"},
      {dbl(1e16), "1e16"},
      {dbl(-0.0), "-0.0"},
      {dbl(kNegNaN), "NaN"},
      {str("a\nb\"c"), R"("a\nb\"c")"},
      {str("\n\""), R"("\n\"")"},
      {str("caf\u00e9 \u00a0"), "\"caf\u00e9 \\u{a0}\""},
      {kw("db/ident"), ":db/ident"},
      {kw("ident"), ":ident"},
      {kw(""), ":"},
      {kw(":db/ident"), "::db/ident"},
      {kw("a\"b"), ":a\"b"},
      {sym("?e"), "?e"},
      {sym("a\"b\n"), "a\"b\n"},
      {lst(lng(1), lng(2)), "(1 2)"},
      {vec(lng(1), str("a"), kw("k")), "[1 \"a\" :k]"},
      {map1(kw("a"), lng(1)), "{:a 1}"},
      {map2(kw("a"), lng(1), kw("b"), lng(2)), "{:a 1, :b 2}"},
      {set(lng(1), lng(2)), "#{1 2}"},
      {Edn::tagged("inst", str("2020-01-01T00:00:00Z")), "#inst \"2020-01-01T00:00:00Z\""},
      {Edn::tagged("t", vec()), "#t []"},
      {lst(), "()"},
      {vec(), "[]"},
      {Edn::map({}), "{}"},
      {set(), "#{}"},
      {map2(map1(kw("a"), lng(1)), vec(lng(2)), vec(), set()), "{{:a 1} [2], [] #{}}"},
      {vec(lst(lng(1), vec(lng(2), set(lng(3)))), Edn::tagged("x", Edn::tagged("y", Edn())), dbl(0.5)),
       "[(1 [2 #{3}]) #x #y nil 0.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.value), c.printed);
}

TEST(EdnPrint, AppendsToWhatIsAlreadyThere) {
  std::string out = "value: ";
  append_printed(out, vec(lng(1)));
  EXPECT_EQ(out, "value: [1]");
}

TEST(EdnKeyword, ParsesTheTextLikeKeywordParse) {
  EXPECT_EQ(kw("db/ident").as_keyword(), Keyword("db", "ident"));
  EXPECT_EQ(kw("ident").as_keyword(), Keyword(std::nullopt, "ident"));
  // Only the first slash splits the text, so the rest stays in the name. A leading slash gives no
  // empty namespace: "/a" as a whole becomes the name.
  EXPECT_EQ(kw("a/b/c").as_keyword(), Keyword("a", "b/c"));
  EXPECT_EQ(kw("/a").as_keyword(), Keyword(std::nullopt, "/a"));
  EXPECT_EQ(Edn::keyword(Keyword("x", "y")), kw("x/y"));
}

// Pairs with a < b in the total order.
TEST(EdnOrder, OrdersByVariantRankThenPayload) {
  // The first eleven rows chain all variants in rank order, from nil to tagged. Rank is settled
  // before content, which is why long 1 comes before double 0.5. Within a variant, sequences
  // compare element by element and length counts only when one is a prefix of the other: #{1 3}
  // comes before #{2} because 1 is less than 2.
  const struct {
    std::string_view name;
    Edn a;
    Edn b;
  } cases[] = {
      {"nil before bool", Edn(), Edn::bool_(false)},
      {"bool before long", Edn::bool_(true), lng(-100)},
      {"long 1 before double 0.5", lng(1), dbl(0.5)},
      {"double before str", dbl(kPosNaN), str("")},
      {"str before keyword", str("zzz"), kw("a")},
      {"keyword before symbol", kw("z/z"), sym("a")},
      {"symbol before list", sym("zz"), lst()},
      {"list before vector", lst(lng(9), lng(9)), vec()},
      {"vector before map", vec(lng(9)), Edn::map({})},
      {"map before set", map1(lng(9), lng(9)), set()},
      {"set before tagged", set(lng(9)), Edn::tagged("", Edn())},
      {"false before true", Edn::bool_(false), Edn::bool_(true)},
      {"longs signed", lng(-1), lng(0)},
      {"long min first", lng(std::numeric_limits<std::int64_t>::min()), lng(-1)},
      {"-0.0 before 0.0", dbl(-0.0), dbl(0.0)},
      {"-inf before -1", dbl(-kInf), dbl(-1.0)},
      {"negative NaN before -inf", dbl(kNegNaN), dbl(-kInf)},
      {"inf before positive NaN", dbl(kInf), dbl(kPosNaN)},
      {"negative NaN before positive NaN", dbl(kNegNaN), dbl(kPosNaN)},
      {"NaN payloads ordered", dbl(nan_with_bits(0x7ff8000000000000)),
       dbl(nan_with_bits(0x7ff8000000000001))},
      {"empty str first", str(""), str("a")},
      {"prefix first", str("a"), str("ab")},
      {"ab before b", str("ab"), str("b")},
      {"bytes unsigned", str("\x7f"), str("\u00e9")},
      {"symbols bytewise", sym("?a"), sym("?b")},
      {"keyword without namespace first", kw("b"), kw("a/a")},
      {"keyword namespaces bytewise", kw("a/b"), kw("aa/a")},
      {"keyword names", kw("a/b"), kw("a/c")},
      {"vector elementwise", vec(lng(1), lng(2)), vec(lng(1), lng(3))},
      {"vector prefix first", vec(lng(1)), vec(lng(1), lng(2))},
      {"empty vector first", vec(), vec(Edn())},
      {"first unequal element decides", vec(lng(1), lng(9)), vec(lng(2), lng(0))},
      {"nested vectors", vec(vec(lng(1), lng(2)), lng(3)), vec(vec(lng(1), lng(3)), lng(0))},
      {"map values when keys equal", map1(kw("a"), lng(1)), map1(kw("a"), lng(2))},
      {"map keys before values", map1(kw("a"), lng(9)), map1(kw("b"), lng(0))},
      {"map prefix first", map1(kw("a"), lng(1)), map2(kw("a"), lng(1), kw("b"), lng(1))},
      {"sets as stored", set(lng(1), lng(3)), set(lng(2))},
      {"tags first", Edn::tagged("a", lng(9)), Edn::tagged("b", lng(0))},
      {"shorter tag first", Edn::tagged("a", lng(9)), Edn::tagged("aa", lng(0))},
      {"equal tags then value", Edn::tagged("a", lng(1)), Edn::tagged("a", lng(2))},
  };
  // Each pair is tried in both directions and the first value also against its own copy, so a
  // comparison that is right one way round only is caught.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.cmp(c.b), std::strong_ordering::less) << c.name;
    EXPECT_EQ(c.b.cmp(c.a), std::strong_ordering::greater) << c.name;
    EXPECT_TRUE(c.a < c.b) << c.name;
    EXPECT_FALSE(c.a == c.b) << c.name;
    EXPECT_NE(c.b, c.a) << c.name;
    EXPECT_EQ(c.a.cmp(Edn(c.a)), std::strong_ordering::equal) << c.name;
    EXPECT_EQ(c.a, Edn(c.a)) << c.name;
  }
}

TEST(EdnOrder, DoublesAreEqualExactlyWhenTheirBitsAre) {
  EXPECT_EQ(dbl(kPosNaN), dbl(kPosNaN));
  EXPECT_EQ(dbl(kPosNaN).cmp(dbl(kPosNaN)), std::strong_ordering::equal);
  EXPECT_EQ(dbl(kNegNaN), dbl(kNegNaN));
  EXPECT_NE(dbl(kPosNaN), dbl(nan_with_bits(0x7ff8000000000001)));
  EXPECT_NE(dbl(0.0), dbl(-0.0));
  EXPECT_NE(lng(1), dbl(1.0));
}

// Edn::map and the set helper keep what they are given, order and repeats included, so the same
// entries in another order make an unequal value. Code that wants order not to matter has to build
// with sorted_map or sorted_set.
TEST(EdnOrder, ComparesMapsAndSetsAsStored) {
  Edn ascending = map2(kw("a"), lng(1), kw("b"), lng(2));
  Edn descending = map2(kw("b"), lng(2), kw("a"), lng(1));
  EXPECT_NE(ascending, descending);
  EXPECT_EQ(ascending.cmp(descending), std::strong_ordering::less);
  EXPECT_NE(set(lng(1), lng(2)), set(lng(2), lng(1)));
  EXPECT_NE(set(lng(1), lng(1)), set(lng(1)));
}

TEST(EdnOrder, EqualityAgreesWithCmpOverMixedValues) {
  std::vector<Edn> values;
  values.push_back(Edn());
  values.push_back(lng(1));
  values.push_back(dbl(1.0));
  values.push_back(dbl(kPosNaN));
  values.push_back(str("a"));
  values.push_back(sym("a"));
  values.push_back(kw("a"));
  values.push_back(vec(lng(1), vec()));
  values.push_back(vec(lng(1), vec(Edn())));
  values.push_back(lst(lng(1), vec()));
  values.push_back(map1(vec(lng(1)), set(lng(2))));
  values.push_back(map1(vec(lng(1)), set(lng(3))));
  values.push_back(map2(vec(lng(1)), set(lng(2)), lng(0), lng(0)));
  values.push_back(Edn::tagged("t", map1(lng(1), lng(2))));
  values.push_back(Edn::tagged("t", map1(lng(1), lng(3))));
  for (const Edn& a : values) {
    for (const Edn& b : values) {
      auto ab = a.cmp(b);
      EXPECT_EQ(a == b, ab == 0) << to_string(a) << " vs " << to_string(b);
      // 0 <=> ab reverses an ordering, so swapping the operands must exchange less and greater and
      // leave equal as it is.
      EXPECT_EQ(b.cmp(a), 0 <=> ab) << to_string(a) << " vs " << to_string(b);
      // Holds for the values in this list but not for every Edn: symbols print raw, so a symbol
      // with the text ":a" would look like the keyword a. Keep that in mind when adding values.
      EXPECT_EQ(to_string(a) == to_string(b), a == b);
    }
  }
}

TEST(EdnBuilders, SortedMapSortsByKeyAndKeepsTheLastOfEqualKeys) {
  Entries entries;
  entries.emplace_back(kw("b"), lng(2));
  entries.emplace_back(kw("a"), lng(1));
  entries.emplace_back(kw("b"), lng(3));
  entries.emplace_back(lng(0), lng(0));
  entries.emplace_back(kw("b"), lng(4));
  // :b comes in with 2, 3 and 4, and only 4 stays. Sorting must therefore not lose track of which
  // of the equal keys was given last.
  Edn m = Edn::sorted_map(std::move(entries));
  EXPECT_EQ(to_string(m), "{0 0, :a 1, :b 4}");
  EXPECT_EQ(Edn::sorted_map({}), Edn::map({}));
}

TEST(EdnBuilders, SortedSetSortsAndDeduplicates) {
  // Mixed variants sort by rank, so nil leads and the keyword ends the set; the repeated 1 and 3
  // are each kept once.
  EXPECT_EQ(to_string(Edn::sorted_set(items(lng(3), kw("x"), lng(1), lng(3), str("s"), lng(1), Edn()))),
            "#{nil 1 3 \"s\" :x}");
  // [1] is a prefix of [1 2] and goes first, and [2] follows both although it is shorter than [1
  // 2].
  EXPECT_EQ(to_string(Edn::sorted_set(items(vec(lng(2)), vec(lng(1), lng(2)), vec(lng(1)), vec(lng(2))))),
            "#{[1] [1 2] [2]}");
  EXPECT_EQ(Edn::sorted_set({}), set());
}

TEST(EdnAccess, ReturnsMutableReferencesToThePayload) {
  Edn v = vec();
  v.as_vector().push_back(lng(1));
  // items() reaches the same storage as as_vector(), so the element pushed here lands after the
  // one pushed above.
  v.items().push_back(str("x"));
  v.items()[1].as_str() += "y";
  EXPECT_EQ(to_string(v), "[1 \"xy\"]");
  EXPECT_TRUE(lst().has_items());
  EXPECT_TRUE(set().has_items());
  // A map stores pairs and not single items, so code must check has_items() or the kind before
  // treating a collection as a list of items.
  EXPECT_FALSE(Edn::map({}).has_items());
  Edn t = Edn::tagged("a", lng(1));
  t.as_tagged().tag = "b";
  t.as_tagged().value = lng(2);
  EXPECT_EQ(to_string(t), "#b 2");
  EXPECT_EQ(t.kind(), Edn::Kind::Tagged);
}

TEST(EdnMove, LeavesTheSourceNil) {
  Edn a = vec(str("x"));
  Edn b = std::move(a);
  // Standard library moves generally promise only a valid but unspecified source. Here the source
  // must be nil, so callers may rely on it afterwards.
  EXPECT_TRUE(a.is_nil());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_string(b), "[\"x\"]");
  Edn k = kw("a/b");
  b = std::move(k);
  EXPECT_TRUE(k.is_nil());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_string(b), ":a/b");
}

TEST(EdnMove, AssigningAPartOfTheTreeToTheTreeKeepsThePart) {
  Edn e = vec(map1(kw("k"), vec(str("inner"))), lng(2));
  // The right-hand side lives inside the tree being replaced. If assignment freed the old content
  // first, the part would be destroyed before it was taken, so it has to be lifted out beforehand.
  e = std::move(e.as_vector()[0].as_map()[0].second);
  EXPECT_EQ(to_string(e), "[\"inner\"]");
  Edn f = vec(Edn::tagged("t", vec(lng(1))), lng(2));
  f = f.as_vector()[0];  // copy assignment from inside
  EXPECT_EQ(to_string(f), "#t [1]");
}

TEST(EdnCopy, IsDeepAndSharesNothing) {
  // The first text is long enough to need heap storage, so a copy that shared its buffer would be
  // noticed. The tree also nests through a map value, a list and a tag, to reach the copying of
  // each.
  Edn source = vec(str("a long string that does not fit inline"), kw("ns/name"),
                   map1(str("k"), lst(sym("s"), Edn::tagged("t", vec(str("deep"))))), set(dbl(1.5)));
  Edn copy = source;
  EXPECT_EQ(copy, source);
  EXPECT_EQ(to_string(copy), to_string(source));

  // No node, text or keyword of the copy lives in the source.
  EXPECT_NE(copy.as_vector().data(), source.as_vector().data());
  EXPECT_NE(copy.as_vector()[0].as_str().data(), source.as_vector()[0].as_str().data());
  EXPECT_NE(&copy.as_vector()[1].as_keyword(), &source.as_vector()[1].as_keyword());
  EXPECT_NE(&copy.as_vector()[2].as_map()[0].second.as_list()[1].as_tagged(),
            &source.as_vector()[2].as_map()[0].second.as_list()[1].as_tagged());

  // Changing the copy everywhere leaves the source as it was.
  const std::string before = to_string(source);
  // The edits reach a text, a keyword, a tag, a value under that tag and a set. A node shared with
  // the source at any of these places would change the source's printed text.
  copy.as_vector()[0].as_str() = "changed";
  copy.as_vector()[1].as_keyword().name = "other";
  Edn& tagged = copy.as_vector()[2].as_map()[0].second.as_list()[1];
  tagged.as_tagged().tag = "u";
  tagged.as_tagged().value.as_vector()[0].as_str() = "shallow";
  copy.as_vector()[3].as_set().clear();
  EXPECT_EQ(to_string(source), before);
  EXPECT_EQ(to_string(copy), "[\"changed\" :ns/other {\"k\" (s #u [\"shallow\"])} #{}]");
}

TEST(EdnDepth, CountsNestedCollections) {
  // A scalar counts 0, and each collection or tag adds 1 to its deepest child. Map keys count as
  // much as values, so {[1] 2} has depth 2. In the last row the middle element alone has depth 3,
  // which makes the whole 4.
  const struct {
    Edn value;
    std::size_t depth;
  } cases[] = {
      {lng(1), 0},
      {str("x"), 0},
      {vec(), 1},
      {vec(lng(1)), 1},
      {vec(vec(lng(1))), 2},
      {map1(vec(lng(1)), lng(2)), 2},
      {map1(lng(1), map1(lng(2), set())), 3},
      {Edn::tagged("a", Edn::tagged("b", lng(1))), 2},
      {vec(lng(1), vec(vec(vec())), vec()), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(edn_depth(c.value), c.depth) << to_string(c.value);
}

// Nesting `depth` collections around `leaf`, cycling through the collection variants.
Edn deep_tree(std::size_t depth, Edn leaf, bool mixed) {
  // Grows from the inside out: each step moves the tree so far into a new parent, so nothing is
  // copied. With mixed off, depth 2 around nil gives [1 [0 nil]], the outermost level carrying the
  // highest number.
  Edn e = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    switch (mixed ? i % 5 : 0) {
      case 0:
        e = vec(lng(static_cast<std::int64_t>(i)), std::move(e));
        break;
      case 1:
        e = lst(std::move(e));
        break;
      case 2:
        e = map1(kw("k"), std::move(e));
        break;
      case 3:
        e = set(std::move(e), str("s"));
        break;
      case 4:
        e = Edn::tagged("t", std::move(e));
        break;
    }
  }
  return e;
}

constexpr std::size_t kDeep = 100000;

// Runs `body` on a thread with a 1 MiB stack: a walk that recursed once per level of a
// 100,000-deep tree would need more than that and crash.
void on_small_stack(std::function<void()> body) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test
  // carries on.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Spread over 100,000 levels, 1 MiB leaves about ten bytes for each, too little for even a
  // minimal call frame.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // A lambda that captures nothing converts to the plain function pointer pthread_create wants, so
  // body has to travel through arg.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread receives a pointer to this function's own parameter. That stays valid only because
  // the join below waits for the thread before the function returns.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(EdnDeep, HundredThousandLevelsAreDestroyedCopiedComparedAndPrinted) {
  on_small_stack([] {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(mixed ? "mixed collections" : "vectors");
      // a and b differ only in the innermost leaf, 1 against 2, so comparing them has to go down
      // through all the levels before it finds an answer.
      Edn a = deep_tree(kDeep, lng(1), mixed);
      Edn b = deep_tree(kDeep, lng(2), mixed);
      EXPECT_EQ(edn_depth(a), kDeep);

      Edn copy = a;
      EXPECT_EQ(copy, a);
      EXPECT_EQ(copy.cmp(a), std::strong_ordering::equal);
      EXPECT_NE(a, b);
      EXPECT_EQ(a.cmp(b), std::strong_ordering::less);
      EXPECT_EQ(b.cmp(a), std::strong_ordering::greater);

      std::string printed = to_string(a);
      EXPECT_EQ(printed, to_string(copy));
      // A list level adds only its two parentheses and the other kinds add more, so the text has
      // to be longer than two characters per level.
      EXPECT_GT(printed.size(), 2 * kDeep);

      Edn assigned;
      assigned = b;
      EXPECT_EQ(assigned, b);
      assigned = std::move(copy);  // frees the old deep tree while taking the other
      EXPECT_EQ(assigned, a);
    }
  });
}

TEST(EdnDeep, ManyDeepSubtreesSideBySideAreFreedWhole) {
  // Destruction sets aside every child that is more than two levels deep before freeing it:
  // here 40 at once, more than it holds without allocating, over several rounds. Leaks show up
  // under the address sanitizer.
  on_small_stack([] {
    Edn::Items children;
    for (std::size_t i = 0; i < 40; ++i) {
      Edn::Items grandchildren;
      for (std::size_t j = 0; j < 20; ++j) grandchildren.push_back(deep_tree(6, lng(1), true));
      children.push_back(Edn::vector(std::move(grandchildren)));
    }
    Edn wide = Edn::vector(std::move(children));
    // Six levels from deep_tree, one for the vector of twenty and one for the outer vector make 8.
    EXPECT_EQ(edn_depth(wide), 8u);
    Edn copy = wide;
    EXPECT_EQ(copy, wide);
    // Frees the original while the copy lives on; the depth check that follows reads the copy,
    // which must still be whole.
    wide = Edn();
    EXPECT_EQ(edn_depth(copy), 8u);
  });
}

TEST(EdnDeep, PrintsTheNestingExactly) {
  on_small_stack([] {
    Edn e = deep_tree(kDeep, Edn(), false);
    std::string expected;
    // The outermost vector has the highest number, so the expected text counts down from 99999 to
    // 0. The test i-- > 0 compares before it decrements, so the unsigned counter still reaches 0
    // inside the loop.
    for (std::size_t i = kDeep; i-- > 0;) {
      expected += '[';
      expected += std::to_string(i);
      expected += ' ';
    }
    expected += "nil";
    expected.append(kDeep, ']');
    EXPECT_EQ(to_string(e), expected);
  });
}

TEST(EdnDeep, DeepKeysAndTagsAreHandledToo) {
  // Depth through map keys and tagged values rather than vector elements.
  on_small_stack([] {
    Edn e = Edn();
    for (std::size_t i = 0; i < kDeep; ++i) {
      // Even steps make the tree so far a map key, odd steps put it under a tag. A walk that
      // avoided recursion only for vector elements or map values would overflow the stack here.
      e = (i % 2 == 0) ? map1(std::move(e), lng(0)) : Edn::tagged("t", std::move(e));
    }
    Edn copy = e;
    EXPECT_EQ(copy, e);
    EXPECT_EQ(edn_depth(copy), kDeep);
    EXPECT_EQ(e.cmp(copy), std::strong_ordering::equal);
    EXPECT_EQ(to_string(e).size(), to_string(copy).size());
  });
}

TEST(EdnDeep, DismantlingWithoutMemoryLeavesAShallowTree) {
  // The destructor's fallback when its stack cannot grow: it must cut the tree down to three
  // levels without allocating or recursing.
  Edn wide = vec();
  // Fifty siblings, each 20 levels deep, make the cutting deal with breadth as well as depth.
  for (int i = 0; i < 50; ++i) wide.as_vector().push_back(deep_tree(20, lng(i), true));
  // The three children go too deep by different amounts: the first makes a path of 2,001 levels,
  // the wide one 22, and the tagged one 4, just one over the limit.
  Edn e = vec(deep_tree(2000, str("leaf that is longer than the inline buffer"), true),
              std::move(wide), Edn::tagged("t", vec(vec(lng(1)))));
  // What lies below the cut is gone afterwards, so the test checks only the remaining depth. e is
  // still destroyed in the ordinary way when the test ends.
  edn_detail::dismantle_without_memory(e);
  EXPECT_LE(edn_depth(e), 3u);
}

}  // namespace
}  // namespace velsar::core
