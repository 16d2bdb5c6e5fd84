/*
 * Vets the first message of a subscription stream and writes the schema it carries into the shared
 * peer state. Checking touches no shared state, so a rejected handshake leaves the connection as
 * it was; the caller installs only what check_first_message accepted. First installs and later
 * schema changes to an existing state go through the same replacement helper.
 */
#include "peer/handshake.hpp"

#include <utility>

namespace velsar::peer {

std::string snapshot_newer_message(std::uint64_t local_basis, std::uint64_t transactor_basis) {
  return "published snapshot basis " + std::to_string(local_basis) +
         " is newer than transactor basis " + std::to_string(transactor_basis);
}

std::expected<AcceptedHandshake, PeerError> check_first_message(
    std::expected<std::optional<v1::SubscribeItem>, grpc::Status> first,
    std::uint64_t local_basis) {
  if (!first) return std::unexpected(PeerError::status(std::move(first.error())));
  // The empty optional is tested first, because the item behind it is dereferenced from here on.
  if (!*first || (*first)->item_case() == v1::SubscribeItem::ITEM_NOT_SET) {
    return std::unexpected(PeerError::message(std::string(kEndedBeforeHandshake)));
  }
  if (!(*first)->has_handshake()) {
    return std::unexpected(PeerError::message(std::string(kMustBeginWithHandshake)));
  }
  v1::Handshake handshake = std::move(*(*first)->mutable_handshake());
  // With a local basis of 7, a transactor at 5 is refused and one at 7 passes: a peer already
  // ahead of the transactor cannot follow it.
  if (handshake.basis_t() < local_basis) {
    return std::unexpected(
        PeerError::message(snapshot_newer_message(local_basis, handshake.basis_t())));
  }
  auto schema = protocol::decode_schema(handshake.schema());
  if (!schema) return std::unexpected(PeerError(PeerError::Codec{schema.error()}));
  handshake.clear_schema();  // decoded; the bytes are not needed any more
  return AcceptedHandshake{std::move(handshake), std::move(*schema)};
}

namespace {

// Puts `schema` into `state`, which exists.
void replace_schema(PeerState& state, protocol::DecodedSchema schema) {
  // The new database value must be built first: the two moves below empty `schema`. It keeps the
  // interner of the old value.
  state.db = state.db.with_schema(schema.schema, schema.idents, state.db.shared_interner());
  state.schema = std::move(schema.schema);
  state.idents = std::move(schema.idents);
}

}  // namespace

void install_handshake(Inner& inner, const v1::Handshake& handshake,
                       protocol::DecodedSchema schema) {
  inner.heartbeat_interval_ms.store(handshake.heartbeat_interval_ms());
  // Capturing by reference is fine because with_state runs the lambda before it returns.
  inner.with_state([&schema](std::optional<PeerState>& state) {
    if (state) {
      replace_schema(*state, std::move(schema));
      return;
    }
    db::Db fresh = db::Db(schema.schema).with_naming(schema.idents, core::KeywordInterner());
    state.emplace(PeerState{std::move(fresh), std::move(schema.schema), std::move(schema.idents),
                            core::KeywordInterner()});
  });
}

bool install_schema_if_changed(std::optional<PeerState>& state, protocol::DecodedSchema schema) {
  if (!state) return false;
  // Both parts must match to skip the work; equal schemas with different idents still replace the
  // state.
  if (state->schema == schema.schema && state->idents == schema.idents) return false;
  replace_schema(*state, std::move(schema));
  return true;
}

}  // namespace velsar::peer
