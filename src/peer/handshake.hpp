// The subscription handshake: the checks every new Subscribe stream's first message must pass,
// and the installation of an accepted handshake's schema and idents into a connection's state.
// Connect and the subscription loop's reconnects share both, so their texts are the same.
//
// Thread safety: check_first_message is a plain function; install_handshake follows Inner's lock
// rules (the state lock only for the in-memory update, never the client lock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "peer/inner.hpp"
#include "peer/peer_error.hpp"
#include "protocol/codec.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::peer {

inline constexpr std::string_view kEndedBeforeHandshake = "subscription ended before handshake";
inline constexpr std::string_view kMustBeginWithHandshake =
    "subscription must begin with a handshake";

// "published snapshot basis {local} is newer than transactor basis {transactor}".
std::string snapshot_newer_message(std::uint64_t local_basis, std::uint64_t transactor_basis);

// A handshake that passed the checks, with its schema payload decoded.
struct AcceptedHandshake {
  v1::Handshake handshake;
  protocol::DecodedSchema schema;
};

// Checks the result of reading a new stream's first message, in this order: a read error is
// PeerError::Status; the end of the stream or a message without an item is "subscription ended
// before handshake"; any other item is "subscription must begin with a handshake"; a handshake
// whose basis_t is below `local_basis` is the snapshot-newer message (equal is accepted); a schema
// payload that does not decode is PeerError::Codec.
std::expected<AcceptedHandshake, PeerError> check_first_message(
    std::expected<std::optional<v1::SubscribeItem>, grpc::Status> first,
    std::uint64_t local_basis);

// Installs an accepted handshake: heartbeat_interval_ms takes the handshake's interval; then,
// under the state lock, an existing PeerState gets the decoded schema and idents, and its
// database value gets them too (its carried index caches dropped when the schema changed), its
// basis and keywords unchanged; without a PeerState a new one is made over an empty database
// with that schema and idents and an empty keyword interner. The basis watch is not touched.
void install_handshake(Inner& inner, const v1::Handshake& handshake,
                       protocol::DecodedSchema schema);

// Installs `schema` into an existing PeerState as install_handshake does, but only when it
// differs from the schema and idents installed (an identical one keeps the value and its built
// indexes). Returns whether anything changed. Does nothing without a PeerState.
// REQUIRES: the caller holds the state lock (call it inside Inner::with_state).
bool install_schema_if_changed(std::optional<PeerState>& state, protocol::DecodedSchema schema);

}  // namespace velsar::peer
