// The local backend's reads (entity positions, :in binding, pulls, datom scans, stats, views)
// on databases a real local peer replicated from the stand-in transactor.
#include <gtest/gtest.h>

#include "client/local_db_backend.hpp"
#include "client/resolve_eid.hpp"
#include "db/db.hpp"
#include "tests/cpp/client/fixture.hpp"

namespace velsar::client::test {
namespace {

using velsar::test::dbl;
using velsar::test::lst;

// The number is stored under the #inst tag. SetUp saves Ann's birth as inst(1000), and
// ResolveEidForms later looks it up with the plain long 1000, so the two values must stay equal.
Edn inst(std::int64_t ms) { return tagged("inst", lng(ms)); }
// The #eid tag marks a number as an entity id. In DatomScans this decides the outcome: a Vaet scan
// for eid(bob) finds Ann's reference, while the same number as a plain long finds nothing.
Edn eid(std::int64_t n) { return tagged("eid", lng(n)); }

// Gives each test a freshly connected peer and the same two entities, Ann and Bob, written in one
// transaction after the schema. The expected rows, counts and error texts in the tests below
// depend on exactly these values, so a change to the data here has to be carried through the
// tables.
class Backend : public PeerFixture {
 protected:
  void SetUp() override {
    // connect() takes the endpoint from server, so the base set-up has to come first.
    PeerFixture::SetUp();
    connect();
    // The attributes differ on purpose-relevant points: person/name is unique, person/nick is only
    // indexed, and person/age is neither, which is why an Avet scan of person/age comes back
    // empty. The double, instant and ref types serve the lookups that convert a plain long.
    transact({attribute("person/name", "string", false, "identity"),
              attribute("person/age", "long"),
              attribute("person/score", "double"),
              attribute("person/born", "instant"),
              attribute("person/friend", "ref", true),
              attribute("person/tag", "keyword", true),
              attribute("person/nick", "string", false, std::nullopt, true)});
    // Both entities go into one transaction, so the string "bob" in Ann's person/friend stands for
    // the entity that is given that temporary id here. It also gives all their datoms the same t,
    // which DatomScans checks on each row.
    TransactReport r = transact(
        {edn_map({{kw("db/id"), str("bob")}, {kw("person/name"), str("Bob")}, {kw("person/age"), lng(40)}}),
         edn_map({{kw("db/id"), str("ann")},
                  {kw("person/name"), str("Ann")},
                  {kw("person/age"), lng(30)},
                  {kw("person/score"), dbl(5.0)},
                  {kw("person/born"), inst(1000)},
                  {kw("person/friend"), str("bob")},
                  {kw("person/tag"), kw("t/a")},
                  {kw("person/nick"), str("annie")}})});
    // The ids are chosen when the transaction runs, so no test may assume which of the two is
    // smaller. They are kept signed because lng() and eid() take signed numbers.
    ann = static_cast<std::int64_t>(r.tempids.at("ann"));
    bob = static_cast<std::int64_t>(r.tempids.at("bob"));
    data_t = r.basis_t;
    db.emplace(r.db_after);
  }

  // Returns the whole result instead of unwrapping it with ok(), which aborts on an error, so that
  // tests can examine failures too.
  ClientResult<QueryOutput> query(Edn q, std::vector<Edn> inputs = {},
                                  std::optional<std::uint64_t> fuel = std::nullopt) {
    return await(db->query_edn_with_fuel(std::move(q), std::move(inputs), fuel));
  }

