// The people20k benchmark queries as EDN values, for the benchmarks that send them through a
// client (local or remote peer) rather than the query engine directly; with small EDN builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/edn.hpp"

namespace velsar::bench::people20k {

namespace edn {
using core::Edn;
// Variables such as ?e, the source $ and the predicate > are all built as plain symbols.
inline Edn sym(const char* s) { return Edn::symbol(s); }
// The name is passed without its colon: kw("name") is the attribute :name.
inline Edn kw(const char* s) { return Edn::keyword(s); }
inline Edn lng(std::int64_t n) { return Edn::long_(n); }
inline Edn str(std::string s) { return Edn::str(std::move(s)); }
inline Edn vec(std::initializer_list<Edn> items) { return Edn::vector(Edn::Items(items)); }
inline Edn lst(std::initializer_list<Edn> items) { return Edn::list(Edn::Items(items)); }
}  // namespace edn

// The inputs match the query's :in clause by position once $ is taken out, so the two fields must
// change together.
struct Query {
  core::Edn q;
  std::vector<core::Edn> inputs;  // after the database
};

// Query 1 to 6, or the aggregate for any other number.
inline Query query_of(int which) {
  using namespace edn;
  switch (which) {
    case 1:
      return {vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("name"), str("Ivan")})}), {}};
    case 2:
      // Both clauses use ?e, which joins them: the age comes from the same entity whose name
      // matched.
      return {vec({kw("find"), sym("?e"), sym("?a"), kw("where"), vec({sym("?e"), kw("name"), str("Ivan")}),
                   vec({sym("?e"), kw("age"), sym("?a")})}),
              {}};
    case 3:
      return {vec({kw("find"), sym("?e"), sym("?a"), kw("where"), vec({sym("?e"), kw("name"), str("Ivan")}),
                   vec({sym("?e"), kw("age"), sym("?a")}), vec({sym("?e"), kw("sex"), kw("male")})}),
              {}};
    case 4:
      return {vec({kw("find"), sym("?e"), sym("?l"), sym("?a"), kw("where"),
                   vec({sym("?e"), kw("name"), str("Ivan")}), vec({sym("?e"), kw("last-name"), sym("?l")}),
                   vec({sym("?e"), kw("age"), sym("?a")}), vec({sym("?e"), kw("sex"), kw("male")})}),
              {}};
    case 5:
      // A predicate clause is a list inside a vector, [(> ?s 50000)]. The comparison is strict, so
      // a salary of exactly 50000 is left out.
      return {vec({kw("find"), sym("?e"), sym("?s"), kw("where"), vec({sym("?e"), kw("salary"), sym("?s")}),
                   vec({lst({sym(">"), sym("?s"), lng(50000)})})}),
              {}};
    case 6:
      // The same filter as query 5, with the threshold bound to ?min_s through :in. $ stands for
      // the database, so the inputs hold just the one number.
      return {vec({kw("find"), sym("?e"), sym("?s"), kw("in"), sym("$"), sym("?min_s"), kw("where"),
                   vec({sym("?e"), kw("salary"), sym("?s")}), vec({lst({sym(">"), sym("?s"), sym("?min_s")})})}),
              {lng(50000)}};
    default:
      // ?n is the one plain find variable, so the count and average are taken per first name.
      return {vec({kw("find"), sym("?n"), lst({sym("count"), sym("?e")}), lst({sym("avg"), sym("?a")}),
                   kw("where"), vec({sym("?e"), kw("name"), sym("?n")}), vec({sym("?e"), kw("age"), sym("?a")})}),
              {}};
  }
}

}  // namespace velsar::bench::people20k
