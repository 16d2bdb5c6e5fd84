// ClientError: the one error of every Peer and DbBackend operation.
//
// One of seven cases, in this order: Peer (a connection's PeerError, unchanged), Query (a
// QueryError of the local query engine), Status (a gRPC status of a remote call), Transport (a
// channel of a remote peer that could not be opened), Codec (a peer-server reply that did not
// decode), Decode (an argument the local backend cannot use, or a remote result that cannot be
// assembled), Protocol (a malformed remote reply or an unusable peer-server endpoint). It has no
// text of its own: message() is the text of what it holds. Copyable; safe to share between
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "peer/peer_error.hpp"
#include "protocol/codec_error.hpp"
#include "protocol/transport_error.hpp"
#include "query/query_error.hpp"

namespace velsar::client {

class ClientError {
 public:
  struct Peer {
    peer::PeerError error;
  };
  struct Query {
    query::QueryError error;
  };
  struct Status {
    grpc::Status status;
  };
  struct Transport {
    protocol::TransportError error;
  };
  struct Codec {
    protocol::CodecError error;
  };
  struct Decode {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };

  // The case index follows the declaration order above.
  enum class Kind : std::uint8_t { Peer, Query, Status, Transport, Codec, Decode, Protocol };
  using Case = std::variant<Peer, Query, Status, Transport, Codec, Decode, Protocol>;

  ClientError(Peer c) : case_(std::move(c)) {}
  ClientError(Query c) : case_(std::move(c)) {}
  ClientError(Status c) : case_(std::move(c)) {}
  ClientError(Transport c) : case_(std::move(c)) {}
  ClientError(Codec c) : case_(std::move(c)) {}
  ClientError(Decode c) : case_(std::move(c)) {}
  ClientError(Protocol c) : case_(std::move(c)) {}

  static ClientError peer(peer::PeerError e) { return ClientError(Peer{std::move(e)}); }
  static ClientError query(query::QueryError e) { return ClientError(Query{std::move(e)}); }
  static ClientError decode(std::string text) { return ClientError(Decode{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& value() const { return case_; }
  // The payload of case C. REQUIRES: the error holds case C.
  template <class C>
  const C& as() const {
    return std::get<C>(case_);
  }

  // The display text of what the error holds: a PeerError's payload text (the transport
  // error's, the gRPC status text, the codec or snapshot error's, the message, or "connection
  // closed"), the QueryError's display text, the gRPC status text, the transport or codec
  // error's text, or the message.
  std::string message() const;

 private:
  Case case_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// A pending client operation: lazy (nothing runs until it is awaited), owning copies of its
// arguments and its own reference to the object it works on. Dropping it unawaited, or
// abandoning it at a wait, leaves the peer or backend as it was.
template <class T>
using Pending = asio::awaitable<ClientResult<T>>;

}  // namespace velsar::client