  std::int64_t ann = 0, bob = 0;
  // The basis of the data transaction. data_t - 1 therefore names a point at which the schema is
  // present but Ann and Bob are not.
  std::uint64_t data_t = 0;
  // Empty until SetUp fills it with the db_after of the data transaction; later transactions do
  // not move it.
  std::optional<Db> db;
};

std::string error_text(const ClientError& e) { return e.message(); }

TEST_F(Backend, ResolveEidForms) {
  const db::Db value = peer->connection()->db();
  // An empty error means the position must resolve. If entity is empty as well, the expected id is
  // not known in advance and is read from the schema's idents instead.
  struct Case {
    Edn position;
    std::optional<std::int64_t> entity;
    std::string error;
  };
  // Lookups work on attributes that are not unique too: [:person/score 5] becomes 5.0 and finds
  // Ann. The ages stored are 30 and 40, so 42 is well formed but matches nobody. A bad attribute
  // gives the same error whether it is a number or an unknown keyword, and a list is refused
  // although its contents would be a valid lookup as a vector.
  const std::vector<Case> cases = {
      {lng(7), 7, ""},
      {lng(0), 0, ""},
      {lng(-1), {}, "negative entity id"},
      {kw("person/name"), {}, ""},  // an ident: checked below against the schema's id
      {kw("no/such"), {}, "unknown ident :no/such"},
      {vec({kw("person/name"), str("Ann")}), ann, ""},
      {vec({kw("person/score"), lng(5)}), ann, ""},       // long brought to double
      {vec({kw("person/born"), lng(1000)}), ann, ""},     // long brought to instant
      {vec({kw("person/friend"), lng(bob)}), ann, ""},    // long brought to a reference
      {vec({kw("person/name"), str("Zed")}), {}, "lookup ref [:person/name \"Zed\"] did not resolve"},
      {vec({kw("person/age"), lng(42)}), {}, "lookup ref [:person/age 42] did not resolve"},
      {vec({lng(1), lng(2)}), {}, "unknown lookup attribute"},
      {vec({kw("no/such"), lng(2)}), {}, "unknown lookup attribute"},
      {vec({kw("person/name")}), {}, "lookup ref requires [attr value]"},
      {vec({kw("person/name"), str("Ann"), str("x")}), {}, "lookup ref requires [attr value]"},
      {vec({kw("person/name"), Edn::nil()}), {}, "bad lookup value"},
      {eid(9), 9, ""},
      {eid(-2), {}, "negative entity id"},
      {tagged("eid", str("9")), {}, "#eid requires a long"},
      {tagged("tx", lng(9)), {}, "bad entity position #tx 9"},
      {Edn::nil(), {}, "bad entity position nil"},
      {str("Ann"), {}, "bad entity position \"Ann\""},
      {lst({kw("person/name"), str("Ann")}), {}, "bad entity position (:person/name \"Ann\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::to_string(c.position));
    auto r = resolve_eid(value, c.position);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      if (c.entity) {
        EXPECT_EQ(*r, static_cast<core::EntityId>(*c.entity));
      }
      // An ident's id is assigned by the server, so it is compared with the value's own ident
      // table rather than with a constant.
      if (c.position.is_keyword()) {
        EXPECT_EQ(*r, *value.idents().entid(c.position.as_keyword()));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Decode);
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

// Inputs are matched to the :in entries by position, except that $ is filled with the database and
// uses up no input.
TEST_F(Backend, InputsBindToTheInSpecificationsInOrder) {
  // With $ in the middle, the inputs "Ann" and 30 must give ?x = "Ann" and ?y = 30. If $ consumed
  // an input, ?y would be left without one.
  const Edn by_name_and_age =
      vec({kw("find"), sym("?n"), kw("in"), sym("?x"), sym("$"), sym("?y"), kw("where"),
           vec({sym("?e"), kw("person/name"), sym("?x")}), vec({sym("?e"), kw("person/age"), sym("?y")}),
           vec({sym("?e"), kw("person/name"), sym("?n")})});
  const Edn all_names = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})});
  // The where clause binds ?x to 1 without reading any datoms, so the failure expected of this
  // query comes from the missing source and not from a pattern that needs data.
  const Edn ground_only = edn_map({{kw("find"), vec({sym("?x")})},
                                   {kw("in"), vec()},
                                   {kw("where"), vec({vec({lst({sym("ground"), lng(1)}), sym("?x")})})}});
  struct Case {
    const char* name;
    Edn query;
    std::vector<Edn> inputs;
    Edn result;
    std::string error;
    // Read only when error is set; the empty :in case is the one that overrides the default.
    query::QueryErrorKind kind = query::QueryErrorKind::Arity;
  };
  // Surplus inputs are ignored, but a missing one is an arity error. A second source is refused
  // even though an input is supplied at its position.
  const std::vector<Case> cases = {
      {"[?x $ ?y] with two inputs", by_name_and_age, {str("Ann"), lng(30)}, vec({vec({str("Ann")})}), ""},
      {"a third input is dropped", by_name_and_age, {str("Ann"), lng(30), str("c")}, vec({vec({str("Ann")})}), ""},
      {"no :in reads the database; inputs are dropped", all_names, {lng(1)},
       vec({vec({str("Ann")}), vec({str("Bob")})}), ""},
      // The engine gets no input at all, so not the database either, and cannot build its
      // result without one.
      {"an empty :in gets no inputs", ground_only, {lng(5)}, {}, "unknown database source $",
       query::QueryErrorKind::UnknownSource},
      {"a second source",
       vec({kw("find"), sym("?n"), kw("in"), sym("$"), sym("$other"), kw("where"),
            vec({sym("?e"), kw("person/name"), sym("?n")})}),
       {lng(1)}, {}, "arity error: the local fluent API binds a single database source"},
      {"too few inputs",
       vec({kw("find"), sym("?e"), kw("in"), sym("$"), sym("?x"), kw("where"),
            vec({sym("?e"), kw("person/name"), sym("?x")})}),
       {}, {}, "arity error: query needs more arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = query(c.query, c.inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Results are compared as vectors, so row order counts: Ann is expected before Bob although
      // Bob comes first in the transaction.
      EXPECT_EQ(r->result, c.result);
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), ClientError::Kind::Query);
      EXPECT_EQ(r.error().as<ClientError::Query>().error.kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(Backend, TheShapeCodeIsTheFindSpecsKind) {
  // Matches both Ann and Bob in all the cases, so the shape cannot be following from the number of
  // matches; only the form of :find differs.
  const Edn where = vec({sym("?e"), kw("person/name"), sym("?n")});
  struct Case {
    Edn find;
    ShapeCode shape;
  };
  const std::vector<Case> cases = {
      {vec({kw("find"), sym("?n"), kw("where"), where}), ShapeCode::Relation},
      {vec({kw("find"), vec({sym("?n"), sym("...")}), kw("where"), where}), ShapeCode::Collection},
      {vec({kw("find"), vec({sym("?n"), sym("?e")}), kw("where"), where}), ShapeCode::Tuple},
      {vec({kw("find"), sym("?n"), sym("."), kw("where"), where}), ShapeCode::Scalar},
  };
  for (const Case& c : cases) {
    auto r = query(c.find);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->shape, c.shape) << core::to_string(c.find);
  }
}

TEST_F(Backend, FuelBoundsTheQuery) {
  const Edn q = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})});
  // Zero fuel means no work is allowed, unlike the limit of datoms(), where 0 means no limit.
  // Leaving the fuel out is what removes the bound.
  auto none = query(q, {}, 0);
  ASSERT_FALSE(none);
  ASSERT_EQ(none.error().kind(), ClientError::Kind::Query);
  EXPECT_EQ(none.error().as<ClientError::Query>().error.kind(), query::QueryErrorKind::FuelExhausted);
  EXPECT_TRUE(query(q, {}, 1'000'000));
  EXPECT_TRUE(query(q, {}, std::nullopt));
  // A :find with nothing after it fails with the same outer kind, Query, as running out of fuel;
  // the inner kind is what tells errors apart.
  auto bad = query(vec({kw("find")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Query);
}

// Entity positions follow the rules checked in ResolveEidForms, with the same messages. The error
// kind shows which argument was at fault: Decode for the entity, Query for the pattern.
TEST_F(Backend, PullResolvesTheEntityFirst) {
  const Edn pattern = vec({kw("person/name")});
  EXPECT_EQ(ok(db->pull_edn(pattern, vec({kw("person/name"), str("Ann")}))),
            edn_map({{kw("person/name"), str("Ann")}}));
  EXPECT_EQ(ok(db->pull_edn(pattern, eid(bob))), edn_map({{kw("person/name"), str("Bob")}}));
  struct Case {
    Edn entity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {lng(-1), "negative entity id"},
      {kw("no/such"), "unknown ident :no/such"},
      {vec({kw("person/age"), lng(42)}), "lookup ref [:person/age 42] did not resolve"},
      {vec({lng(1), lng(2)}), "unknown lookup attribute"},
      {vec({kw("a")}), "lookup ref requires [attr value]"},
      {Edn::nil(), "bad entity position nil"},
  };
  for (const Case& c : cases) {
    auto r = await(db->pull_edn(pattern, c.entity));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Decode);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The entity is valid here, so the failure can come only from the pattern.
  auto bad_pattern = await(db->pull_edn(lng(1), lng(ann)));
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().kind(), ClientError::Kind::Query);
}

