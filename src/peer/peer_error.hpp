// PeerError: the error of every connection operation.
//
// One of six cases, in this order: Transport (a channel could not be opened), Status (a gRPC
// status, kept whole), Codec (a payload did not decode), Snapshot (the published snapshot could
// not be loaded), Message (a fixed message of the connection), Closed (the connection is gone).
// It has no text of its own: callers above form a message per case from the payload's text
// (TransportError::message, protocol::status_text, CodecError::message, SnapshotError::message,
// the message itself, kClosedMessage). Copyable; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <grpcpp/support/status.h>

#include "peer/snapshot_error.hpp"
#include "protocol/codec_error.hpp"
#include "protocol/transport_error.hpp"

namespace velsar::peer {

// The text callers show for PeerError::Closed.
inline constexpr std::string_view kClosedMessage = "connection closed";

class PeerError {
 public:
  struct Transport {
    protocol::TransportError error;
  };
  struct Status {
    grpc::Status status;
  };
  struct Codec {
    protocol::CodecError error;
  };
  struct Snapshot {
    SnapshotError error;
  };
  struct Message {
    std::string text;
  };
  struct Closed {};

  // The case index follows the declaration order above.
  enum class Kind : std::uint8_t { Transport, Status, Codec, Snapshot, Message, Closed };
  using Case = std::variant<Transport, Status, Codec, Snapshot, Message, Closed>;

  PeerError(Transport c) : case_(std::move(c)) {}
  PeerError(Status c) : case_(std::move(c)) {}
  PeerError(Codec c) : case_(std::move(c)) {}
  PeerError(Snapshot c) : case_(std::move(c)) {}
  PeerError(Message c) : case_(std::move(c)) {}
  PeerError(Closed c) : case_(c) {}

  static PeerError message(std::string text) { return PeerError(Message{std::move(text)}); }
  static PeerError status(grpc::Status s) { return PeerError(Status{std::move(s)}); }

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& value() const { return case_; }
  // The payload of case C. REQUIRES: the error holds case C.
  template <class C>
  const C& as() const {
    return std::get<C>(case_);
  }

 private:
  Case case_;
};

}  // namespace velsar::peer
