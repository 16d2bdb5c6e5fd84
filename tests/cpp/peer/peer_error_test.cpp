/*
 * Pins down the cases of PeerError: the kind each one reports, its position in the underlying
 * variant and the text shown for it. A helper picks the payload that goes with the kind and forms
 * the text, and the table test compares all three for one error of each case. The last test checks
 * that a gRPC status is stored with its code, message and details intact.
 */
#include "peer/peer_error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/status_text.hpp"

namespace velsar::peer {
namespace {

// The text each case shows, formed from its payload.
std::string shown_text(const PeerError& e) {
  // There is no default branch, so compilers that check enum switches can point here when a kind
  // is added. Each branch must ask `as` for the payload matching its kind.
  switch (e.kind()) {
    case PeerError::Kind::Transport:
      // The payload's own detail is not shown: the table builds this case with "refused" and
      // expects only "transport error".
      return e.as<PeerError::Transport>().error.message();
    case PeerError::Kind::Status:
      return protocol::status_text(e.as<PeerError::Status>().status);
    case PeerError::Kind::Codec:
      return e.as<PeerError::Codec>().error.message();
    case PeerError::Kind::Snapshot:
      return e.as<PeerError::Snapshot>().error.message();
    case PeerError::Kind::Message:
      return e.as<PeerError::Message>().text;
    case PeerError::Kind::Closed:
      return std::string(kClosedMessage);
  }
  return "";
}

TEST(PeerError, CasesInOrderWithTheirTexts) {
  struct Case {
    PeerError error;
    PeerError::Kind kind;
    // The position in the variant, checked next to the kind: reordering the alternatives without
    // the enumerators, or the other way round, fails here.
    std::size_t index;
    const char* text;
  };
  const std::vector<Case> cases = {
      {PeerError(PeerError::Transport{{protocol::TransportErrorKind::Transport, "refused"}}),
       PeerError::Kind::Transport, 0, "transport error"},
      {PeerError::status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
       PeerError::Kind::Status, 1,
       "code: 'The service is currently unavailable', message: \"down\""},
      {PeerError(PeerError::Codec{protocol::CodecError::unknown_tag(0x7f)}),
       PeerError::Kind::Codec, 2, "unknown wire tag 0x7f"},
      {PeerError(PeerError::Snapshot{SnapshotError::missing_metadata_root("shop")}),
       PeerError::Kind::Snapshot, 3, "published snapshot for database \"shop\" has no metadata root"},
      {PeerError::message("no endpoints configured"), PeerError::Kind::Message, 4,
       "no endpoints configured"},
      {PeerError(PeerError::Closed{}), PeerError::Kind::Closed, 5, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.value().index(), c.index);
    EXPECT_EQ(shown_text(c.error), c.text);
  }
}

TEST(PeerError, StatusIsKeptWhole) {
  const PeerError e = PeerError::status(
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "standby", "details"));
  const grpc::Status& s = e.as<PeerError::Status>().status;
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "standby");
  EXPECT_EQ(s.error_details(), "details");
}

}  // namespace
}  // namespace velsar::peer