TEST_F(Backend, DatomScans) {
  const db::Db value = peer->connection()->db();
  // Looks up an attribute's id at run time. The result is dereferenced unchecked, so the ident
  // must be in the schema from SetUp.
  const auto id = [&](std::string_view ident) {
    return static_cast<std::int64_t>(*value.idents().entid(core::Keyword::parse(ident)));
  };
  const std::int64_t name = id("person/name"), age = id("person/age"), friend_ = id("person/friend");
  struct Case {
    const char* name;
    core::Index index;
    std::vector<Edn> components;
    // Zero returns all matching rows.
    std::uint64_t limit;
    // (e, a, v) of the rows expected, in order; unused when error is set.
    std::vector<std::tuple<std::int64_t, std::int64_t, Edn>> rows;
    std::string error;
  };
  // Components are given in the order of the index's name: entity first for Eavt, attribute first
  // for Aevt and Avet, value first for Vaet. Rows of one attribute in Aevt come by ascending
  // entity id, hence the min and max: if ann were 11 and bob 10, the rows would be (10, 40) and
  // then (11, 30).
  const std::vector<Case> cases = {
      {"entity and attribute", core::Index::Eavt, {lng(ann), kw("person/name")}, 0,
       {{ann, name, str("Ann")}}, ""},
      {"attribute given as an id", core::Index::Eavt, {lng(ann), lng(age)}, 0, {{ann, age, lng(30)}}, ""},
      {"entity as a lookup ref", core::Index::Eavt,
       {vec({kw("person/name"), str("Bob")}), kw("person/age")}, 0, {{bob, age, lng(40)}}, ""},
      {"aevt by attribute", core::Index::Aevt, {kw("person/age")}, 0,
       {{std::min(ann, bob), age, lng(ann < bob ? 30 : 40)}, {std::max(ann, bob), age, lng(ann < bob ? 40 : 30)}},
       ""},
      {"limit 1", core::Index::Aevt, {kw("person/age")}, 1,
       {{std::min(ann, bob), age, lng(ann < bob ? 30 : 40)}}, ""},
      {"avet with a value", core::Index::Avet, {kw("person/name"), str("Bob")}, 0, {{bob, name, str("Bob")}}, ""},
      {"avet of an unindexed attribute is empty", core::Index::Avet, {kw("person/age")}, 0, {}, ""},
      {"keyword values print as keywords", core::Index::Eavt, {lng(ann), kw("person/tag")}, 0,
       {{ann, id("person/tag"), kw("t/a")}}, ""},
      {"vaet with #eid finds the referrers", core::Index::Vaet, {eid(bob)}, 0, {{ann, friend_, lng(bob)}}, ""},
      {"vaet with a plain long finds nothing", core::Index::Vaet, {lng(bob)}, 0, {}, ""},
      {"four components", core::Index::Eavt, {lng(1), lng(2), lng(3), lng(4)}, 0, {},
       "at most three components"},
      {"unknown attribute", core::Index::Eavt, {lng(1), kw("no/such")}, 0, {}, "unknown attribute :no/such"},
      {"bad value", core::Index::Avet, {kw("person/name"), Edn::nil()}, 0, {}, "bad value nil"},
      {"bad entity", core::Index::Eavt, {lng(-3)}, 0, {}, "negative entity id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = await(db->datoms(c.index, c.components, c.limit));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Decode);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Must stop the test on a mismatch, as the loop below indexes the result by the expected row
    // count.
    ASSERT_EQ(r->size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& [e, a, v] = c.rows[i];
      EXPECT_EQ((*r)[i].e, static_cast<core::EntityId>(e));
      EXPECT_EQ((*r)[i].a, static_cast<core::EntityId>(a));
      EXPECT_EQ((*r)[i].v, v);
      EXPECT_TRUE((*r)[i].added);
      // A row carries the transaction's entity id, not its bare t, so data_t is converted first.
      // Expected rows must come from the data transaction; a schema datom would fail here.
      EXPECT_EQ((*r)[i].tx, core::tx_entity_id(data_t));
    }
  }
}

TEST_F(Backend, AScanWithoutComponentsIsTheWholeIndexCutAtTheLimit) {
  auto all = ok(db->datoms(core::Index::Eavt, {}, 0));
  // Eavt holds each current datom once, so a full scan must agree with the count in the stats.
  EXPECT_EQ(all.size(), ok(db->stats()).datom_count);
  EXPECT_EQ(ok(db->datoms(core::Index::Eavt, {}, 3)).size(), 3u);
}

TEST_F(Backend, AnUnknownKeywordIdComesBackTagged) {
  // A value made by a backend over a value whose interner lacks the keyword.
  const db::Db value = peer->connection()->db();
  // The idents are kept and only the keyword interner is replaced by an empty one. The attribute
  // :person/tag can thus still be resolved in the scan, while the stored value :t/a has no name to
  // be shown by.
  auto bare = LocalDbBackend::make(value.with_naming(value.idents(), core::KeywordInterner()), "db");
  Db handle(ViewSelector::current(), bare);
  auto rows = ok(handle.datoms(core::Index::Eavt, {lng(ann), kw("person/tag")}, 0));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].v.is_tagged());
  EXPECT_EQ(rows[0].v.as_tagged().tag, "kw");
}

