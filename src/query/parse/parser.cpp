/*
 * Turns Edn data into the query tree by recursive descent, choosing the kind of a node from the
 * shape of a collection: its size, its first element and markers such as `...`. parse_query first
 * brings a vector query into map form, so that the section parsers read one shape, then fills a
 * Query from :find, :with, :in and :where and hands it to validate. Clauses recurse from
 * parse_clause through parse_list_clause and parse_clauses back to parse_clause, which is why
 * parse_query and parse_rules measure the depth beforehand. The functions share no state, and a
 * failed sub-parse is handed up unchanged.
 */
#include "query/parse/parser.hpp"

#include <algorithm>
#include <optional>

#include "query/parse/validate.hpp"

namespace velsar::query {

namespace {

// U+2026 HORIZONTAL ELLIPSIS (three bytes in UTF-8), as it appears in two messages.
constexpr const char* kEllipsis = "…";

// Returns a bare std::unexpected rather than a QueryResult, so that one helper serves functions
// with different result types.
std::unexpected<QueryError> fail(std::string text) {
  return std::unexpected(QueryError::parse(std::move(text)));
}

bool is_symbol(const Edn& x, std::string_view text) {
  return x.is_symbol() && x.as_symbol() == text;
}

// Used where a list and a vector mean the same, such as sections and rule definitions. Elsewhere
// is_list or is_vector is tested directly, because there the kind of collection selects the
// meaning.
bool is_seq(const Edn& x) { return x.is_list() || x.is_vector(); }

// The elements of a List or Vector. REQUIRES is_seq(x).
const Edn::Items& seq_items(const Edn& x) { return x.items(); }

// A keyword without namespace opens a section of a vector query.
bool is_section_keyword(const Edn& x) { return x.is_keyword() && !x.as_keyword().ns; }

// A depth equal to the limit passes; only a greater one is refused. `what` opens the error text.
QueryResult<void> check_depth(const Edn& x, const char* what) {
  if (core::edn_depth(x) > core::kMaxEdnDepth) {
    return fail(std::string(what) + " nests deeper than " + std::to_string(core::kMaxEdnDepth) +
                " levels");
  }
  return {};
}

// ---- map form ----

QueryResult<Edn> normalize_to_map(const Edn::Items& elems) {
  // Groups the elements under the keyword before them: `[:find ?e :where [?e :name]]` becomes
  // `{:find [?e] :where [[?e :name]]}`. A keyword with a namespace is an ordinary element, and a
  // section without elements gets an empty vector.
  Edn::Entries entries;
  std::optional<Edn> open_key;
  Edn::Items open_items;
  for (const Edn& x : elems) {
    if (is_section_keyword(x)) {
      // Each keyword closes the section before it. The last section has no keyword after it and is
      // closed below the loop.
      if (open_key) entries.emplace_back(std::move(*open_key), Edn::vector(std::move(open_items)));
      open_key = x;
      // The vector may just have been moved from, which leaves its contents unspecified, so it is
      // cleared before it collects the next section.
      open_items.clear();
    } else if (!open_key) {
      return fail("vector query must start with a keyword");
    } else {
      open_items.push_back(x);
    }
  }
  if (open_key) entries.emplace_back(std::move(*open_key), Edn::vector(std::move(open_items)));
  // The sort is stable so that a section given twice keeps its input order, which matters because
  // section() takes the first entry that matches.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Edn::Entry& a, const Edn::Entry& b) { return a.first < b.first; });
  return Edn::map(std::move(entries));
}

// The value of the first entry whose key is the keyword without namespace named `name`.
const Edn* section(const Edn& map, std::string_view name) {
  for (const auto& [k, v] : map.as_map()) {
    if (k.is_keyword() && !k.as_keyword().ns && k.as_keyword().name == name) return &v;
  }
  return nullptr;
}

// ---- :find ----

QueryResult<FindElem> parse_find_elem(const Edn& x) {
  // A find element is a variable or a list such as `(pull ?e [:name])`, `(count ?e)` or `(min 3
  // ?x)`; the last two become Aggregates without and with a number. Only the shape is checked: the
  // aggregate's name and the pull pattern are stored as given.
  if (is_variable(x)) return FindElem{FindElem::Var{x.as_symbol()}};
  if (x.is_list()) {
    const auto& items = x.as_list();
    if (items.empty()) return fail("empty find call");
    if (!items[0].is_symbol()) return fail("find call must start with a symbol");
    const std::string& head = items[0].as_symbol();
    // Settled before the aggregates, so that `(pull ?e)` fails with its own message instead of
    // passing as an aggregate called pull.
    if (head == "pull") {
      if (items.size() != 3) return fail("pull takes an entity variable and a pattern");
      auto var = expect_var(items[1]);
      if (!var) return std::unexpected(var.error());
      return FindElem{FindElem::Pull{std::move(*var), items[2]}};
    }
    if (items.size() == 2) {
      auto var = expect_var(items[1]);
      if (!var) return std::unexpected(var.error());
      return FindElem{FindElem::Aggregate{head, std::nullopt, std::move(*var)}};
    }
    if (items.size() == 3 && items[1].is_long()) {
      auto var = expect_var(items[2]);
      if (!var) return std::unexpected(var.error());
      return FindElem{FindElem::Aggregate{head, items[1].as_long(), std::move(*var)}};
    }
    return fail("malformed aggregate (" + head + " " + kEllipsis + ")");
  }
  return fail("bad find element " + core::to_string(x));
}

QueryResult<std::vector<FindElem>> parse_find_elems(const Edn::Items& items) {
  std::vector<FindElem> out;
  out.reserve(items.size());
  for (const Edn& x : items) {
    auto e = parse_find_elem(x);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The shape decides the form of the result: `[?e .]` is Scalar, `[[?e ...]]` Coll, `[[?a ?b]]`
// Tuple and `[?a ?b]` Rel. The dot counts only as the second of two items; in `[?a ?b .]` it
// reaches parse_find_elem, which refuses it.
QueryResult<FindSpec> parse_find(const Edn& value) {
  if (!is_seq(value)) return fail(":find must be a vector");
  const auto& items = seq_items(value);
  if (items.empty()) return fail(":find requires at least one element");
  if (items.size() == 2 && is_symbol(items[1], ".")) {
    auto e = parse_find_elem(items[0]);
    if (!e) return std::unexpected(e.error());
    return FindSpec{FindSpec::Scalar{std::move(*e)}};
  }
  if (items.size() == 1 && items[0].is_vector()) {
    const auto& inner = items[0].as_vector();
    // Once the marker stands last, exactly one element may precede it: `[[?a ?b ...]]` has three
    // inner items and fails.
    if (!inner.empty() && is_symbol(inner.back(), "...")) {
      if (inner.size() != 2) return fail("collection find takes one element");
      auto e = parse_find_elem(inner[0]);
      if (!e) return std::unexpected(e.error());
      return FindSpec{FindSpec::Coll{std::move(*e)}};
    }
    auto elems = parse_find_elems(inner);
    if (!elems) return std::unexpected(elems.error());
    return FindSpec{FindSpec::Tuple{std::move(*elems)}};
  }
  auto elems = parse_find_elems(items);
  if (!elems) return std::unexpected(elems.error());
  return FindSpec{FindSpec::Rel{std::move(*elems)}};
}

// Keeps order and duplicates and stops at the first item that is not a variable. An empty input
// gives an empty vector, not an error.
QueryResult<std::vector<std::string>> parse_vars(const Edn::Items& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Edn& x : items) {
    auto v = expect_var(x);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// ---- :in ----

QueryResult<InSpec> parse_in_spec(const Edn& x) {
  // The first character sorts the symbols, except that `%` must be the whole symbol. A blank `_`
  // is refused here, and inside a vector too, since parse_vars takes variables only.
  if (x.is_symbol()) {
    const std::string& s = x.as_symbol();
    if (!s.empty() && s[0] == '$') return InSpec{InSpec::Db{s}};
    if (s == "%") return InSpec{InSpec::Rules{}};
    if (!s.empty() && s[0] == '?') return InSpec{InSpec::Scalar{s}};
    return fail("bad :in binding " + core::to_string(x));
  }
  if (x.is_vector()) {
    const auto& items = x.as_vector();
    // `[?x ...]` is Coll, `[[?a ?b]]` Rel and `[?a ?b]` Tuple. The marker has to be tested before
    // the tuple case, because parse_vars would refuse `...` as something other than a variable.
    if (!items.empty() && is_symbol(items.back(), "...")) {
      if (items.size() != 2) return fail("collection binding takes one variable");
      auto v = expect_var(items[0]);
      if (!v) return std::unexpected(v.error());
      return InSpec{InSpec::Coll{std::move(*v)}};
    }
    if (items.size() == 1 && items[0].is_vector()) {
      auto vars = parse_vars(items[0].as_vector());
      if (!vars) return std::unexpected(vars.error());
      return InSpec{InSpec::Rel{std::move(*vars)}};
    }
    auto vars = parse_vars(items);
    if (!vars) return std::unexpected(vars.error());
    return InSpec{InSpec::Tuple{std::move(*vars)}};
  }
  return fail("bad :in binding " + core::to_string(x));
}

// ---- :where ----

std::vector<Term> parse_terms(Edn::Items::const_iterator begin, Edn::Items::const_iterator end) {
  // Cannot fail: what is neither a variable nor a blank becomes a constant, so a list among the
  // arguments is kept as data and not parsed as a nested call.
  std::vector<Term> out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (auto it = begin; it != end; ++it) out.push_back(Term::parse(*it));
  return out;
}

// Takes a range so that callers can pass what follows a head or a join vector without copying it.
// An empty range gives an empty list, not an error.
QueryResult<ClauseList> parse_clauses(Edn::Items::const_iterator begin,
                                      Edn::Items::const_iterator end) {
  ClauseList out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (auto it = begin; it != end; ++it) {
    auto c = parse_clause(*it);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Makes one branch of each argument. `(or [?e :a] (and [?e :b] [?e :c]))` gives two branches, of
// one and two clauses. Only here does `and` have a meaning; parse_list_clause refuses it.
QueryResult<std::vector<ClauseList>> parse_branches(Edn::Items::const_iterator begin,
                                                    Edn::Items::const_iterator end) {
  std::vector<ClauseList> branches;
  branches.reserve(static_cast<std::size_t>(end - begin));
  for (auto it = begin; it != end; ++it) {
    const Edn& arg = *it;
    if (arg.is_list() && !arg.as_list().empty() && is_symbol(arg.as_list()[0], "and")) {
      auto body = parse_clauses(arg.as_list().begin() + 1, arg.as_list().end());
      if (!body) return std::unexpected(body.error());
      branches.push_back(std::move(*body));
    } else {
      auto c = parse_clause(arg);
      if (!c) return std::unexpected(c.error());
      ClauseList branch;
      branch.push_back(std::move(*c));
      branches.push_back(std::move(branch));
    }
  }
  return branches;
}

// Reads an optional source symbol, then chooses by the head. `($h not [?e :a])` gives a Not with
// source `$h`; without the symbol the source is `$`. It is not passed to the clauses inside, which
// read their own. The built-in heads are tested before the rule call, so a rule that bears one of
// those names cannot be called.
QueryResult<Clause> parse_list_clause(const Edn::Items& list) {
  std::string src = "$";
  auto it = list.begin();
  if (it != list.end() && is_source(*it)) {
    src = it->as_symbol();
    ++it;
  }
  if (it == list.end()) return fail("empty list clause");
  if (!it->is_symbol()) return fail("list clause must start with a symbol");
  const std::string& head = it->as_symbol();
  auto args = it + 1;
  auto end = list.end();

  if (head == "or" || head == "or-join") {
    // Stays nullopt for a plain `or`, while or-join sets it even when its vector is empty. Both
    // forms share one clause kind, and validation tells them apart by this field alone; `not` and
    // not-join work the same way.
    std::optional<std::vector<std::string>> join;
    if (head == "or-join") {
      if (args == end || !is_seq(*args)) return fail("or-join requires a variable vector");
      auto vars = parse_vars(seq_items(*args));
      if (!vars) return std::unexpected(vars.error());
      join = std::move(*vars);
      ++args;
    }
    auto branches = parse_branches(args, end);
    if (!branches) return std::unexpected(branches.error());
    return Clause{Clause::Or{std::move(src), std::move(join), std::move(*branches)}};
  }
  if (head == "not" || head == "not-join") {
    std::optional<std::vector<std::string>> join;
    if (head == "not-join") {
      if (args == end || !is_seq(*args)) return fail(head + " requires a variable vector");
      auto vars = parse_vars(seq_items(*args));
      if (!vars) return std::unexpected(vars.error());
      join = std::move(*vars);
      ++args;
    }
    auto body = parse_clauses(args, end);
    if (!body) return std::unexpected(body.error());
    return Clause{Clause::Not{std::move(src), std::move(join), std::move(*body)}};
  }
  if (head == "and") return fail(std::string("(and ") + kEllipsis + ") is only valid inside or");
  // Any other head is taken as a rule name. Whether such a rule exists is not checked here.
  return Clause{Clause::RuleCall{head, parse_terms(args, end)}};
}

// One place inside a vector binding form. A nested vector is refused, so a binding form goes no
// deeper than the inner vector of Rel.
QueryResult<BindTarget> parse_binding(const Edn& x) {
  if (is_variable(x)) return BindTarget{BindTarget::Var{x.as_symbol()}};
  if (is_blank(x)) return BindTarget{BindTarget::Blank{}};
  return fail("bad binding target " + core::to_string(x));
}

QueryResult<std::vector<BindTarget>> parse_binding_targets(const Edn::Items& items) {
  std::vector<BindTarget> out;
  out.reserve(items.size());
  for (const Edn& x : items) {
    auto t = parse_binding(x);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Tests the shapes in the same order as parse_in_spec: `?y` is Scalar, `[?y ...]` Coll, `[[?a _]]`
// Rel and `[?a _]` Tuple. Blanks are accepted inside a vector, but a bare `_` is not a binding
// form.
QueryResult<Binding> parse_binding_form(const Edn& x) {
  if (is_variable(x)) return Binding{Binding::Scalar{x.as_symbol()}};
  if (x.is_vector()) {
    const auto& items = x.as_vector();
    if (!items.empty() && is_symbol(items.back(), "...")) {
      if (items.size() != 2) return fail("collection binding takes one target");
      auto t = parse_binding(items[0]);
      if (!t) return std::unexpected(t.error());
      return Binding{Binding::Coll{std::move(*t)}};
    }
    if (items.size() == 1 && items[0].is_vector()) {
      auto targets = parse_binding_targets(items[0].as_vector());
      if (!targets) return std::unexpected(targets.error());
      return Binding{Binding::Rel{std::move(*targets)}};
    }
    auto targets = parse_binding_targets(items);
    if (!targets) return std::unexpected(targets.error());
    return Binding{Binding::Tuple{std::move(*targets)}};
  }
  return fail("bad binding form " + core::to_string(x));
}

// REQUIRES a non-empty `vec` whose first element is a list, which parse_clause has checked. The
// length then decides: `[(< ?a 5)]` is a Pred, and `[(inc ?a) ?b]` is a Fn that binds ?b.
QueryResult<Clause> parse_call_clause(const Edn::Items& vec) {
  const auto& call = vec[0].as_list();
  if (call.empty()) return fail("empty call clause");
  if (!call[0].is_symbol()) return fail("call must start with a symbol");
  const std::string& name = call[0].as_symbol();
  if (vec.size() == 1) return Clause{Clause::Pred{name, parse_terms(call.begin() + 1, call.end())}};
  if (vec.size() == 2) {
    auto binding = parse_binding_form(vec[1]);
    if (!binding) return std::unexpected(binding.error());
    return Clause{
        Clause::Fn{name, parse_terms(call.begin() + 1, call.end()), std::move(*binding)}};
  }
  return fail("function clause takes one binding form");
}

// Fills e, a, v, tx and added from the left and leaves the rest blank. In `[$h ?e :name]` the
// source is skipped, n is 2, e and a are set and the other three positions match anything. A
// source alone gives n = 0 and is refused.
QueryResult<Clause> parse_pattern(const Edn::Items& vec) {
  std::string src = "$";
  auto it = vec.begin();
  if (it != vec.end() && is_source(*it)) {
    src = it->as_symbol();
    ++it;
  }
  auto n = vec.end() - it;
  // Must come before the loop below, which writes one slot of pos for each remaining item and has
  // five slots.
  if (n < 1 || n > 5) return fail("data pattern takes one to five positions");
  Term pos[5] = {Term{Term::Blank{}}, Term{Term::Blank{}}, Term{Term::Blank{}},
                 Term{Term::Blank{}}, Term{Term::Blank{}}};
  for (std::size_t i = 0; it != vec.end(); ++it, ++i) pos[i] = Term::parse(*it);
  return Clause{Clause::Pattern{std::move(src), std::move(pos[0]), std::move(pos[1]),
                                std::move(pos[2]), std::move(pos[3]), std::move(pos[4])}};
}

}  // namespace

bool is_variable(const Edn& x) {
  return x.is_symbol() && !x.as_symbol().empty() && x.as_symbol()[0] == '?';
}
bool is_blank(const Edn& x) { return is_symbol(x, "_"); }
bool is_source(const Edn& x) {
  return x.is_symbol() && !x.as_symbol().empty() && x.as_symbol()[0] == '$';
}

// Cannot fail. The tests for variable and blank exclude each other by the first character, so
// their order is free. Everything else, source symbols and collections included, is a constant.
Term Term::parse(const Edn& x) {
  if (is_variable(x)) return Term{Var{x.as_symbol()}};
  if (is_blank(x)) return Term{Blank{}};
  return Term{Const{x}};
}

QueryResult<std::string> expect_var(const Edn& x) {
  if (is_variable(x)) return x.as_symbol();
  return fail("expected variable, got " + core::to_string(x));
}

// A list is an `or`, a `not` or a rule call. A vector is a call when a list comes first, as in
// `[(f ?x) ?y]`, and a data pattern otherwise, so a pattern cannot have a list in its first
// position.
QueryResult<Clause> parse_clause(const Edn& x) {
  if (x.is_list()) return parse_list_clause(x.as_list());
  if (x.is_vector()) {
    const auto& vec = x.as_vector();
    if (!vec.empty() && vec[0].is_list()) return parse_call_clause(vec);
    return parse_pattern(vec);
  }
  return fail("bad clause " + core::to_string(x));
}

QueryResult<Query> parse_query(const Edn& input) {
  if (auto deep = check_depth(input, "query"); !deep) return std::unexpected(deep.error());

  // Declared outside the branch because `map` may point to it, and the pointers that section()
  // returns must stay valid while the sections are parsed. A query already in map form is read in
  // place.
  Edn normalized;
  const Edn* map = &input;
  if (input.is_vector()) {
    auto m = normalize_to_map(input.as_vector());
    if (!m) return std::unexpected(m.error());
    normalized = std::move(*m);
    map = &normalized;
  } else if (!input.is_map()) {
    return fail("query must be a map or vector");
  }

  Query q;
  const Edn* find = section(*map, "find");
  if (!find) return fail("query requires :find");
  auto spec = parse_find(*find);
  if (!spec) return std::unexpected(spec.error());
  q.find = std::move(*spec);

  if (const Edn* with = section(*map, "with")) {
    if (!is_seq(*with)) return fail(":with must be a vector");
    auto vars = parse_vars(seq_items(*with));
    if (!vars) return std::unexpected(vars.error());
    q.with = std::move(*vars);
  }

  // Without :in the query gets the single source `$`. A section that is present replaces this
  // default entirely, so an empty :in vector leaves q.in empty.
  if (const Edn* in = section(*map, "in")) {
    if (!is_seq(*in)) return fail(":in must be a vector");
    for (const Edn& x : seq_items(*in)) {
      auto s = parse_in_spec(x);
      if (!s) return std::unexpected(s.error());
      q.in.push_back(std::move(*s));
    }
  } else {
    q.in.emplace_back().v.emplace<InSpec::Db>("$");
  }

  if (const Edn* where = section(*map, "where")) {
    if (!is_seq(*where)) return fail(":where must be a vector");
    auto clauses = parse_clauses(seq_items(*where).begin(), seq_items(*where).end());
    if (!clauses) return std::unexpected(clauses.error());
    q.where = std::move(*clauses);
  }

  // Comes last because validate needs the complete :in and :where to tell whether the variables of
  // :find and :with are named anywhere.
  if (auto ok = validate(q); !ok) return std::unexpected(ok.error());
  return q;
}

// A definition is a head list followed by body clauses: `[(anc [?x] ?y) [?x :parent ?y]]` gives
// the name anc, required ?x, vars ?y and one body clause. One malformed definition fails the whole
// set.
QueryResult<std::vector<RuleDef>> parse_rules(const Edn& rules) {
  if (!is_seq(rules)) return fail("rule set must be a vector");
  if (auto deep = check_depth(rules, "rule set"); !deep) return std::unexpected(deep.error());
  std::vector<RuleDef> out;
  for (const Edn& def : seq_items(rules)) {
    if (!is_seq(def)) return fail("rule definition must be a vector");
    const auto& items = seq_items(def);
    if (items.empty()) return fail("rule definition requires a head");
    const Edn& head = items[0];
    if (!head.is_list()) return fail("rule head must be a list");
    const auto& h = head.as_list();
    if (h.empty()) return fail("rule head requires a name");
    if (!h[0].is_symbol()) return fail("rule name must be a symbol");
    RuleDef r;
    r.name = h[0].as_symbol();
    auto vars_from = h.begin() + 1;
    // A vector directly after the name holds the required variables, and the ordinary ones then
    // start one place later. A vector further on in the head reaches expect_var and is refused.
    if (h.size() >= 2 && h[1].is_vector()) {
      auto required = parse_vars(h[1].as_vector());
      if (!required) return std::unexpected(required.error());
      r.required = std::move(*required);
      vars_from = h.begin() + 2;
    }
    for (auto it = vars_from; it != h.end(); ++it) {
      auto v = expect_var(*it);
      if (!v) return std::unexpected(v.error());
      r.vars.push_back(std::move(*v));
    }
    auto body = parse_clauses(items.begin() + 1, items.end());
    if (!body) return std::unexpected(body.error());
    r.body = std::move(*body);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velsar::query
