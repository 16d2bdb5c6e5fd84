// apply_item and the handshake checks on hand-made items, against a connection state of our own.
#include "peer/apply_item.hpp"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/handshake.hpp"
#include "protocol/service_clients.hpp"
#include "tests/cpp/peer/items.hpp"

namespace velsar::peer {
namespace {

using core::Datom;
using core::Value;
using test::datoms_payload;
using test::handshake_item;
using test::name_report;
using test::person_schema;
using test::report_item;

// A state for apply_item. The client is never called: its channel only names a loopback port.
std::shared_ptr<Inner> make_inner(std::uint64_t basis = 0) {
  // CreateChannel does not connect until the channel is used, so nothing has to listen on this
  // port.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  // `basis` is the starting value of inner->basis. No database value exists yet: db() has none
  // until a handshake is installed or a test puts a state in place.
  return std::make_shared<Inner>(ConnectConfig::create("http://127.0.0.1:1", "db"), basis,
                                 std::nullopt, protocol::make_client(channel, std::nullopt), 0);
}

// A state with the person schema installed from a handshake at basis 0.
std::shared_ptr<Inner> connected_inner() {
  auto inner = make_inner();
  auto accepted = check_first_message(handshake_item(0), 0);
  // EXPECT is used because ASSERT macros return without a value and so cannot appear in a function
  // that returns one.
  EXPECT_TRUE(accepted.has_value());
  install_handshake(*inner, accepted->handshake, std::move(accepted->schema));
  return inner;
}

// Returns a copy taken inside with_state, so later items do not alter what a test is examining.
// The optional is dereferenced unchecked: a state must already have been installed.
PeerState state_of(Inner& inner) {
  return inner.with_state([](std::optional<PeerState>& s) { return *s; });
}

TEST(TransactionInstant, LastLiveAssertionOnTheTransactionEntityWins) {
  const std::uint64_t t = 7;
  const core::EntityId tx = core::tx_entity_id(t);
  // Attribute 50 is db/txInstant, the only attribute that can set a transaction's instant. The
  // defaults build a matching datom, and single rows change one part to break the match.
  auto instant = [&](core::EntityId e, std::int64_t ms, bool added, core::EntityId a = 50) {
    return Datom{e, a, Value::of_instant(ms), tx, added};
  };
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    std::int64_t expected;
  };
  // The report's own instant is passed as -1, so a result of -1 means that the fallback was used.
  // A retraction cancels only the value it names: after asserting 5, asserting 6 and retracting 5,
  // the 6 still stands.
  const std::vector<Case> cases = {
      {"no instant datom: the report's", {}, -1},
      {"an assertion overrides", {instant(tx, 5, true)}, 5},
      {"the later of two wins", {instant(tx, 5, true), instant(tx, 6, true)}, 6},
      {"retracting the earlier does not clear the later",
       {instant(tx, 5, true), instant(tx, 6, true), instant(tx, 5, false)}, 6},
      {"asserted then retracted: the report's", {instant(tx, 5, true), instant(tx, 5, false)}, -1},
      {"a retraction alone changes nothing", {instant(tx, 5, false)}, -1},
      {"another entity is ignored", {instant(core::tx_entity_id(6), 5, true)}, -1},
      {"another attribute is ignored", {instant(tx, 5, true, 51)}, -1},
      {"a non-instant value is ignored", {Datom{tx, 50, Value::of_long(5), tx, true}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transaction_instant(t, -1, c.datoms), c.expected);
  }
}

TEST(TransactionInstant, UsesTheLow42BitsOfT) {
  // This is 2^42 + 3. Bit 42 is cut off, which leaves 3, so the datom on the entity of transaction
  // 3 has to match.
  const std::uint64_t t = (std::uint64_t{1} << 42) + 3;
  const Datom d{core::tx_entity_id(3), 50, Value::of_instant(9), core::tx_entity_id(3), true};
  EXPECT_EQ(core::tx_entity_id(t), core::tx_entity_id(3));
  EXPECT_EQ(transaction_instant(t, -1, {d}), 9);
}

TEST(ApplyItem, ItemsOtherThanReportsChangeNothingEvenBeforeAHandshake) {
  // The basis starts at 4 and the items carry 9, so an item that wrongly moved the basis would
  // show up below.
  auto inner = make_inner(4);
  v1::SubscribeItem empty;
  for (const auto& item : {test::heartbeat_item(9), test::index_basis_item(9), handshake_item(9),
                           empty}) {
    SCOPED_TRACE(item.ShortDebugString());
    // Even a handshake is accepted here without creating a state. The first one has to go through
    // check_first_message and install_handshake instead.
    EXPECT_TRUE(apply_item(*inner, item).has_value());
    EXPECT_FALSE(inner->db().has_value());
    // The version counts how often the basis was sent, so 0 means that nobody waiting on it was
    // woken.
    EXPECT_EQ(inner->basis.snapshot().version, 0u);
    EXPECT_EQ(inner->basis.get(), 4u);
  }
}

TEST(ApplyItem, ReportBeforeHandshakeFailsAndLeavesTheBasis) {
  auto inner = make_inner();
  // A report needs a value to build on, and without a handshake there is none, so this is an error
  // and not an item to ignore.
  auto applied = apply_item(*inner, name_report(1, 1000, "ann"));
  ASSERT_FALSE(applied.has_value());
  ASSERT_EQ(applied.error().kind(), PeerError::Kind::Message);
  EXPECT_EQ(applied.error().as<PeerError::Message>().text, "report before handshake");
  EXPECT_EQ(inner->basis.snapshot().version, 0u);
}

TEST(ApplyItem, AReportBecomesTheValueAtItsTAndIsSentOnTheBasis) {
  auto inner = connected_inner();
  // The basis goes from 0 straight to 3: a report's t has to be higher than the basis but need not
  // be the next number.
  ASSERT_TRUE(apply_item(*inner, name_report(3, 1000, "ann")).has_value());
  const db::Db value = *inner->db();
  EXPECT_EQ(value.basis_t(), 3u);
  EXPECT_EQ(value.values(1000, 100), std::vector<Value>{Value::of_str("ann")});
  EXPECT_EQ(value.instants().instant_of(3), 1003);
  // The value and the basis must agree after a report, since readers may wait on one and then read
  // the other.
  EXPECT_EQ(inner->basis.snapshot().value, 3u);
  EXPECT_EQ(inner->basis.snapshot().version, 1u);
}

TEST(ApplyItem, AnEmptyReportAdvancesTheBasisWithTheReportsInstant) {
  auto inner = connected_inner();
  ASSERT_TRUE(apply_item(*inner, report_item(2, 777, datoms_payload({}))).has_value());
  const db::Db value = *inner->db();
  EXPECT_EQ(value.basis_t(), 2u);
  EXPECT_EQ(value.instants().instant_of(2), 777);
  // The payload had no datoms, yet the transaction entity holds an instant. Applying the report
  // adds that datom from the report's own 777.
  EXPECT_EQ(value.values(core::tx_entity_id(2), 50), std::vector<Value>{Value::of_instant(777)});
  EXPECT_EQ(inner->basis.get(), 2u);
}

TEST(ApplyItem, AReportAtOrBelowTheBasisIsAppliedOnce) {
  auto inner = connected_inner();
  ASSERT_TRUE(apply_item(*inner, name_report(2, 1000, "ann")).has_value());
  const db::Db before = *inner->db();
  // The basis is 2, so t = 2 covers a repeated report and t = 1 an older one. Both succeed without
  // effect, so a report delivered twice does no harm.
  for (std::uint64_t t : {2u, 1u}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(apply_item(*inner, name_report(t, 1001, "bob")).has_value());
    EXPECT_TRUE(inner->db()->shares_caches_with(before));
    // The skipped reports name "bob" on entity 1001, and an unchanged datom count shows that
    // nothing of them was recorded.
    EXPECT_EQ(inner->db()->recorded().size(), before.recorded().size());
    EXPECT_EQ(inner->basis.snapshot().version, 1u) << "the basis is not sent again";
  }
}

TEST(ApplyItem, NewKeywordsReachTheValue) {
  auto inner = connected_inner();
  // Stands for the sender's interner. Keyword ids mean something only within one interner, so the
  // payload is encoded with this one and the receiver assigns an id of its own.
  core::KeywordInterner source;
  const std::uint64_t red = source.intern(core::Keyword::parse("color/red"));
  const Datom d{1000, 102, Value::of_keyword(red), core::tx_entity_id(1), true};
  ASSERT_TRUE(apply_item(*inner, report_item(1, 5, datoms_payload({&d, 1}, source))).has_value());
  const PeerState state = state_of(*inner);
  const auto id = state.interner.get(core::Keyword::parse("color/red"));
  ASSERT_TRUE(id.has_value());
  // The state and its database value each have an interner, and both must give the keyword the
  // same id or stored keyword values would be misread.
  EXPECT_EQ(state.db.interner().get(core::Keyword::parse("color/red")), id);
  // The stored value carries the local id, so decoding translated the sender's id.
  EXPECT_EQ(state.db.values(1000, 102), std::vector<Value>{Value::of_keyword(*id)});
  EXPECT_EQ(state.db.idents().entid(core::Keyword::parse("person/name")), 100u);
}

// A payload whose first datom interns a keyword and whose second is cut short.
TEST(ApplyItem, AMalformedPayloadChangesNothingAndLeavesNoKeywordBehind) {
  auto inner = connected_inner();
  ASSERT_TRUE(apply_item(*inner, name_report(1, 1000, "ann")).has_value());
  const db::Db before = *inner->db();

  core::KeywordInterner source;
  const std::uint64_t red = source.intern(core::Keyword::parse("color/red"));
  const std::vector<Datom> datoms = {
      {1000, 102, Value::of_keyword(red), core::tx_entity_id(2), true},
      {1001, 100, Value::of_str("a long enough name"), core::tx_entity_id(2), true}};
  std::string payload = datoms_payload(datoms, source);
  // The last four bytes belong to the second datom. The first is still complete, so its keyword
  // has been interned by the time decoding fails.
  payload.resize(payload.size() - 4);

  auto applied = apply_item(*inner, report_item(2, 5, payload));
  ASSERT_FALSE(applied.has_value());
  // A payload that does not decode is a Codec error, while a report in the wrong place is a
  // Message error.
  EXPECT_EQ(applied.error().kind(), PeerError::Kind::Codec);
  const PeerState state = state_of(*inner);
  EXPECT_EQ(state.db.basis_t(), 1u);
  EXPECT_TRUE(state.db.shares_caches_with(before));
  EXPECT_EQ(inner->basis.get(), 1u);
  // The report for "ann" holds no keywords, so any entry here could only come from the failed
  // payload. Decoding must work on something that is discarded on failure.
  EXPECT_EQ(state.interner.size(), 0u) << "the failed payload's keyword was dropped";
  EXPECT_FALSE(state.interner.get(core::Keyword::parse("color/red")).has_value());
}

TEST(ApplyItem, AHandshakeMidStreamInstallsAChangedSchemaAndKeepsTheBasis) {
  auto inner = connected_inner();
  ASSERT_TRUE(apply_item(*inner, name_report(1, 1000, "ann")).has_value());
  (void)inner->db()->indexes();
  // Copied after indexes() has run, so the comparison of shared caches below covers indexes that
  // were really built.
  const db::Db before = *inner->db();

  // The same schema again: nothing changes, built indexes are kept.
  ASSERT_TRUE(apply_item(*inner, handshake_item(1)).has_value());
  EXPECT_TRUE(inner->db()->shares_caches_with(before));

  // This schema adds attribute 101, person/age. The state keeps a schema and idents beside those
  // in its database value, so a change has to reach both places.
  ASSERT_TRUE(apply_item(*inner, handshake_item(1, person_schema(/*with_age=*/true))).has_value());
  const PeerState state = state_of(*inner);
  EXPECT_TRUE(state.schema.get(101).has_value());
  EXPECT_TRUE(state.db.schema().get(101).has_value());
  EXPECT_EQ(state.db.idents().entid(core::Keyword::parse("person/age")), 101u);
  EXPECT_EQ(state.idents.entid(core::Keyword::parse("person/age")), 101u);
  EXPECT_EQ(state.db.basis_t(), 1u);
  // Still the 1 from the report: a new schema alone does not send the basis again.
  EXPECT_EQ(inner->basis.snapshot().version, 1u);
  EXPECT_FALSE(state.db.shares_caches_with(before)) << "coverage may have changed";
  EXPECT_EQ(state.db.values(1000, 100), std::vector<Value>{Value::of_str("ann")});

  // The second argument is the encoded schema, and this single byte does not decode as one.
  v1::SubscribeItem bad = handshake_item(1, "\xff");
  auto refused = apply_item(*inner, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PeerError::Kind::Codec);
  // Attribute 101 is still there, so the refused handshake left the installed schema alone.
  EXPECT_TRUE(state_of(*inner).db.schema().get(101).has_value());
}

TEST(CheckFirstMessage, RefusesAnythingButAUsableHandshake) {
  using Read = std::expected<std::optional<v1::SubscribeItem>, grpc::Status>;
  struct Case {
    const char* name;
    // The outer expected tells a broken stream from a readable one, and the inner optional is
    // empty when the stream ended normally.
    Read read;
    std::uint64_t local_basis;
    std::optional<PeerError::Kind> kind;  // none: accepted
    std::string text;
  };
  v1::SubscribeItem no_item;
  // A message with no item set is treated like the end of the stream. On the basis, the handshake
  // may be equal to or above the local one but not below it: with 100 local, 100 and 101 pass,
  // while 100 against a local 120 is refused.
  const std::vector<Case> cases = {
      {"read error", std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")), 0,
       PeerError::Kind::Status, ""},
      {"ended", Read(std::nullopt), 0, PeerError::Kind::Message,
       "subscription ended before handshake"},
      {"no item", Read(no_item), 0, PeerError::Kind::Message,
       "subscription ended before handshake"},
      {"report first", Read(name_report(1, 1, "x")), 0, PeerError::Kind::Message,
       "subscription must begin with a handshake"},
      {"heartbeat first", Read(test::heartbeat_item()), 0, PeerError::Kind::Message,
       "subscription must begin with a handshake"},
      {"index basis first", Read(test::index_basis_item(1)), 0, PeerError::Kind::Message,
       "subscription must begin with a handshake"},
      {"handshake below the local basis", Read(handshake_item(100)), 120,
       PeerError::Kind::Message, "published snapshot basis 120 is newer than transactor basis 100"},
      {"schema that does not decode", Read(handshake_item(0, "\x01")), 0, PeerError::Kind::Codec,
       ""},
      {"handshake at the local basis", Read(handshake_item(100)), 100, std::nullopt, ""},
      {"handshake above the local basis", Read(handshake_item(101)), 100, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_first_message(c.read, c.local_basis);
    if (!c.kind) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_TRUE(checked->schema.schema.get(100).has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), *c.kind);
    // Only Message errors have a text to compare, so the empty text in the Status and Codec rows
    // is not checked.
    if (*c.kind == PeerError::Kind::Message) {
      EXPECT_EQ(checked.error().as<PeerError::Message>().text, c.text);
    }
  }
}

TEST(InstallHandshake, KeepsASnapshotsValueAndKeywordsAndSetsTheInterval) {
  auto inner = make_inner(5);
  core::KeywordInterner interner;
  interner.intern(core::Keyword::parse("k/one"));
  const db::Db snapshot =
      db::Db::from_current_snapshot(5, core::Schema(), core::Idents(), interner,
                                    std::vector<core::Datom>());
  // Puts a state in place by hand, as if a snapshot at basis 5 had been loaded before the
  // handshake. It has one keyword and an empty schema, so what the handshake adds and what it
  // keeps can be told apart.
  inner->with_state([&](std::optional<PeerState>& s) {
    s.emplace(PeerState{snapshot, snapshot.schema(), snapshot.idents(), snapshot.interner()});
  });
  auto accepted = check_first_message(handshake_item(5, person_schema(), 250), 5);
  ASSERT_TRUE(accepted.has_value());
  install_handshake(*inner, accepted->handshake, std::move(accepted->schema));
  const PeerState state = state_of(*inner);
  EXPECT_EQ(inner->heartbeat_interval_ms.load(), 250u);
  EXPECT_EQ(state.db.basis_t(), 5u);
  // The one keyword from the snapshot is still there. Dropping it would leave keyword ids in the
  // snapshot's datoms without a meaning.
  EXPECT_EQ(state.interner.size(), 1u);
  EXPECT_TRUE(state.schema.get(100).has_value());
  EXPECT_TRUE(state.db.schema().get(100).has_value()) << "the value gets the schema too";
  EXPECT_EQ(state.db.idents().entid(core::Keyword::parse("person/name")), 100u);
  // The handshake's basis equals the current 5, so there is nothing new to send.
  EXPECT_EQ(inner->basis.snapshot().version, 0u);
}

TEST(InstallHandshake, WithoutAStateMakesAnEmptyValueOverTheSchema) {
  auto inner = make_inner();
  auto accepted = check_first_message(handshake_item(0), 0);
  ASSERT_TRUE(accepted.has_value());
  // No state was put in place first, so this call has to create one, with the handshake's schema
  // and no datoms.
  install_handshake(*inner, accepted->handshake, std::move(accepted->schema));
  const PeerState state = state_of(*inner);
  EXPECT_EQ(state.db.basis_t(), 0u);
  EXPECT_EQ(state.db.recorded().size(), 0u);
  EXPECT_TRUE(state.db.schema().get(100).has_value());
  EXPECT_TRUE(state.db.schema().get(50).has_value());
  EXPECT_EQ(state.db.idents().entid(core::Keyword::parse("db/txInstant")), 50u);
  // The names in the schema are found through idents and do not take up entries in the keyword
  // interner.
  EXPECT_EQ(state.interner.size(), 0u);
}

}  // namespace
}  // namespace velsar::peer
