#include "peer/run_loop.hpp"

#include <string>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "peer/apply_item.hpp"
#include "peer/handshake.hpp"
#include "peer/open_channel.hpp"
#include "protocol/channel.hpp"
#include "runtime/runtime.hpp"

namespace velsar::peer {

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds max_delay) {
  if (delay > std::chrono::nanoseconds::max() / 2) return max_delay;
  return std::min(delay * 2, max_delay);
}

namespace {

// `op`'s result, or nullopt when `limit` passes first (`op` is then cancelled and has finished).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::chrono::steady_clock::time_point end) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<StreamRead> read_within(SubscribeStream& stream,
                                        std::optional<WideDuration> limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (!limit || *limit >= WideDuration(static_cast<unsigned __int128>(room.count()))) {
    co_return co_await stream.next();
  }
  const Clock::time_point end = now + Clock::duration(static_cast<Clock::rep>(limit->count()));
  std::optional<StreamRead> read = co_await within(stream.next(), end);
  if (read) co_return std::move(*read);
  co_return std::unexpected(
      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no message within the deadline"));
}

namespace {

// Whether the running task has been asked to stop.
asio::awaitable<bool> stopping() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct OpenedStream {
  SubscribeStream stream;
  StreamRead first;
};

// A new Subscribe stream from `basis` and the result of reading its first message.
asio::awaitable<std::expected<OpenedStream, PeerError>> open_stream(
    protocol::TransactorClient client, std::string database, std::uint64_t basis) {
  auto stream = co_await subscribe_with(std::move(client), std::move(database), basis);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  StreamRead first = co_await stream->next();
  co_return OpenedStream{std::move(*stream), std::move(first)};
}

// One reconnect attempt to endpoint `index`: on success the handshake is installed, the new
// client and the endpoint's position are in `inner`, and the new stream is returned.
asio::awaitable<std::expected<SubscribeStream, PeerError>> reconnect(Inner& inner,
                                                                     std::size_t index) {
  const ConnectConfig& config = inner.config;
  auto channel = co_await open_channel(config, config.endpoints[index]);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // Opening a channel cannot be cut short; an abort that came meanwhile stops here, before any
  // call is made.
  if (co_await stopping()) co_return std::unexpected(PeerError(PeerError::Closed{}));
  protocol::TransactorClient client = protocol::make_client(std::move(*channel), config.token);
  // The Subscribe call and its first message together get the connect time-out: a transactor
  // that accepts the call and then says nothing must not hold the replica for good.
  auto opened = co_await within(open_stream(client, config.database, inner.basis.get()),
                                std::chrono::steady_clock::now() + config.connect_timeout);
  if (!opened) {
    co_return std::unexpected(PeerError::status(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no handshake within the time-out")));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  SubscribeStream stream = std::move((*opened)->stream);
  StreamRead first = std::move((*opened)->first);
  auto accepted = check_first_message(std::move(first), inner.basis.get());
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  install_handshake(inner, accepted->handshake, std::move(accepted->schema));
  inner.set_client(std::move(client));
  inner.endpoint_index.store(index);
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<void> run_loop(std::shared_ptr<Inner> inner, SubscribeStream first_stream) {
  const ConnectConfig& config = inner->config;
  const std::size_t endpoints = config.endpoints.size();
  std::optional<SubscribeStream> stream(std::move(first_stream));
  std::chrono::nanoseconds backoff = config.initial_backoff;
  std::size_t cursor = inner->endpoint_index.load();
  for (;;) {
    // Reading.
    while (stream) {
      StreamRead read = co_await read_within(*stream, inner->heartbeat_deadline());
      if (!read || !*read) break;  // ended, failed or silent past the deadline
      backoff = config.initial_backoff;
      if (!apply_item(*inner, std::move(**read))) break;
    }
    stream.reset();
    // Waiting.
    if (!co_await runtime::sleep_for(backoff)) co_return;
    backoff = next_backoff(backoff, config.max_backoff);
    // Reconnecting.
    if (co_await stopping()) co_return;
    auto attempt = co_await reconnect(*inner, cursor % endpoints);
    if (attempt) {
      stream.emplace(std::move(*attempt));
    } else {
      cursor = (cursor % endpoints + 1) % endpoints;
    }
  }
}

}  // namespace velsar::peer
