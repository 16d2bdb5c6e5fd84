/*
 * Folds the errors of the client, peer, query, codec, transport and storage layers into FfiError.
 * A client error is unpacked by from_client, which hands a nested connection error to peer_error;
 * both end in the small conversions that choose a kind and keep the text. Only a gRPC status
 * leaves a status code on the result. The functions share nothing but two constant tables, each
 * indexed by position, so the order of their entries is part of their meaning.
 */
#include "ffi/ffi_error.hpp"

#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include "protocol/status_text.hpp"

namespace velsar::ffi {

namespace {

// Kinds of the status codes 3 (INVALID_ARGUMENT) to 16 (UNAUTHENTICATED).
constexpr std::array<FfiErrorKind, 14> kStatusKinds = {
    FfiErrorKind::Query,             // 3 INVALID_ARGUMENT
    FfiErrorKind::ConnectionFailed,  // 4 DEADLINE_EXCEEDED
    FfiErrorKind::Protocol,          // 5 NOT_FOUND
    FfiErrorKind::Protocol,          // 6 ALREADY_EXISTS
    FfiErrorKind::PermissionDenied,  // 7 PERMISSION_DENIED
    FfiErrorKind::FuelExhausted,     // 8 RESOURCE_EXHAUSTED
    FfiErrorKind::Transaction,       // 9 FAILED_PRECONDITION
    FfiErrorKind::Transaction,       // 10 ABORTED
    FfiErrorKind::Protocol,          // 11 OUT_OF_RANGE
    FfiErrorKind::Protocol,          // 12 UNIMPLEMENTED
    FfiErrorKind::Protocol,          // 13 INTERNAL
    FfiErrorKind::ConnectionFailed,  // 14 UNAVAILABLE
    FfiErrorKind::Protocol,          // 15 DATA_LOSS
    FfiErrorKind::Authentication,    // 16 UNAUTHENTICATED
};

// Indexed by the enumerator's value, so the order must follow FfiErrorKind: Query is 4 and finds
// the fifth name, "QueryError". A new kind needs its name at the matching place and a higher
// kFfiErrorKindCount.
constexpr std::array<std::string_view, kFfiErrorKindCount> kClassNames = {
    "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError", "ProtocolError",
    "QueryError",            "TransactionError",    "DecodeError",           "StorageError",
    "FuelExhaustedError",    "ClosedError",
};

}  // namespace

std::string_view exception_class_name(FfiErrorKind kind) {
  // The index is not checked; `kind` must be one of the declared enumerators.
  return kClassNames[static_cast<std::size_t>(kind)];
}

FfiErrorKind status_code_kind(int code) {
  // The table starts at code 3, so code 8 reads index 5, FuelExhausted, and code 16 reads the last
  // index, 13. Codes 0, 1 and 2 and numbers beyond 16 never reach the table.
  if (code < 3 || code > 16) return FfiErrorKind::Protocol;
  return kStatusKinds[static_cast<std::size_t>(code - 3)];
}

FfiError FfiError::from_status(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  return FfiError(status_code_kind(code), protocol::status_text(status), code);
}

FfiError FfiError::from_transport(const protocol::TransportError& error) {
  return FfiError(FfiErrorKind::ConnectionFailed, error.message());
}

FfiError FfiError::from_codec(const protocol::CodecError& error) {
  return FfiError(FfiErrorKind::Decode, error.message());
}

FfiError FfiError::from_snapshot(const peer::SnapshotError& error) {
  return FfiError(FfiErrorKind::Storage, error.message());
}

FfiError FfiError::from_query(const query::QueryError& error) {
  // Running out of fuel gets its own kind, the same one that a RESOURCE_EXHAUSTED status maps to,
  // so a caller can handle both in one way.
  if (error.kind() == query::QueryErrorKind::FuelExhausted) {
    return FfiError(FfiErrorKind::FuelExhausted, error.message());
  }
  return FfiError(FfiErrorKind::Query, error.message());
}

FfiError peer_error(const peer::PeerError& error) {
  using P = peer::PeerError;
  // The lambda is instantiated once for each alternative, and std::visit needs one return type
  // from all of them, hence the explicit FfiError.
  return std::visit(
      [](const auto& c) -> FfiError {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, P::Transport>) {
          return FfiError::from_transport(c.error);
        } else if constexpr (std::is_same_v<C, P::Status>) {
          return FfiError::from_status(c.status);
        } else if constexpr (std::is_same_v<C, P::Codec>) {
          return FfiError::from_codec(c.error);
        } else if constexpr (std::is_same_v<C, P::Snapshot>) {
          return FfiError::from_snapshot(c.error);
        } else if constexpr (std::is_same_v<C, P::Message>) {
          return FfiError(FfiErrorKind::Protocol, c.text);
        } else {
          // This branch tests no type: an alternative added to PeerError would be reported as a
          // closed connection until it gets a branch of its own.
          return FfiError(FfiErrorKind::Closed, std::string(peer::kClosedMessage));
        }
      },
      error.value());
}

FfiError FfiError::from_client(const client::ClientError& error) {
  using E = client::ClientError;
  return std::visit(
      [](const auto& c) -> FfiError {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, E::Peer>) {
          // A connection error is itself a variant, so it is unpacked a second time; a status
          // inside it still keeps its gRPC code.
          return peer_error(c.error);
        } else if constexpr (std::is_same_v<C, E::Query>) {
          return from_query(c.error);
        } else if constexpr (std::is_same_v<C, E::Status>) {
          return from_status(c.status);
        } else if constexpr (std::is_same_v<C, E::Transport>) {
          return from_transport(c.error);
        } else if constexpr (std::is_same_v<C, E::Codec>) {
          return from_codec(c.error);
        } else if constexpr (std::is_same_v<C, E::Decode>) {
          return FfiError(FfiErrorKind::Decode, c.text);
        } else {
          // Takes whatever is not named above. It reads `c.text`, so a new alternative without
          // that member does not compile, while one that has it would become Protocol.
          return FfiError(FfiErrorKind::Protocol, c.text);
        }
      },
      error.value());
}

FfiError storage_error(const store::StoreError& error) {
  return FfiError(FfiErrorKind::Storage, error.message());
}

FfiError storage_error(const store::IoError& error) {
  // Only an operating-system error has a number worth showing: description "D" with code 2 reads
  // "D (os error 2)".
  if (!error.is_os()) return FfiError(FfiErrorKind::Storage, error.message());
  return FfiError(FfiErrorKind::Storage,
                  error.message() + " (os error " + std::to_string(error.os_code()) + ")");
}

FfiError storage_error(const std::error_code& error) {
  // The values of these two categories are operating-system error numbers, so they go through the
  // IoError overload and read the same as an I/O error. In another category the number means
  // something else, so only its message is used.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return storage_error(store::IoError::os(error.value()));
  }
  return FfiError(FfiErrorKind::Storage, error.message());
}

FfiError storage_error(const crypt::CryptError& error) {
  return FfiError(FfiErrorKind::Storage, error.message());
}

FfiError storage_error(const crypt::KeyError& error) {
  return FfiError(FfiErrorKind::Storage, error.message());
}

}  // namespace velsar::ffi
