// Fuzz target: whole query runs built from the fuzzer's bytes.
//
// The bytes drive a small generator that writes a query (every find shape, aggregates, pull
// expressions with their options, :in forms with matching inputs, data patterns, predicates and
// functions with their binding forms, not/or/or-join, rule sets and rule calls, nested to any
// depth) and runs it against a small database whose entities refer to each other in a dense
// cycle, under a fuel budget and a small row bound. Any outcome but a crash is fine: the result
// or a QueryError. The run must stay within the bound's memory and finish quickly (the fuzzer's
// -rss_limit_mb and -timeout watch that).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/idents.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/db.hpp"
#include "query/parse/parser.hpp"
#include "query/run.hpp"

namespace {

using velsar::core::Datom;
using velsar::core::EntityId;
using velsar::core::Value;
using velsar::core::ValueType;

// Entities 1 to 8: each refers to every other through :c/next (a dense cycle) and to the next
// one through the component :c/part; numbers, instants, names and keywords of few distinct values.
std::shared_ptr<const velsar::db::Db> cycle_db() {
  // Built on the first call and kept for the life of the process, so later inputs share one
  // read-only database and pay nothing for its setup.
  static const std::shared_ptr<const velsar::db::Db> db = [] {
    velsar::core::Schema schema;
    velsar::core::Idents idents;
    struct A {
      EntityId id;
      const char* ident;
      ValueType type;
      bool many, component, indexed;
    };
    // The ids 20 to 26 are repeated as plain numbers in the datoms below, so a changed id must be
    // changed in both places.
    const A attrs[] = {{20, "c/next", ValueType::Ref, true, false, false},
                       {21, "c/part", ValueType::Ref, false, true, false},
                       {22, "c/v", ValueType::Long, false, false, true},
                       {23, "c/name", ValueType::Str, false, false, false},
                       {24, "c/t", ValueType::Instant, false, false, false},
                       {25, "c/k", ValueType::Keyword, false, false, false},
                       {26, "c/d", ValueType::Double, true, false, false}};
    for (const A& a : attrs) {
      velsar::core::Attribute attr{};
      attr.id = a.id;
      attr.value_type = a.type;
      attr.cardinality =
          a.many ? velsar::core::Cardinality::Many : velsar::core::Cardinality::One;
      attr.is_component = a.component;
      attr.indexed = a.indexed;
      schema.insert(attr);
      idents.insert(velsar::core::Keyword::parse(a.ident), a.id);
    }
    idents.insert(velsar::core::Keyword::parse("c/loose"), 27);  // no schema entry
    // The :c/k datoms below store their values as the interner ids 0 and 1, so both names must be
    // interned before the database is built for those ids to resolve.
    velsar::core::KeywordInterner interner;
    interner.intern(velsar::core::Keyword::parse("k/a"));
    interner.intern(velsar::core::Keyword::parse("k/b"));
    std::vector<Datom> datoms;
    const auto tx = velsar::core::tx_entity_id(1);
    for (EntityId e = 1; e <= 8; ++e) {
      for (EntityId f = 1; f <= 8; ++f) {
        // Leaving out f == e gives each entity seven refs, 56 in all, and no entity that refers
        // directly to itself.
        if (f != e) datoms.push_back(Datom{e, 20, Value::of_ref(f), tx, true});
      }
      // The remainder closes the ring: entity 1 has part 2, and entity 8 has part 8 % 8 + 1 = 1,
      // so following components never comes to an end.
      datoms.push_back(Datom{e, 21, Value::of_ref(e % 8 + 1), tx, true});
      const auto n = static_cast<std::int64_t>(e);
      // Values run from 0 to 3 and each is held by two entities (1 and 5 both hold 1), so joins on
      // :c/v find more than the entity itself.
      datoms.push_back(Datom{e, 22, Value::of_long(n % 4), tx, true});
      datoms.push_back(Datom{e, 23, Value::of_str(e % 2 ? "odd" : "even"), tx, true});
      datoms.push_back(Datom{e, 24, Value::of_instant(n % 3), tx, true});
      datoms.push_back(Datom{e, 25, Value::of_keyword(e % 2), tx, true});
      datoms.push_back(Datom{e, 26, Value::of_double(0.5 * static_cast<double>(n % 3)), tx, true});
      // The attribute without a schema entry also mixes types: entity 3 holds the long 3, entity 4
      // a ref to itself.
      datoms.push_back(Datom{e, 27, e % 2 ? Value::of_long(n) : Value::of_ref(e), tx, true});
    }
    return std::make_shared<const velsar::db::Db>(velsar::db::Db::from_current_snapshot(
        1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
  }();
  return db;
}

// Reads choices from the fuzzer's bytes; zeros once they run out, so every input ends.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Each pick with a nonzero n uses one byte, so values of 256 and above can't be reached; byte 7
  // with n = 3 gives 1. With n = 0 it returns before the remainder, which would divide by zero,
  // and uses no byte.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : next() % n; }
  bool more() const { return pos_ < size_; }
  template <std::size_t N>
  const char* one_of(const char* const (&choices)[N]) {
    return choices[pick(N)];
  }

 private:
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The list is short so that separate picks often hit the same name and join clauses. ?a and ?b are
// also the names used in the rule heads and in the wrapping layers.
const char* const kVars[] = {"?a", "?b", "?c", "?d", "?x", "?y"};
// The last three are the odd cases: an ident without a schema entry, a keyword the database has no
// ident for, and a variable in the attribute's place.
const char* const kAttrs[] = {":c/next", ":c/part", ":c/v", ":c/name", ":c/t",
                              ":c/k",    ":c/d",    ":c/loose", ":no/such", "?a"};
// Each word must be one that atom() can turn into a value. The long number is the largest 64-bit
// signed integer, so that arithmetic is tried at the edge of the range.
const char* const kConsts[] = {"0",       "1",      "3",          "-1",      "2.5",
                               "\"odd\"", ":k/a",   "#inst 1",    "#eid 2",  "[:c/v 1]",
                               "true",    "nil",    "9223372036854775807", "_", ":c/next"};
const char* const kPreds[] = {"<", ">", "<=", "=", "!=", "not=", "even?", "odd?", "zero?",
                              "pos?", "neg?", "nil?", "some?", "string?", "starts-with?",
                              "missing?", "identity", "unknown-fn"};
const char* const kFns[] = {"+", "-", "*", "/", "str", "inc", "dec", "count", "vector", "list",
                            "identity", "get-else", "tuple", "untuple", "ground", "quot",
                            "subs", "max", "min", "rand", "unknown-fn", "get-some", "ident"};

using velsar::core::Edn;

Edn sym(const char* name) { return Edn::symbol(name); }
// Drops the first character, so the text must start with its colon: ":c/v" becomes the keyword
// c/v. Empty text would make substr throw.
Edn kw(const char* text) { return Edn::keyword(std::string_view(text).substr(1)); }
Edn vec(Edn::Items items) { return Edn::vector(std::move(items)); }
Edn lst(Edn::Items items) { return Edn::list(std::move(items)); }
Edn num(std::int64_t n) { return Edn::long_(n); }

// One word of the vocabulary as a value: a variable or other symbol, a keyword, or a constant.
Edn atom(std::string_view t) {
  if (t.starts_with(':')) return Edn::keyword(t.substr(1));
  // The length less two drops both quotes: the five characters of "odd" in quotes leave three.
  if (t.starts_with('"')) return Edn::str(t.substr(1, t.size() - 2));
  if (t == "true" || t == "false") return Edn::bool_(t == "true");
  if (t == "nil") return Edn::nil();
  // Must come before the number rule below, where std::stoll would stop at the point and give 2.
  if (t == "2.5") return Edn::double_(2.5);
  if (t == "#inst 1") return Edn::tagged("inst", num(1));
  if (t == "#eid 2") return Edn::tagged("eid", num(2));
  if (t == "[:c/v 1]") {
    Edn::Items items;
    items.push_back(Edn::keyword("c/v"));
    items.push_back(num(1));
    return vec(std::move(items));
  }
  // Any text that starts with a minus sign is taken as a number, and std::stoll throws on a lone
  // "-". The function named "-" is built with sym() and does not come through here.
  if (!t.empty() && (t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) {
    return num(std::stoll(std::string(t)));
  }
  return Edn::symbol(t);
}

// Moves each element in, in the order written; an initializer list would have to copy them, since
// its elements are const.
template <typename... E>
Edn::Items items(E&&... e) {
  Edn::Items out;
  (out.push_back(std::forward<E>(e)), ...);
  return out;
}

class Writer {
 public:
  // Keeps a reference, so the writer and the fuzz entry function advance the same position in the
  // input. The order of their calls decides which byte makes which choice.
  explicit Writer(Bytes& in) : in_(in) {}

  Edn var() { return sym(kVars[in_.pick(std::size(kVars))]); }
  // Uses two bytes either way, one for the choice and one for the word: a first byte of 6 gives a
  // constant, 7 a variable.
  Edn term() {
    return in_.pick(3) == 0 ? atom(kConsts[in_.pick(std::size(kConsts))]) : var();
  }

  // Two variables, picked in order (the order in which function arguments are evaluated is
  // the compiler's choice, so every pick is its own statement: an input builds one query).
  Edn::Items two_vars() {
    Edn first = var();
    Edn second = var();
    return items(std::move(first), std::move(second));
  }

  // The shapes in order: one variable, a collection [?a ...], a relation [[?a ?b]], a tuple with
  // an ignored place, and a tuple of two. The shape is picked without regard to what the function
  // returns.
  Edn binding() {
    switch (in_.pick(5)) {
      case 0: return var();
      case 1: return vec(items(var(), sym("...")));
      case 2: return vec(items(vec(two_vars())));
      case 3: return vec(items(var(), sym("_")));
      default: return vec(two_vars());
    }
  }

  void args(Edn::Items& out, std::size_t most) {
    const std::size_t n = in_.pick(most + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(term());
  }

  Edn clause(int depth) {
    // Kinds 4 to 7 nest further clauses, so past depth 40 only the flat kinds 0 to 3 are picked
    // and a long input can't recurse without end. When the bytes run out the pick is 0, a data
    // pattern, which also ends the nesting.
    const std::size_t kind = depth > 40 ? in_.pick(4) : in_.pick(10);
    switch (kind) {
      case 0:
      case 1: {
        Edn::Items p;
        if (in_.pick(6) == 0) p.push_back(sym("$"));
        p.push_back(term());
        p.push_back(atom(kAttrs[in_.pick(std::size(kAttrs))]));
        // Counts the places after entity and attribute: 0 leaves [e a], 1 adds a value, 2 also a
        // transaction, and 3 also the added flag.
        const std::size_t extra = in_.pick(4);
        if (extra > 0) p.push_back(term());
        if (extra > 1) p.push_back(term());
        if (extra > 2) p.push_back(Edn::bool_(in_.pick(2) == 1));
        return vec(std::move(p));
      }
      case 2: {
        Edn::Items call = items(sym(kPreds[in_.pick(std::size(kPreds))]));
        args(call, 3);
        return vec(items(lst(std::move(call))));
      }
      case 3: {
        const char* f = kFns[in_.pick(std::size(kFns))];
        Edn::Items call = items(sym(f));
        // Compared as a string_view because comparing the pointers would compare addresses, not
        // text.
        if (std::string_view(f) == "ground") {
          call.push_back(ground());
        } else {
          args(call, 3);
        }
        return vec(items(lst(std::move(call)), binding()));
      }
      case 4:
        return with_body(items(sym("not")), depth);
      case 5:
        // Only the one variable in the header is shared with the clauses outside. It is picked
        // before the body, since with_body gets the finished head as its argument.
        return with_body(items(sym("not-join"), vec(items(var()))), depth);
      case 6: {
        // The "and" group is picked first although it is written last in the "or". Swapping the
        // two steps would make a saved input build a different query.
        Edn::Items both = items(sym("and"));
        body(both, depth + 1);
        Edn::Items first = items(sym("or"));
        body(first, depth + 1);
        first.push_back(lst(std::move(both)));
        return lst(std::move(first));
      }
      case 7: {
        Edn::Items o = items(sym("or-join"), vec(items(var())));
        o.push_back(clause(depth + 1));
        o.push_back(clause(depth + 1));
        return lst(std::move(o));
      }
      case 8: {
        // Both names, and the two arguments, must match the heads in rule_set(). The arguments may
        // be constants as well as variables.
        Edn name = sym(in_.pick(2) ? "reach" : "same");
        Edn from = term();
        Edn to = term();
        return lst(items(std::move(name), std::move(from), std::move(to)));
      }
      default:
        return vec(items(var(), kw(":c/next"), var()));
    }
  }

  Edn with_body(Edn::Items head, int depth) {
    body(head, depth + 1);
    return lst(std::move(head));
  }

  // Gives a collection, a relation of pairs, a single number or an empty vector. The choice is
  // independent of binding(), so shapes that don't fit each other are tried too.
  Edn ground() {
    switch (in_.pick(4)) {
      case 0: {
        Edn::Items v;
        for (int i = 1; i <= 8; ++i) v.push_back(num(i));
        return vec(std::move(v));
      }
      case 1: return vec(items(vec(items(num(1), num(2))), vec(items(num(3), num(4)))));
      case 2: return num(7);
      default: return vec({});
    }
  }

  // Appends one to three clauses, so a body is never empty. The depth is passed on unchanged;
  // callers that open a new level add the one themselves.
  void body(Edn::Items& out, int depth) {
    const std::size_t n = 1 + in_.pick(3);
    for (std::size_t i = 0; i < n; ++i) out.push_back(clause(depth));
  }

  Edn pull_pattern(int depth) {
    Edn::Items out;
    const std::size_t n = 1 + in_.pick(3);
    auto map1 = [](Edn k, Edn v) {
      Edn::Entries e;
      e.emplace_back(std::move(k), std::move(v));
      return Edn::map(std::move(e));
    };
    for (std::size_t i = 0; i < n; ++i) {
      // Past depth 20 only the first three items are left, and none of them holds a nested
      // pattern. An input that has run out picks "*" and ends there.
      switch (depth > 20 ? in_.pick(3) : in_.pick(9)) {
        case 0: out.push_back(sym("*")); break;
        case 1: out.push_back(kw(":c/v")); break;
        case 2: out.push_back(kw(":c/_next")); break;
        // Recursion without a depth limit over :c/next, where the entities form a dense cycle: the
        // pull must notice entities it has already visited.
        case 3: out.push_back(map1(kw(":c/next"), sym("..."))); break;
        // A recursion depth from 0 to 11, with zero as the edge case.
        case 4: out.push_back(map1(kw(":c/next"), num(static_cast<std::int64_t>(in_.pick(12))))); break;
        case 5: out.push_back(map1(kw(":c/part"), pull_pattern(depth + 1))); break;
        case 6:
          // A limit from 0 to 9 against the seven refs of each entity, so it may allow nothing,
          // cut the list or leave it whole.
          out.push_back(lst(items(kw(":c/next"), kw(":limit"),
                                  num(static_cast<std::int64_t>(in_.pick(10))))));
          break;
        case 7:
          out.push_back(lst(items(kw(":c/name"), kw(":default"), Edn::str("none"), kw(":as"),
                                  Edn::str("n"))));
          break;
        default:
          out.push_back(map1(lst(items(kw(":c/_next"), kw(":limit"), num(3))),
                             pull_pattern(depth + 1)));
          break;
      }
    }
    return vec(std::move(out));
  }

  Edn find_elem() {
    static const char* const kAggregates[] = {"min", "max", "distinct", "count-distinct", "sum",
                                              "avg", "median", "variance", "rand", "sample"};
    switch (in_.pick(6)) {
      case 0: return lst(items(sym("count"), var()));
      case 1: {
        // Picked in its own statement, so that the name always takes its byte before the variable
        // does.
        Edn name = sym(in_.one_of(kAggregates));
        return lst(items(std::move(name), var()));
      }
      case 2: return lst(items(sym("max"), num(2), var()));
      case 3: {
        Edn target = var();
        return lst(items(sym("pull"), std::move(target), pull_pattern(0)));
      }
      // Covers picks 4 and 5, so about one element in three is a plain variable.
      default: return var();
    }
  }

  void find(Edn::Items& q) {
    // The four find shapes in order: a single value (marked by "."), a collection, a tuple, and a
    // relation of two columns.
    switch (in_.pick(4)) {
      case 0: q.push_back(find_elem()); q.push_back(sym(".")); break;
      case 1: q.push_back(vec(items(find_elem(), sym("...")))); break;
      case 2: {
        Edn first = find_elem();
        Edn second = find_elem();
        q.push_back(vec(items(std::move(first), std::move(second))));
        break;
      }
      default: q.push_back(find_elem()); q.push_back(find_elem()); break;
    }
  }

  Bytes& in_;
};

// reach: the transitive closure of :c/next; same: entities of equal :c/v.
Edn rule_set() {
  auto head = [](const char* name) { return lst(items(sym(name), sym("?a"), sym("?b"))); };
  // The two "reach" rules are alternatives: one step, or one step followed by reach itself. In
  // this database it holds for all 64 pairs, an entity with itself included (1 to 2 and back to
  // 1).
  return vec(items(
      vec(items(head("reach"), vec(items(sym("?a"), kw(":c/next"), sym("?b"))))),
      vec(items(head("reach"), vec(items(sym("?a"), kw(":c/next"), sym("?m"))),
                lst(items(sym("reach"), sym("?m"), sym("?b"))))),
      vec(items(head("same"), vec(items(sym("?a"), kw(":c/v"), sym("?v"))),
                vec(items(sym("?b"), kw(":c/v"), sym("?v")))))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velsar;
  Bytes in(data, size);
  Writer w(in);
  Edn::Items q = items(kw(":find"));
  w.find(q);
  if (in.pick(4) == 0) {
    q.push_back(kw(":with"));
    q.push_back(w.var());
  }
  std::vector<query::QInput> inputs;
  // Inputs are matched to the :in forms by position: the database for "$", the rules for "%", then
  // one value for each form the loop adds. Each case below must push to both lists.
  inputs.push_back(query::QInput::db(cycle_db()));
  inputs.push_back(query::QInput::edn(rule_set()));
  q.push_back(kw(":in"));
  q.push_back(sym("$"));
  q.push_back(sym("%"));
  const std::size_t n_in = in.pick(4);
  for (std::size_t i = 0; i < n_in; ++i) {
    switch (in.pick(4)) {
      case 0:
        q.push_back(w.var());
        inputs.push_back(query::QInput::edn(num(2)));
        break;
      case 1:
        q.push_back(vec(items(w.var(), sym("..."))));
        // Mixes longs, an attribute and value pair, an instant and a keyword, so one variable is
        // bound to values of different types.
        inputs.push_back(query::QInput::edn(
            vec(items(num(1), num(2), atom("[:c/v 1]"), atom("#inst 1"), atom(":k/a")))));
        break;
      case 2:
        q.push_back(vec(items(vec(w.two_vars()))));
        // Three rows of two, matching the two variables of the form; the last row puts a string
        // where the others have numbers.
        inputs.push_back(query::QInput::edn(vec(items(vec(items(num(1), num(2))),
                                                      vec(items(num(3), num(4))),
                                                      vec(items(num(5), atom("\"odd\"")))))));
        break;
      default:
        q.push_back(vec(w.two_vars()));
        inputs.push_back(query::QInput::edn(vec(items(num(1), atom(":k/a")))));
        break;
    }
  }
  q.push_back(kw(":where"));
  Edn::Items where;
  w.body(where, 0);
  // Deep nesting: one clause wrapped in not and or layers, as deep as the bytes ask.
  const std::size_t wraps = in.pick(4) == 0 ? in.pick(256) * 2 : 0;
  Edn inner = w.clause(0);
  // Even steps add a "not" and odd ones an "or" with a second branch. The count is even and at
  // most 510, far past the cap in clause(): with 2 the result is (or [?a :c/v ?b] (not inner)).
  for (std::size_t i = 0; i < wraps; ++i) {
    inner = i % 2 ? lst(items(sym("or"), vec(items(sym("?a"), kw(":c/v"), sym("?b"))),
                              std::move(inner)))
                  : lst(items(sym("not"), std::move(inner)));
  }
  where.push_back(std::move(inner));
  for (Edn& c : where) q.push_back(std::move(c));

  const Edn query_edn = vec(std::move(q));
  // To read a reproducer: VELSAR_FUZZ_PRINT=1 fuzz_query FILE prints the query it builds.
  if (std::getenv("VELSAR_FUZZ_PRINT") != nullptr) {
    // Printed before parsing and running, so the query is seen even when the run then crashes.
    std::fprintf(stderr, "%s\n", core::to_string(query_edn).c_str());
  }
  auto parsed = query::parse_query(query_edn);
  if (!parsed) {
    (void)parsed.error().message();
    // A query the parser rejects is an ordinary outcome, not a failure, so the target just ends
    // here.
    return 0;
  }
  // Both bounds are needed because the rules and joins over the dense cycle can multiply rows
  // quickly: fuel limits the work, the row limit the size.
  query::RunOptions options;
  options.fuel = 50'000;
  options.row_limit = 100'000;
  auto r = query::run(*parsed, inputs, std::move(options));
  // Turning the result into text reads through it, so a bad value inside it can show up under the
  // sanitizers even though the text is dropped.
  if (r) {
    (void)core::to_string(r->result);
  } else {
    (void)r.error().message();
  }
  return 0;
}
