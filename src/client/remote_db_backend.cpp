/*
 * Carries out each database read as a coroutine that makes one call on the peer server. A public
 * method turns its view selector and the stored database name into a DbViewSpec, then hands that
 * and a copy of the client to the matching operation. The operation encodes its EDN arguments into
 * the request, awaits the reply or drains the reply stream, and converts what arrives into client
 * records. Every failure leaves through co_return as a ClientError, so a caller sees either a
 * complete result or one error.
 */
#include "client/remote_db_backend.hpp"

#include <utility>

#include "peer/assemble_query_result.hpp"
#include "protocol/codec.hpp"
#include "query/values/boundary.hpp"

namespace velsar::client {
namespace {

using core::Edn;

// Returns a bare std::unexpected rather than a full result, so the operations can share it
// although each yields a different value type.
std::unexpected<ClientError> status_error(grpc::Status status) {
  return std::unexpected(ClientError(ClientError::Status{std::move(status)}));
}

std::unexpected<ClientError> codec_error(protocol::CodecError error) {
  return std::unexpected(ClientError(ClientError::Codec{std::move(error)}));
}

// The operations below each own a copy of the client and of their arguments, so they may outlive
// the backend and the Db they were made from.

Pending<QueryOutput> query_op(protocol::PeerServerClient client, v1::DbViewSpec db, Edn query,
                              std::vector<Edn> inputs, std::optional<std::uint64_t> fuel) {
  v1::QueryRequest request;
  *request.add_sources() = std::move(db);
  // The query is encoded before the inputs.
  request.set_query(protocol::encode_edn(query));
  // The inputs travel as a single EDN vector, so a query without inputs still sends an encoded
  // empty vector.
  request.set_args(protocol::encode_edn(Edn::vector(std::move(inputs))));
  // An absent fuel and an explicit fuel of 0 become the same request; the two cannot be told apart
  // after this line.
  request.set_fuel(fuel.value_or(0));
  auto opened = co_await client.query(std::move(request));
  if (!opened) co_return status_error(std::move(opened.error()));
  protocol::ReplyStream<v1::QueryResultChunk> stream = std::move(*opened);
  std::vector<v1::QueryResultChunk> chunks;
  // Each next() has three outcomes, tested in this order: an error ends the query, an empty
  // optional marks the normal end of the stream, and otherwise a chunk is present. The outer
  // result must be checked before it is dereferenced to reach the optional.
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return status_error(std::move(next.error()));
    if (!*next) break;
    chunks.push_back(std::move(**next));
  }
  // Only the first chunk's shape is consulted. With a first chunk of wire shape 3 the answer is a
  // Tuple; a stream that ended without chunks counts as a Relation, which also keeps front() from
  // being called on an empty vector.
  const ShapeCode shape = chunks.empty() ? ShapeCode::Relation : shape_of_wire(chunks.front().shape());
  auto result = peer::server::assemble_query_result(chunks);
  if (!result) co_return std::unexpected(ClientError::decode(std::move(result.error())));
  co_return QueryOutput{std::move(*result), shape};
}

Pending<Edn> pull_op(protocol::PeerServerClient client, v1::DbViewSpec db, Edn pattern,
                     Edn entity) {
  v1::PullRequest request;
  *request.mutable_db() = std::move(db);
  request.set_pattern(protocol::encode_edn(pattern));
  request.set_entity(protocol::encode_edn(entity));
  auto reply = co_await client.pull(std::move(request));
  if (!reply) co_return status_error(std::move(reply.error()));
  auto value = protocol::decode_edn(reply->result());
  if (!value) co_return codec_error(value.error());
  co_return std::move(*value);
}

Pending<std::vector<DatomRow>> datoms_op(protocol::PeerServerClient client, v1::DbViewSpec db,
                                         core::Index index, std::vector<Edn> components,
                                         std::uint64_t limit) {
  v1::DatomsRequest request;
  *request.mutable_db() = std::move(db);
  // The index is sent by its name, not by its enum number, so the numbering of core::Index is not
  // part of this request.
  request.set_index(std::string(core::index_name(index)));
  request.set_components(protocol::encode_edn(Edn::vector(std::move(components))));
  request.set_limit(limit);
  auto opened = co_await client.datoms(std::move(request));
  if (!opened) co_return status_error(std::move(opened.error()));
  protocol::ReplyStream<v1::DatomChunk> stream = std::move(*opened);
  // One interner for the whole scan: each distinct keyword is interned once.
  core::KeywordInterner interner;
  std::vector<DatomRow> rows;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return status_error(std::move(next.error()));
    if (!*next) break;
    // Decoding and the conversion to EDN below must use the same interner, since keywords interned
    // while decoding are looked up in it again. It also has to outlive the loop, as later chunks
    // reuse its entries.
    auto datoms = protocol::decode_datoms((*next)->datoms(), interner);
    // Rows already gathered are dropped here: if the third chunk fails to decode, those of the
    // first two are not returned.
    if (!datoms) co_return codec_error(datoms.error());
    for (const core::Datom& d : *datoms) {
      rows.push_back(DatomRow{d.e, d.a, query::interned_value_to_edn(interner, d.v), d.tx, d.added});
    }
  }
  co_return rows;
}

