/*
 * Checks how errors from gRPC, the peer, the query engine, the client and storage become one
 * FfiError with a kind, a message and an optional gRPC code. The tables pair each source error
 * with the whole error expected, so a change in any of the three parts shows. The code is present
 * just where the source was a gRPC status, even if that status came wrapped in a peer or client
 * error. The kind in turn decides the name of the exception class.
 */
#include "ffi/ffi_error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace velsar::ffi {
namespace {

using K = FfiErrorKind;

TEST(FfiErrorTest, StatusCodesMapToTheirKindsAndKeepTheirCode) {
  // The table runs through the gRPC codes 0 to 16 and adds -1, 17 and 1000, which lie outside them
  // and fall back to Protocol. Code 0 is also Protocol, as an OK status has no error kind of its
  // own.
  const struct {
    int code;
    FfiErrorKind kind;
  } cases[] = {
      {0, K::Protocol},          {1, K::Protocol},         {2, K::Protocol},
      {3, K::Query},             {4, K::ConnectionFailed}, {5, K::Protocol},
      {6, K::Protocol},          {7, K::PermissionDenied}, {8, K::FuelExhausted},
      {9, K::Transaction},       {10, K::Transaction},     {11, K::Protocol},
      {12, K::Protocol},         {13, K::Protocol},        {14, K::ConnectionFailed},
      {15, K::Protocol},         {16, K::Authentication},  {17, K::Protocol},
      {-1, K::Protocol},         {1000, K::Protocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_code_kind(c.code), c.kind) << c.code;
    // Numbers outside 0 to 16 name no gRPC status, so they are tried as plain integers and never
    // cast to the enum.
    if (c.code < 0 || c.code > 16) continue;
    const FfiError e = FfiError::from_status(grpc::Status(static_cast<grpc::StatusCode>(c.code), ""));
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.grpc_code(), c.code);
  }
}

TEST(FfiErrorTest, StatusMessageIsTheStatusText) {
  // The code appears as a descriptive sentence, not as its name or number. Quotes inside the
  // status message are escaped, and an empty message drops the whole message part, as the next
  // check shows.
  EXPECT_EQ(FfiError::from_status(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad \"q\""))
                .message(),
            "code: 'Client specified an invalid argument', message: \"bad \\\"q\\\"\"");
  EXPECT_EQ(FfiError::from_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")).message(),
            "code: 'The service is currently unavailable'");
}

TEST(FfiErrorTest, ClassNamesFollowTheKinds) {
  // The names stand in the numeric order of FfiErrorKind, because the loop casts its index to the
  // kind. A new or moved kind needs its name at the same position here.
  const char* names[] = {"ConnectionFailedError", "AuthenticationError", "PermissionDeniedError",
                         "ProtocolError",         "QueryError",          "TransactionError",
                         "DecodeError",           "StorageError",        "FuelExhaustedError",
                         "ClosedError"};
  for (int k = 0; k < kFfiErrorKindCount; ++k) {
    EXPECT_EQ(exception_class_name(static_cast<FfiErrorKind>(k)), names[k]);
  }
}

TEST(FfiErrorTest, PeerErrorsConvertCaseByCase) {
  // Made ahead of the table so that the expected text is taken from the error itself and follows
  // any change in its wording.
  const auto snapshot = peer::SnapshotError::malformed_root("db");
  // A transport error gives a fixed text for its kind, so the detail "refused: secret" must not
  // reach the message. The status case is the one row that expects a code, 8 for
  // RESOURCE_EXHAUSTED; codec, snapshot and handshake errors keep their own text.
  const struct {
    peer::PeerError error;
    FfiError expected;
  } cases[] = {
      {peer::PeerError::Transport{{protocol::TransportErrorKind::Transport, "refused: secret"}},
       FfiError(K::ConnectionFailed, "transport error")},
      {peer::PeerError::Transport{{protocol::TransportErrorKind::InvalidUri, "x"}},
       FfiError(K::ConnectionFailed, "invalid URI")},
      {peer::PeerError::status(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "")),
       FfiError(K::FuelExhausted, "code: 'Some resource has been exhausted'", 8)},
      {peer::PeerError::Codec{protocol::CodecError::truncated()},
       FfiError(K::Decode, protocol::CodecError::truncated().message())},
      {peer::PeerError::Snapshot{snapshot}, FfiError(K::Storage, snapshot.message())},
      {peer::PeerError::message("handshake refused"), FfiError(K::Protocol, "handshake refused")},
      {peer::PeerError::Closed{}, FfiError(K::Closed, "connection closed")},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_error(c.error), c.expected) << c.expected.message();
}