TEST_F(Backend, StatsOfAViewKeepTheValuesBasis) {
  const StatsReport current = ok(db->stats());
  EXPECT_EQ(current.basis_t, data_t);
  // The view hides the data transaction, so both counts drop, but basis_t still reports the value
  // underneath and not the point the view was cut at.
  const StatsReport before_data = ok(db->with_view(ViewSelector::as_of(data_t - 1)).stats());
  EXPECT_EQ(before_data.basis_t, data_t);
  EXPECT_LT(before_data.datom_count, current.datom_count);
  EXPECT_LT(before_data.entity_count, current.entity_count);
  // The handle a view was made from keeps its own view.
  EXPECT_EQ(db->view(), ViewSelector::current());
  EXPECT_EQ(ok(db->stats()), current);
  // The opposite cut: the data transaction stays and the schema's datoms fall away, so the count
  // is again below the current one.
  const StatsReport since = ok(db->with_view(ViewSelector::since(data_t - 1)).stats());
  EXPECT_EQ(since.basis_t, data_t);
  EXPECT_LT(since.datom_count, current.datom_count);
  // History would add retracted datoms, but SetUp retracts nothing, so the counts may be equal and
  // a strict comparison would be wrong.
  EXPECT_GE(ok(db->with_view(ViewSelector::history()).stats()).datom_count, current.datom_count);
}

TEST_F(Backend, AHandleKeepsReadingItsOwnValue) {
  const Edn names = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})});
  const Edn before = query(names)->result;
  // Adds one name and retracts another in a single transaction, so a handle that moved forward
  // would show both a new row and a missing one.
  TransactReport later = transact({edn_map({{kw("person/name"), str("Cy")}}),
                                   vec({kw("db/retract"), lng(bob), kw("person/name"), str("Bob")})});
  EXPECT_EQ(query(names)->result, before);
  EXPECT_EQ(ok(db->stats()).basis_t, data_t);
  auto now = ok(later.db_after.query_edn_with_fuel(names, {}, std::nullopt));
  EXPECT_EQ(now.result, vec({vec({str("Ann")}), vec({str("Cy")})}));
  Db fresh = ok(peer->db());
  // The peer's current value must include the acknowledged transaction, but the check leaves room
  // for a later basis.
  EXPECT_GE(ok(fresh.stats()).basis_t, later.basis_t);
  EXPECT_EQ(fresh.db_name(), "db");
  EXPECT_EQ(peer->db_name(), "db");
}

}  // namespace
}  // namespace velsar::client::test
