// ClientCall: what the three service clients share: a channel, the token interceptor, and the
// two kinds of call over our run time's gRPC bridge, with replies decoded here from their bytes.
//
// Failure statuses, the same for every method:
//  - a status from the server (at the start or anywhere in a stream) comes back unchanged;
//  - a unary call that ends OK without a message: INTERNAL "Missing response message.";
//  - a message that does not decode: INTERNAL naming the message and field (decode_reply);
//  - a channel that cannot take the call (shut down): UNKNOWN "Service was not ready: {}";
//  - a token that cannot travel as metadata: INTERNAL "token is not valid metadata", unsent;
//  - a reply above 4,194,304 bytes and transport failures: gRPC's own status.
// A unary call may carry a deadline (see Deadline); once it passes, the call ends with gRPC's
// DEADLINE_EXCEEDED status (a call whose deadline is over before it starts fails unsent with
// DEADLINE_EXCEEDED "Deadline Exceeded"). Streams carry none, and nothing is retried here.
//
// Thread safety: a ClientCall is immutable; copies share the channel and may call from any
// number of tasks at once. A ReplyStream belongs to one task; destroying it cancels its call.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "protocol/reply_decode.hpp"
#include "protocol/token_interceptor.hpp"
#include "runtime/grpc_call.hpp"

namespace velsar::protocol {

// When a unary call gives up waiting: a point of the steady clock; the clock's maximum means
// never.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The transport text placed in UNKNOWN "Service was not ready: {}".
inline constexpr std::string_view kNotReadyCause = "transport error";

// A server stream of Reply messages. The stream must outlive each next() awaitable made from it.
template <class Reply>
class ReplyStream {
 public:
  // A stream without a call: next() fails with CANCELLED "stream is closed".
  ReplyStream() = default;
  explicit ReplyStream(std::unique_ptr<runtime::ServerStream> stream) : stream_(std::move(stream)) {}

  // The next message; nullopt at the clean end of the stream; the status otherwise (a message
  // that does not decode ends the stream with its INTERNAL status).
  // After a decode failure the call is cancelled and the stream is closed.
  // REQUIRES: the previous next() completed.
  asio::awaitable<std::expected<std::optional<Reply>, grpc::Status>> next() {
    if (!stream_) {
      co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "stream is closed"));
    }
    auto bytes = co_await stream_->next();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return std::optional<Reply>();
    Reply reply;
    grpc::Status status = decode_reply(**bytes, reply);
    if (!status.ok()) {
      stream_.reset();  // cancels the call
      co_return std::unexpected(std::move(status));
    }
    co_return std::optional<Reply>(std::move(reply));
  }

 private:
  std::unique_ptr<runtime::ServerStream> stream_;
};

class ClientCall {
 public:
  ClientCall(std::shared_ptr<grpc::Channel> channel, TokenInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Both calls own copies of everything they use: the awaitable may outlive the client and the
  // request it was made from.
  template <class Reply, class Request>
  static asio::awaitable<std::expected<Reply, grpc::Status>> unary(
      ClientCall call, std::string path, Request request, Deadline deadline = kNoDeadline) {
    if (grpc::Status refused = call.check_ready(); !refused.ok()) co_return std::unexpected(refused);
    runtime::UnaryOutcome outcome = co_await runtime::unary_call(
        call.channel_, std::move(path), request.SerializeAsString(), call.setup(deadline));
    if (!outcome.status.ok()) co_return std::unexpected(std::move(outcome.status));
    if (!outcome.reply) co_return std::unexpected(missing_reply_status());
    Reply reply;
    if (grpc::Status status = decode_reply(*outcome.reply, reply); !status.ok()) {
      co_return std::unexpected(std::move(status));
    }
    co_return reply;
  }

  // Completes once the server accepted the stream (its initial metadata arrived), before the
  // first message, or when the call failed.
  template <class Reply, class Request>
  static asio::awaitable<std::expected<ReplyStream<Reply>, grpc::Status>> server_stream(
      ClientCall call, std::string path, Request request) {
    if (grpc::Status refused = call.check_ready(); !refused.ok()) co_return std::unexpected(refused);
    auto stream = co_await runtime::open_server_stream(
        call.channel_, std::move(path), request.SerializeAsString(), call.setup(kNoDeadline));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return ReplyStream<Reply>(std::move(*stream));
  }

 private:
  // OK, or UNKNOWN "Service was not ready: ..." for a channel that can take no more calls.
  grpc::Status check_ready() const;
  // Runs the interceptor on the calling task and hands the metadata and the deadline to the
  // call's context.
  runtime::CallSetup setup(Deadline deadline) const;

  std::shared_ptr<grpc::Channel> channel_;
  TokenInterceptor interceptor_;
};

}  // namespace velsar::protocol
