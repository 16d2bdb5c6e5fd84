// Connection::connect: snapshot load, endpoint loop, handshake, backfill and the start of the
// subscription loop.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "peer/apply_item.hpp"
#include "peer/connection.hpp"
#include "peer/handshake.hpp"
#include "peer/open_channel.hpp"
#include "peer/open_encrypted_storage.hpp"
#include "peer/run_loop.hpp"
#include "peer/snapshot_load.hpp"
#include "peer/subscribe.hpp"

namespace velsar::peer {

namespace {

inline constexpr std::string_view kNoEndpoints = "no endpoints configured";
inline constexpr std::string_view kEndedDuringBackfill = "subscription ended during backfill";

// The snapshot of config.database, read through the storage bootstrap.
asio::awaitable<std::expected<std::optional<db::Db>, PeerError>> load_snapshot(
    const ConnectConfig& config) {
  // Both failures here, opening the storage and loading from it, are reported as the Snapshot
  // case, so a caller can tell them from endpoint errors. An empty optional is a success without a
  // snapshot.
  auto storage = co_await open_encrypted_storage(config.storage, config.database, config.keyring);
  if (!storage) {
    co_return std::unexpected(PeerError(PeerError::Snapshot{SnapshotError::store(
        std::move(storage.error()))}));
  }
  auto snapshot = co_await load_current_snapshot(std::move(*storage), config.database);
  if (!snapshot) co_return std::unexpected(PeerError(PeerError::Snapshot{std::move(snapshot.error())}));
  co_return std::move(*snapshot);
}

// What a successful attempt leaves behind: the stream, the client it was opened with, and the
// endpoint's position in the list, which Inner receives along with the client.
struct Accepted {
  protocol::TransactorClient client;
  SubscribeStream stream;
  std::size_t index;
};

// The first endpoint, in list order, that accepts a Subscribe call from `basis`; else the last
// endpoint's error.
asio::awaitable<std::expected<Accepted, PeerError>> first_accepting_endpoint(
    const ConnectConfig& config, std::uint64_t basis) {
  // Set by each failed attempt. The dereference after the loop relies on at least one endpoint
  // having been tried, which connect ensures by refusing an empty list first.
  std::optional<PeerError> last;
  for (std::size_t index = 0; index < config.endpoints.size(); ++index) {
    auto channel = co_await open_channel(config, config.endpoints[index]);
    if (!channel) {
      last.emplace(std::move(channel.error()));
      continue;
    }
    protocol::TransactorClient client = protocol::make_client(std::move(*channel), config.token);
    // An open channel is not yet acceptance; the Subscribe call must succeed too. If endpoint 0
    // gives no channel, 1 refuses Subscribe and 2 accepts, the index returned is 2 and both errors
    // are dropped.
    auto stream = co_await subscribe_with(client, config.database, basis);
    if (!stream) {
      last.emplace(std::move(stream.error()));
      continue;
    }
    co_return Accepted{std::move(client), std::move(*stream), index};
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Connection>, PeerError>> Connection::connect(
    ConnectConfig config) {
  if (config.endpoints.empty()) {
    co_return std::unexpected(PeerError::message(std::string(kNoEndpoints)));
  }
  std::optional<db::Db> snapshot;
  if (config.storage) {
    auto loaded = co_await load_snapshot(config);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    snapshot = std::move(*loaded);
  }
  // Without a snapshot the subscription starts from basis 0.
  const std::uint64_t local_basis = snapshot ? snapshot->basis_t() : 0;

  auto accepted = co_await first_accepting_endpoint(config, local_basis);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));

  std::optional<PeerState> initial;
  if (snapshot) {
    db::Db value = std::move(*snapshot);
    // The state keeps its own schema, idents and interner beside the value, because apply_item
    // grows the interner while decoding, before the value takes it over.
    initial.emplace(PeerState{value, value.schema(), value.idents(), value.interner()});
  }
  // The configuration moves into Inner here, so later steps must read settings through Inner.
  auto inner = std::make_shared<Inner>(std::move(config), local_basis, std::move(initial),
                                       std::move(accepted->client), accepted->index);
  SubscribeStream stream = std::move(accepted->stream);

  // The first message is handled apart from the rest because a report needs an installed
  // PeerState, which may not exist yet when no snapshot was loaded.
  auto handshake = check_first_message(co_await stream.next(), inner->basis.get());
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));
  const std::uint64_t target = handshake->handshake.basis_t();
  install_handshake(*inner, handshake->handshake, std::move(handshake->schema));

  // With a local basis of 40 and a target of 43, the loop ends once report 43 is applied; with 43
  // already held it never reads. Items that leave the basis alone, such as heartbeats, just lead
  // to another read.
  while (inner->basis.get() < target) {
    auto read = co_await stream.next();
    // Two outcomes end the stream early: a read error carries a status, while an empty optional is
    // an orderly end, which is still a failure before the target is reached.
    if (!read) co_return std::unexpected(PeerError::status(std::move(read.error())));
    if (!*read) co_return std::unexpected(PeerError::message(std::string(kEndedDuringBackfill)));
    if (auto applied = apply_item(*inner, std::move(**read)); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }

  // Started last, so a failure above leaves no task behind, and the stream passes to the loop only
  // when connect has finished reading it. Inner is shared by the loop and the Connection.
  runtime::TaskHandle task = runtime::spawn(run_loop(inner, std::move(stream)));
  co_return std::make_shared<Connection>(std::move(inner), std::move(task));
}

}  // namespace velsar::peer