Pending<StatsReport> stats_op(protocol::PeerServerClient client, v1::DbViewSpec db) {
  v1::DbStatsRequest request;
  *request.mutable_db() = std::move(db);
  auto reply = co_await client.db_stats(std::move(request));
  if (!reply) co_return status_error(std::move(reply.error()));
  co_return StatsReport{reply->basis_t(), reply->datom_count(), reply->entity_count(),
                        reply->attribute_count()};
}

}  // namespace

v1::DbViewSpec view_spec(ViewSelector view, std::string_view database) {
  v1::DbViewSpec spec;
  spec.set_database(std::string(database));
  // The selector keeps one unsigned 64-bit value, so the accessor must match the tag: t() for
  // transactions, ms() for instants. An instant of -1 ms, just before the epoch, is stored as 2^64
  // - 1, and ms() turns it back into -1 for the request.
  switch (view.tag()) {
    case ViewSelector::Tag::Current:
      break;
    case ViewSelector::Tag::AsOf:
      spec.set_as_of(view.t());
      break;
    case ViewSelector::Tag::Since:
      spec.set_since(view.t());
      break;
    case ViewSelector::Tag::History:
      spec.set_history(true);
      break;
    case ViewSelector::Tag::AsOfInstant:
      spec.set_as_of_instant(view.ms());
      break;
    case ViewSelector::Tag::SinceInstant:
      spec.set_since_instant(view.ms());
      break;
  }
  return spec;
}

ShapeCode shape_of_wire(int wire_shape) {
  // Wire 0 (not set) and 1 are a relation; 2, 3, 4 the next codes; anything else a relation.
  static constexpr ShapeCode kByWire[] = {ShapeCode::Relation, ShapeCode::Relation,
                                          ShapeCode::Collection, ShapeCode::Tuple,
                                          ShapeCode::Scalar};
  // Converting to unsigned lets one comparison reject both ends of the range: -1 becomes a huge
  // number and fails the bound just as 5 does, while 4 selects Scalar.
  const auto wire = static_cast<unsigned>(wire_shape);
  return wire < std::size(kByWire) ? kByWire[wire] : ShapeCode::Relation;
}

// Each operation only takes copies of its arguments; requests are built and sent when it is
// first awaited.

Pending<QueryOutput> RemoteDbBackend::query(ViewSelector view, Edn query, std::vector<Edn> inputs,
                                            std::optional<std::uint64_t> fuel) const {
  // The view spec is built during this call and owns its copy of the name, so the coroutine never
  // reads database_ or any other member of the backend.
  return query_op(client_, view_spec(view, database_), std::move(query), std::move(inputs), fuel);
}

Pending<Edn> RemoteDbBackend::pull(ViewSelector view, Edn pattern, Edn entity) const {
  return pull_op(client_, view_spec(view, database_), std::move(pattern), std::move(entity));
}

Pending<std::vector<DatomRow>> RemoteDbBackend::datoms(ViewSelector view, core::Index index,
                                                       std::vector<Edn> components,
                                                       std::uint64_t limit) const {
  return datoms_op(client_, view_spec(view, database_), index, std::move(components), limit);
}

Pending<StatsReport> RemoteDbBackend::stats(ViewSelector view) const {
  return stats_op(client_, view_spec(view, database_));
}

}  // namespace velsar::client
