/*
 * Builds an error's display text by switching on its kind and reading that case's payload, with a
 * second switch for the connection error nested in the Peer case.
 */
#include "client/client_error.hpp"

#include "protocol/status_text.hpp"

namespace velsar::client {
namespace {

std::string peer_text(const peer::PeerError& e) {
  using P = peer::PeerError;
  switch (e.kind()) {
    case P::Kind::Transport:
      return e.as<P::Transport>().error.message();
    case P::Kind::Status:
      return protocol::status_text(e.as<P::Status>().status);
    case P::Kind::Codec:
      return e.as<P::Codec>().error.message();
    case P::Kind::Snapshot:
      return e.as<P::Snapshot>().error.message();
    case P::Kind::Message:
      return e.as<P::Message>().text;
    case P::Kind::Closed:
      // Closed is the one case whose text is a constant, not read from the error.
      return std::string(peer::kClosedMessage);
  }
  return {};
}

}  // namespace

std::string ClientError::message() const {
  switch (kind()) {
    // Each as<C>() must name its own label's case: std::get throws std::bad_variant_access
    // otherwise.
    case Kind::Peer:
      return peer_text(as<Peer>().error);
    case Kind::Query:
      return as<Query>().error.message();
    case Kind::Status:
      return protocol::status_text(as<Status>().status);
    case Kind::Transport:
      return as<Transport>().error.message();
    case Kind::Codec:
      return as<Codec>().error.message();
    case Kind::Decode:
      return as<Decode>().text;
    case Kind::Protocol:
      return as<Protocol>().text;
  }
  // Reached if a throwing assignment left the variant valueless: kind() narrows index npos to 255,
  // which matches no case.
  return {};
}

}  // namespace velsar::client
