#include "peer/inner.hpp"

namespace velsar::peer {

Inner::Inner(ConnectConfig config, std::uint64_t basis_t, std::optional<PeerState> state,
             protocol::TransactorClient client, std::size_t index)
    : config(std::move(config)),
      basis(basis_t),
      endpoint_index(index),
      state_(std::move(state)),
      client_(std::move(client)) {}

std::optional<db::Db> Inner::db() const {
  std::shared_lock lock(state_mutex_);
  if (!state_) return std::nullopt;
  return state_->db;
}

protocol::TransactorClient Inner::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

void Inner::set_client(protocol::TransactorClient client) {
  std::lock_guard lock(client_mutex_);
  client_ = std::move(client);
}

}  // namespace velsar::peer
