// FfiError: the one error of the binding-neutral layer, and its conversions from the errors of the
// layers below.
//
// A plain value (message, optional gRPC status code, one of ten kinds) that crosses threads
// freely; the conversions need no interpreter and cannot fail. Turning an FfiError into a Python
// exception is the binding's business (src/python/raise_ffi_error.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <grpcpp/support/status.h>

#include "client/client_error.hpp"
#include "crypt/crypt_error.hpp"
#include "crypt/key_error.hpp"
#include "peer/peer_error.hpp"
#include "peer/snapshot_error.hpp"
#include "protocol/codec_error.hpp"
#include "protocol/transport_error.hpp"
#include "query/query_error.hpp"
#include "store/store_error.hpp"

namespace velsar::ffi {

// The kinds in order; each is named after its exception class in velsar.errors.
enum class FfiErrorKind : std::uint8_t {
  ConnectionFailed = 0,
  Authentication = 1,
  PermissionDenied = 2,
  Protocol = 3,
  Query = 4,
  Transaction = 5,
  Decode = 6,
  Storage = 7,
  FuelExhausted = 8,
  Closed = 9,
};
inline constexpr int kFfiErrorKindCount = 10;

// The exception class name of `kind` in velsar.errors, e.g. "ConnectionFailedError".
std::string_view exception_class_name(FfiErrorKind kind);

// The kind of a gRPC status code: the fixed table for codes 3 to 16, Protocol for every other code.
FfiErrorKind status_code_kind(int code);

class FfiError {
 public:
  FfiError(FfiErrorKind kind, std::string message, std::optional<std::int32_t> grpc_code = {})
      : kind_(kind), message_(std::move(message)), grpc_code_(grpc_code) {}

  // A gRPC status: kind by the status code table, message the status text, grpc_code the code
  // (kept whatever kind the table gives).
  static FfiError from_status(const grpc::Status& status);
  // ConnectionFailed with the transport error's text; never its cause.
  static FfiError from_transport(const protocol::TransportError& error);
  // Decode with the codec error's text.
  static FfiError from_codec(const protocol::CodecError& error);
  // Storage with the snapshot error's text.
  static FfiError from_snapshot(const peer::SnapshotError& error);
  // FuelExhausted "query fuel exhausted" for the fuel error, Query with the display text otherwise.
  static FfiError from_query(const query::QueryError& error);
  // A client error, case by case: a connection error as peer_error gives it, a query error as
  // from_query, a status as from_status, a transport error as from_transport, a codec error as
  // from_codec, a Decode text as Decode and a Protocol text as Protocol, each message unchanged.
  static FfiError from_client(const client::ClientError& error);

  FfiErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<std::int32_t> grpc_code() const { return grpc_code_; }

  friend bool operator==(const FfiError&, const FfiError&) = default;

 private:
  FfiErrorKind kind_;
  std::string message_;
  std::optional<std::int32_t> grpc_code_;
};

// A connection error, case by case: snapshot -> Storage, transport -> ConnectionFailed, status ->
// from_status, codec -> Decode, message -> Protocol with the message, closed -> Closed
// "connection closed".
FfiError peer_error(const peer::PeerError& error);

// Storage errors: kind Storage, the error's display text, no gRPC code. An operating-system I/O
// error reads "<description> (os error <n>)"; any other I/O error its own message.
FfiError storage_error(const store::StoreError& error);
FfiError storage_error(const store::IoError& error);
FfiError storage_error(const std::error_code& error);
FfiError storage_error(const crypt::CryptError& error);
FfiError storage_error(const crypt::KeyError& error);

}  // namespace velsar::ffi
