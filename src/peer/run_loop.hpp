// run_loop: the background task of a connected local peer, which keeps its replica current.
//
// It reads the Subscribe stream one message at a time, each wait limited by
// Inner::heartbeat_deadline (recomputed before every wait), and applies every item with
// apply_item. Any message, whatever it holds, resets the reconnect delay to initial_backoff.
// When the stream ends, fails, stays silent past the deadline or carries an item apply_item
// refuses, the loop sleeps for the delay, doubles it (up to max_backoff) and subscribes again from
// the local basis, first to the endpoint that served the lost stream and, after each failed
// attempt, to the next configured endpoint, cyclically. A new stream's first message must be a
// handshake not older than the local basis; the Subscribe call and that message together get at
// most the config's connect_timeout. The handshake installs its schema and idents, its heartbeat
// interval, the new client and the endpoint's position. There is no backfill after a reconnect.
//
// The loop never completes and reports nothing: each failure only decides what it does next. It
// ends when its task is aborted (dropping the Connection); the abort takes effect at the next
// wait, never while the loop holds a lock, and no Subscribe call is started after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "peer/inner.hpp"
#include "peer/peer_error.hpp"
#include "peer/subscribe.hpp"

namespace velsar::peer {

// REQUIRES: inner->config.endpoints is not empty.
asio::awaitable<void> run_loop(std::shared_ptr<Inner> inner, SubscribeStream stream);

// The delay after `delay`: twice it, at most `max_delay` (also when doubling would overflow).
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds max_delay);

using StreamRead = std::expected<std::optional<v1::SubscribeItem>, grpc::Status>;

// The stream's next message, or DEADLINE_EXCEEDED once `limit` has passed (the read is then
// cancelled). No limit, or one whose end instant the clock cannot represent, waits for as long
// as the stream stays open.
asio::awaitable<StreamRead> read_within(SubscribeStream& stream,
                                        std::optional<WideDuration> limit);

}  // namespace velsar::peer