TEST(FfiErrorTest, QueryErrorsSeparateFuelFromTheRest) {
  // Running out of fuel gets a kind of its own, so callers can tell it from a faulty query. Raised
  // by the query engine it has no code, while the same kind made from a gRPC status carries 8.
  EXPECT_EQ(FfiError::from_query(query::QueryError::fuel_exhausted()),
            FfiError(K::FuelExhausted, "query fuel exhausted"));
  const auto parse = query::QueryError::parse("bad clause");
  EXPECT_EQ(FfiError::from_query(parse), FfiError(K::Query, parse.message()));
}

TEST(FfiErrorTest, ClientErrorsConvertCaseByCase) {
  using client::ClientError;
  const auto parse = query::QueryError::parse("bad clause");
  // Errors wrapped by the client must come out as their inner error would: a closed peer gives
  // Closed, and an UNAUTHENTICATED status keeps code 16 through both layers. NOT_FOUND has no kind
  // of its own and becomes Protocol, but its code 5 still tells it apart.
  const struct {
    ClientError error;
    FfiError expected;
  } cases[] = {
      {ClientError::peer(peer::PeerError::Closed{}), FfiError(K::Closed, "connection closed")},
      {ClientError::peer(peer::PeerError::status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no"))),
       FfiError(K::Authentication,
                "code: 'The request does not have valid authentication credentials', message: \"no\"",
                16)},
      {ClientError::query(query::QueryError::fuel_exhausted()),
       FfiError(K::FuelExhausted, "query fuel exhausted")},
      {ClientError::query(parse), FfiError(K::Query, parse.message())},
      {ClientError::Status{grpc::Status(grpc::StatusCode::NOT_FOUND, "")},
       FfiError(K::Protocol, "code: 'Some requested entity was not found'", 5)},
      {ClientError::Transport{{protocol::TransportErrorKind::Transport, "refused: secret"}},
       FfiError(K::ConnectionFailed, "transport error")},
      {ClientError::Codec{protocol::CodecError::truncated()},
       FfiError(K::Decode, protocol::CodecError::truncated().message())},
      {ClientError::decode("lookup ref must be a vector"),
       FfiError(K::Decode, "lookup ref must be a vector")},
      {ClientError::Protocol{"malformed transact reply"},
       FfiError(K::Protocol, "malformed transact reply")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FfiError::from_client(c.error), c.expected) << c.expected.message();
  }
}

TEST(FfiErrorTest, StorageErrorsCarryTheirDisplayTextWithoutCode) {
  // The text is the system's message followed by the error number, here 2 for ENOENT. That number
  // goes in the message alone; the gRPC code stays empty.
  const auto enoent = storage_error(store::IoError::os(ENOENT));
  EXPECT_EQ(enoent.kind(), K::Storage);
  EXPECT_EQ(enoent.message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(enoent.grpc_code());
  // A standard error code takes the same form as an errno value: permission_denied is EACCES, 13
  // on Linux.
  EXPECT_EQ(storage_error(std::make_error_code(std::errc::permission_denied)).message(),
            "Permission denied (os error 13)");
  // An error made from a text has no system number, so the text passes through unchanged.
  EXPECT_EQ(storage_error(store::IoError::other("cache full")).message(), "cache full");
  // A store error that wraps an I/O error keeps the message of the outer error.
  const auto store = store::StoreError::io(store::IoError::os(EIO));
  EXPECT_EQ(storage_error(store), FfiError(K::Storage, store.message()));
}

}  // namespace
}  // namespace velsar::ffi
