#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "peer/connection.hpp"
#include "protocol/codec.hpp"
#include "runtime/runtime.hpp"

namespace velsar::peer {
namespace {

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds window) {
  using Clock = std::chrono::steady_clock;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep sum = 0;
  // Checked addition: the clock's ends are not reachable by subtracting from them either (for
  // instance now - min() overflows whenever now is positive).
  if (__builtin_add_overflow(now, window.count(), &sum)) {
    return window.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

bool retry_is_safe(const PeerError& error) {
  switch (error.kind()) {
    case PeerError::Kind::Transport:
      return true;
    case PeerError::Kind::Status: {
      const grpc::Status& s = error.as<PeerError::Status>().status;
      const std::string& message = s.error_message();
      if (s.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
        return contains(message, "standby") || contains(message, "deposed");
      }
      if (s.error_code() == grpc::StatusCode::UNAVAILABLE) return contains(message, "connect");
      return false;
    }
    default:
      return false;
  }
}

std::expected<TempidMap, PeerError> decode_tempids(std::string_view payload) {
  auto value = protocol::decode_edn(payload);
  if (!value) return std::unexpected(PeerError(PeerError::Codec{std::move(value.error())}));
  if (!value->is_map()) return std::unexpected(PeerError::message("tempids must be a map"));
  TempidMap tempids;
  for (auto& [key, id] : value->as_map()) {
    if (!key.is_str() || !id.is_long()) {
      return std::unexpected(PeerError::message("bad tempid entry"));
    }
    if (id.as_long() < 0) return std::unexpected(PeerError::message("bad entity id"));
    tempids.insert_or_assign(std::move(key.as_str()), static_cast<core::EntityId>(id.as_long()));
  }
  return tempids;
}

asio::awaitable<std::expected<v1::TransactResponse, PeerError>> Connection::transact_raw_at(
    std::string payload, std::optional<std::uint64_t> at_t, protocol::Deadline deadline) {
  v1::TransactRequest request;
  request.set_database(inner_->config.database);
  request.set_protocol_version(2);
  request.set_tx_data(std::move(payload));
  if (at_t) request.set_at_t(*at_t);
  // Copied under the client lock for every attempt, so an attempt after a reconnect uses the
  // client that reconnect installed.
  const protocol::TransactorClient client = inner_->client();
  auto reply = co_await client.transact(std::move(request), deadline);
  if (!reply) co_return std::unexpected(PeerError::status(std::move(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<TransactOutcome, PeerError>> Connection::transact_at(
    std::vector<core::Edn> forms, std::optional<std::uint64_t> at_t) {
  // Encoded once; every attempt sends a copy.
  const std::string payload = protocol::encode_edn(core::Edn::vector(std::move(forms)));
  // Every attempt's call also ends at the deadline, so a transactor that stops answering without
  // closing the connection cannot hold the transact beyond the window: the attempt in flight then
  // ends with DEADLINE_EXCEEDED, whose outcome is unknown and which is never repeated.
  const auto deadline = deadline_after(inner_->config.transact_timeout);
  std::optional<v1::TransactResponse> response;
  for (;;) {
    auto attempt = co_await transact_raw_at(payload, at_t, deadline);
    if (attempt) {
      response.emplace(std::move(*attempt));
      break;
    }
    if (!retry_is_safe(attempt.error()) || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::move(attempt.error()));
    }
    if (!co_await runtime::sleep_for(inner_->config.initial_backoff)) {
      co_return std::unexpected(std::move(attempt.error()));  // cancelled
    }
    // An attempt started now would end at once with DEADLINE_EXCEEDED; the last real answer says
    // more.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::move(attempt.error()));
    }
  }
  auto tempids = decode_tempids(response->tempids());
  if (!tempids) co_return std::unexpected(std::move(tempids.error()));
  auto db = co_await sync_to(response->basis_t());
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return TransactOutcome{response->basis_before(), response->basis_t(),
                            response->tx_instant(), std::move(*tempids), std::move(*db)};
}

asio::awaitable<std::expected<TransactOutcome, PeerError>> Connection::transact(
    std::vector<core::Edn> forms) {
  co_return co_await transact_at(std::move(forms), std::nullopt);
}

}  // namespace velsar::peer
