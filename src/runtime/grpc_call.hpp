// The bridge from gRPC's callback API to coroutines, for unary and server-streaming calls over raw
// message bytes: callers encode requests and decode replies themselves, so they can tell a reply
// without a message from one that does not decode.
//
// Every call is made on a channel the caller opened (its settings, such as the receive limit, are
// the channel's). `CallSetup` runs on the calling task before anything is sent; it may add
// metadata to the call's context, and a non-OK status from it fails the call unsent with that
// status.
//
// gRPC runs the reactors' callbacks on its own threads; they only record what happened and post
// the completion to the awaiting coroutine's executor. A reactor frees itself when gRPC reports the
// call done, never earlier, and hands what the call held (its context, which holds the channel) to
// the run time to drop: the last reference to a channel is never dropped on a gRPC thread, so a
// caller may drop its channel at any time, even while calls on it wind down. Cancelling an awaiting coroutine (through its Asio cancellation slot,
// for example by aborting its task) cancels the call (ClientContext::TryCancel), which then
// completes with status CANCELLED.
//
// Thread safety: the functions may be called from any coroutine on any executor. A ServerStream
// is used by one task at a time.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velsar::runtime {

// Prepares a call's context (metadata, for example) before anything is sent.
using CallSetup = std::function<grpc::Status(grpc::ClientContext&)>;

struct UnaryOutcome {
  grpc::Status status;
  // The reply's bytes; absent when the server sent no message.
  std::optional<std::string> reply;
};

// Makes the unary call `method_path` ("/package.Service/Method") with `request_bytes` as the
// request message. A failure is a non-OK status in the outcome; nothing is thrown.
// REQUIRES: `channel` is not null.
asio::awaitable<UnaryOutcome> unary_call(std::shared_ptr<grpc::Channel> channel,
                                         std::string method_path, std::string request_bytes,
                                         CallSetup setup);

// The reading end of an accepted server-streaming call. Destroying it cancels the call if it is
// still running.
class ServerStream {
 public:
  struct Shared;
  explicit ServerStream(std::shared_ptr<Shared> shared);
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The next message's bytes; nullopt once the stream has ended with status OK; the status when it
  // ended otherwise (also for every later call).
  // REQUIRES: no other next() of this stream is pending.
  asio::awaitable<std::expected<std::optional<std::string>, grpc::Status>> next();

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the server-streaming call `method_path` with `request_bytes` as its one request message
// and completes once the call is accepted, which is when the response's initial metadata has
// arrived (a server may send it before its first message), or when the call has failed. A call
// that the server ends with status OK without sending anything yields an already ended stream.
// REQUIRES: `channel` is not null.
asio::awaitable<std::expected<std::unique_ptr<ServerStream>, grpc::Status>> open_server_stream(
    std::shared_ptr<grpc::Channel> channel, std::string method_path, std::string request_bytes,
    CallSetup setup);

}  // namespace velsar::runtime
