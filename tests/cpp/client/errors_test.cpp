// The pure parts of the client's error handling: which failed attempts are repeated, the
// decoding of the tempids payload, and the texts of ClientError.
#include <gtest/gtest.h>

#include "client/client_error.hpp"
#include "peer/transact.hpp"
#include "protocol/codec.hpp"
#include "protocol/status_text.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::client {
namespace {

using core::Edn;
using peer::PeerError;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::vec;

// Keeps the rows below down to a code and a message, the two things the retry decision is tested
// on.
PeerError status(grpc::StatusCode code, std::string message) {
  return PeerError::status(grpc::Status(code, std::move(message)));
}

// Code and text have to fit together for a retry: "standby" is retried under FAILED_PRECONDITION,
// but not under UNAVAILABLE or OK, nor as a plain message without a status.
TEST(RetryIsSafe, ByCaseCodeAndMessage) {
  using C = grpc::StatusCode;
  struct Case {
    PeerError error;
    // Among the errors that carry no gRPC status, only Transport expects true; Codec, Message and
    // Closed expect false.
    bool retried;
  };
  // The texts are matched as case-sensitive fragments. "reconnecting" contains "connect" and is
  // retried, while "Connection refused" has a capital C and is not; likewise "deposed" counts in
  // the middle of a sentence, but "Deposed" does not.
  const std::vector<Case> cases = {
      {PeerError(PeerError::Transport{protocol::TransportError{}}), true},
      {status(C::FAILED_PRECONDITION, "standby"), true},
      {status(C::FAILED_PRECONDITION, "transactor deposed by a newer one"), true},
      {status(C::FAILED_PRECONDITION, "Standby"), false},
      {status(C::FAILED_PRECONDITION, "Deposed"), false},
      {status(C::FAILED_PRECONDITION, "connect"), false},
      {status(C::UNAVAILABLE, "failed to connect to all addresses"), true},
      {status(C::UNAVAILABLE, "reconnecting"), true},
      {status(C::UNAVAILABLE, "Connection refused"), false},
      {status(C::UNAVAILABLE, "Socket closed"), false},
      {status(C::UNAVAILABLE, "standby"), false},
      {status(C::UNAVAILABLE, ""), false},
      {status(C::UNKNOWN, "Service was not ready: transport error"), false},
      {status(C::INTERNAL, "Missing response message."), false},
      {status(C::DEADLINE_EXCEEDED, "connect"), false},
      {status(C::OK, "standby"), false},
      {PeerError(PeerError::Codec{protocol::CodecError::truncated()}), false},
      {PeerError::message("standby"), false},
      {PeerError(PeerError::Closed{}), false},
  };
  for (const Case& c : cases) {
    // The kind is tested first because only a Status error holds a status to print; the other rows
    // are labelled with the number of their kind.
    SCOPED_TRACE(c.error.kind() == PeerError::Kind::Status
                     ? protocol::status_text(c.error.as<PeerError::Status>().status)
                     : "kind " + std::to_string(static_cast<int>(c.error.kind())));
    EXPECT_EQ(peer::retry_is_safe(c.error), c.retried);
  }
}

// Every payload in this table is well-formed encoded EDN, so a refusal here concerns the shape or
// the values of the decoded form and arrives as a Message error.
TEST(DecodeTempids, MapsAndRefusals) {
  struct Case {
    const char* name;
    std::string payload;
    peer::TempidMap expected;
    // Also selects the branch in the loop: when a text is given, `expected` is not looked at,
    // which is why the refusal rows leave it as {}.
    std::string error;  // the Message text; empty when it decodes
  };
  // Byte order puts "A" (0x41) before "a" (0x61) and "b" (0x62), whatever the order of the input.
  // In the last row both pairs are bad for different reasons; expecting "bad entity id" shows that
  // the pairs are checked in order and that the first failure ends the decoding.
  const std::vector<Case> cases = {
      {"empty map", protocol::encode_edn(edn_map({})), {}, ""},
      {"two entries, ordered by bytes",
       protocol::encode_edn(edn_map({{str("b"), lng(2)}, {str("A"), lng(1)}, {str("a"), lng(0)}})),
       {{"A", 1}, {"a", 0}, {"b", 2}},
       ""},
      {"the later of two equal keys wins",
       protocol::encode_edn(edn_map({{str("x"), lng(1)}, {str("x"), lng(7)}})), {{"x", 7}}, ""},
      {"not a map", protocol::encode_edn(vec({str("a"), lng(1)})), {}, "tempids must be a map"},
      {"keyword key", protocol::encode_edn(edn_map({{kw("a"), lng(1)}})), {}, "bad tempid entry"},
      {"string value", protocol::encode_edn(edn_map({{str("a"), str("1")}})), {}, "bad tempid entry"},
      {"negative id", protocol::encode_edn(edn_map({{str("a"), lng(-1)}})), {}, "bad entity id"},
      {"the first bad pair decides",
       protocol::encode_edn(edn_map({{str("a"), lng(-1)}, {kw("b"), lng(1)}})), {}, "bad entity id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = peer::decode_tempids(c.payload);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so `*r` is not dereferenced without a value; the rows
      // after a failing one are then not run.
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      // The kind has to be settled before as<PeerError::Message>() is used, since the text belongs
      // to that kind alone.
      ASSERT_EQ(r.error().kind(), PeerError::Kind::Message);
      EXPECT_EQ(r.error().as<PeerError::Message>().text, c.error);
    }
  }
}

// Bytes that are not EDN at all give Kind::Codec, which separates them from a payload that decodes
// but is not a usable tempid map.
TEST(DecodeTempids, AnUndecodablePayloadIsACodecError) {
  auto r = peer::decode_tempids(std::string("\xff", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PeerError::Kind::Codec);
  EXPECT_FALSE(peer::decode_tempids("").has_value());
}

TEST(ClientError, TextsAreThoseOfWhatItHolds) {
  // Shared by two rows, once wrapped in a PeerError and once held directly as a Status. Both give
  // the same text, so only kind() tells them apart.
  const grpc::Status refused(grpc::StatusCode::UNAVAILABLE, "down");
  struct Case {
    ClientError error;
    ClientError::Kind kind;
    std::string text;
  };
  // Where ClientError passes on the text of what it holds, the expected value comes from the same
  // source, such as status_text or CodecError::message(), so rewording there does not break these
  // rows. The literals do pin exact wording, including the "arity error: " prefix put before the
  // given message.
  const std::vector<Case> cases = {
      {ClientError::peer(PeerError::status(refused)), ClientError::Kind::Peer,
       protocol::status_text(refused)},
      {ClientError::peer(PeerError::message("tempids must be a map")), ClientError::Kind::Peer,
       "tempids must be a map"},
      {ClientError::peer(PeerError(PeerError::Closed{})), ClientError::Kind::Peer,
       std::string(peer::kClosedMessage)},
      {ClientError::peer(PeerError(PeerError::Codec{protocol::CodecError::truncated()})),
       ClientError::Kind::Peer, protocol::CodecError::truncated().message()},
      {ClientError::query(query::QueryError::fuel_exhausted()), ClientError::Kind::Query,
       "query fuel exhausted"},
      {ClientError::query(query::QueryError::arity("query needs more arguments")),
       ClientError::Kind::Query, "arity error: query needs more arguments"},
      {ClientError(ClientError::Status{refused}), ClientError::Kind::Status,
       protocol::status_text(refused)},
      {ClientError(ClientError::Transport{protocol::TransportError{}}), ClientError::Kind::Transport,
       "transport error"},
      {ClientError(ClientError::Codec{protocol::CodecError::trailing_bytes()}),
       ClientError::Kind::Codec, protocol::CodecError::trailing_bytes().message()},
      {ClientError::decode("negative entity id"), ClientError::Kind::Decode, "negative entity id"},
      {ClientError(ClientError::Protocol{"bad reply"}), ClientError::Kind::Protocol, "bad reply"},
  };
  // EXPECT lets the remaining rows run after a mismatch. No row label is set, so a failing row is
  // recognised by the values printed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace velsar::client
