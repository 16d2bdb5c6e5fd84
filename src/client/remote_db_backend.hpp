// RemoteDbBackend: the DbBackend over a peer server's velsar.v1.PeerServer service. Each query,
// pull, datoms and stats is exactly one call, whose request names the database and the view to
// read; the backend keeps no database state of its own.
//
// Query results arrive as a stream of chunks, kept until the stream ends and then joined by
// peer::server::assemble_query_result; a datom scan arrives as a stream of datom chunks, turned
// into rows as they come and returned at the end. Nothing is checked before a request is sent
// and nothing is retried; a call has no deadline. A failed call, a status anywhere in a stream or
// a reply that does not decode ends the operation with nothing partial returned.
//
// Made only by RemotePeer::connect; shared by the peer and by every Db made from it. The channel
// closes when the last reference to the backend goes.
//
// Thread safety: immutable; any number of calls may run at once, each on its own copy of the
// client over the one shared channel. A scan's keyword interner belongs to that scan alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/db_backend.hpp"
#include "core/value.hpp"
#include "protocol/service_clients.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::client {

// The DbViewSpec of a read of `view` on `database`: no view field for Current, history = true
// for History, and the selector's value copied unchanged into as_of, since, as_of_instant or
// since_instant. A field is set even when its value is 0.
v1::DbViewSpec view_spec(ViewSelector view, std::string_view database);

// The shape code of a query whose first chunk carries wire shape `wire_shape` (the code plus
// one, 0 meaning not set): 1..4 give Relation..Scalar; 0 and anything else give Relation.
ShapeCode shape_of_wire(int wire_shape);

class RemoteDbBackend final : public DbBackend {
 public:
  // Use make().
  RemoteDbBackend(protocol::PeerServerClient client, std::string database)
      : client_(std::move(client)), database_(std::move(database)) {}
  static std::shared_ptr<const RemoteDbBackend> make(protocol::PeerServerClient client,
                                                     std::string database) {
    return std::make_shared<const RemoteDbBackend>(std::move(client), std::move(database));
  }

  std::string_view db_name() const override { return database_; }

  // One Query call: the query and then one Vector of the inputs encoded, fuel 0 when none is
  // given. Errors: ClientError::Status for a failed call or a status in the stream;
  // ClientError::Decode for chunks that do not assemble (assemble_query_result's message).
  Pending<QueryOutput> query(ViewSelector view, core::Edn query, std::vector<core::Edn> inputs,
                             std::optional<std::uint64_t> fuel) const override;
  // One Pull call. Errors: ClientError::Status; ClientError::Codec for a result that does not
  // decode.
  Pending<core::Edn> pull(ViewSelector view, core::Edn pattern, core::Edn entity) const override;
  // One Datoms call; every row the stream carries is returned, in arrival order, whatever the
  // limit. Values become EDN as interned_value_to_edn gives them. Errors: ClientError::Status;
  // ClientError::Codec for a chunk that does not decode.
  Pending<std::vector<DatomRow>> datoms(ViewSelector view, core::Index index,
                                        std::vector<core::Edn> components,
                                        std::uint64_t limit) const override;
  // One DbStats call; the counts as the server sends them. Errors: ClientError::Status.
  Pending<StatsReport> stats(ViewSelector view) const override;

  // A copy of the client; copies share the channel and the token.
  const protocol::PeerServerClient& client() const { return client_; }

 private:
  const protocol::PeerServerClient client_;
  const std::string database_;
};

}  // namespace velsar::client
