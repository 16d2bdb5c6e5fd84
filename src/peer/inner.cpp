/*
 * Guards the state shared between a connection and its subscription task, and derives the silence
 * limit from the configuration or the announced heartbeat. Readers get copies made under a lock,
 * so they go on using them after it is released.
 */
#include "peer/inner.hpp"

#include <algorithm>
#include <limits>

namespace velsar::peer {

Inner::Inner(ConnectConfig config, std::uint64_t basis_t, std::optional<PeerState> state,
             protocol::TransactorClient client, std::size_t index)
    : config(std::move(config)),
      basis(basis_t),
      endpoint_index(index),
      state_(std::move(state)),
      client_(std::move(client)) {}

std::optional<WideDuration> Inner::heartbeat_deadline() const {
  if (config.heartbeat_timeout) {
    const auto timeout = std::max(*config.heartbeat_timeout, std::chrono::nanoseconds::zero());
    return WideDuration(static_cast<unsigned __int128>(timeout.count()));
  }
  // Loaded once, so the zero test and the product use the same value even if a handshake stores
  // another meanwhile.
  const std::uint64_t interval_ms = heartbeat_interval_ms.load();
  if (interval_ms == 0) return std::nullopt;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(interval_ms, std::uint64_t{3}, &ms)) {
    ms = std::numeric_limits<std::uint64_t>::max();
  }
  // Widened before multiplying, since a saturated count would overflow 64 bits as nanoseconds. An
  // interval of 20000 ms gives 60000 ms, or 60,000,000,000 ns.
  return WideDuration(static_cast<unsigned __int128>(ms) * 1'000'000u);
}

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
