// Inner: the state a Connection shares with its subscription task.
//
// Thread safety: every member may be used from any thread. Lock rules: the state lock is held
// only for an in-memory read or update, never across a wait; the client lock only to copy or
// swap the client; the two are never held together. The basis watch is sent to only after the
// state lock is released, so whoever sees basis t and then reads the state gets a value whose
// basis is at least t. The two atomics are only loaded and stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "db/db.hpp"
#include "peer/connect_config.hpp"
#include "peer/peer_state.hpp"
#include "protocol/service_clients.hpp"
#include "runtime/watch.hpp"

namespace velsar::peer {

// A duration wide enough for any deadline made from a 64-bit count of milliseconds.
using WideDuration = std::chrono::duration<unsigned __int128, std::nano>;

class Inner {
 public:
  Inner(ConnectConfig config, std::uint64_t basis, std::optional<PeerState> state,
        protocol::TransactorClient client, std::size_t endpoint_index);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // Never changed after construction.
  const ConnectConfig config;
  // The local basis; written by whoever applies transactions.
  runtime::Watch<std::uint64_t> basis;
  // Position in config.endpoints of the endpoint currently followed.
  std::atomic<std::size_t> endpoint_index;
  // Heartbeat period announced by the last handshake, in milliseconds; 0 before one.
  std::atomic<std::uint64_t> heartbeat_interval_ms{0};

  // The longest wait for the next subscription message, or nullopt for no limit: the
  // configured heartbeat_timeout when set (a negative one counts as zero), else none when the
  // announced interval is 0, else three intervals, saturating at 2^64 - 1 milliseconds.
  std::optional<WideDuration> heartbeat_deadline() const;

  // A copy of the current database value, or nullopt before the first handshake. Takes the
  // state lock shared, for a constant-time copy.
  std::optional<db::Db> db() const;
  // Runs `update` on the state under the state lock, held exclusively, and returns its result.
  // REQUIRES: `update` does not wait and does not take the client lock.
  template <class F>
  auto with_state(F&& update) {
    std::unique_lock lock(state_mutex_);
    return std::invoke(std::forward<F>(update), state_);
  }

  // A copy of the current Transactor client, taken under the client lock.
  protocol::TransactorClient client() const;
  // Installs the client a reconnect made.
  void set_client(protocol::TransactorClient client);

 private:
  mutable std::shared_mutex state_mutex_;
  std::optional<PeerState> state_;
  mutable std::mutex client_mutex_;
  protocol::TransactorClient client_;
};

}  // namespace velsar::peer
