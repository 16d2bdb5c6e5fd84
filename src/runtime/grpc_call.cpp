#include "runtime/grpc_call.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

namespace velsar::runtime {

namespace {

using NextResult = std::expected<std::optional<std::string>, grpc::Status>;
using OpenResult = std::expected<std::unique_ptr<ServerStream>, grpc::Status>;

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  std::size_t total = 0;
  for (const grpc::Slice& s : slices) total += s.size();
  out.reserve(total);
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Makes the awaiting coroutine's cancellation cancel the call. The handler holds the context
// shared, so it stays valid whenever the cancellation arrives.
void cancel_call_on(asio::cancellation_slot slot, std::shared_ptr<grpc::ClientContext> context) {
  if (!slot.is_connected()) return;
  slot.assign([context = std::move(context)](asio::cancellation_type) { context->TryCancel(); });
}

// Drops `refs` on the run time. What a call holds (its context) may hold the last reference to the
// call's channel, and ~Channel gives back the channel's use of gRPC's shared callback completion
// queue: when no other channel or server uses it, that shuts the queue down, joins its threads and
// frees it. Done on one of those threads, from inside a callback such as OnDone, the queue is freed
// under the running callback (gRPC then aborts: "prior > 0", or a queue freed twice). So
// callbacks never drop such references themselves.
template <class T>
void release_on_runtime(T refs) {
  asio::post(executor(), [refs = std::move(refs)]() mutable { refs = T(); });
}

// The end of a reactor's OnDone: takes `refs` (a member of `reactor`) out, deletes the reactor,
// and drops them on the run time.
template <class Reactor, class T>
void delete_releasing_on_runtime(Reactor* reactor, T& refs) {
  T taken = std::move(refs);
  delete reactor;
  release_on_runtime(std::move(taken));
}

// One unary call. Owned by gRPC from StartCall until OnDone, where it deletes itself.
class UnaryReactor final : public grpc::ClientUnaryReactor {
 public:
  UnaryReactor(std::shared_ptr<grpc::ClientContext> context, const std::string& request)
      : context_(std::move(context)), request_(to_buffer(request)) {}

  void start(grpc::GenericStub& stub, const std::string& method_path,
             detail::Completion<UnaryOutcome> done) {
    stub.PrepareUnaryCall(context_.get(), method_path, grpc::StubOptions(), &request_, &response_,
                          this);
    {
      // gRPC's own synchronisation is invisible to race detectors; the mutex makes the hand-over
      // of `done_` to the callback thread explicit.
      std::lock_guard lock(mu_);
      done_ = std::move(done);
    }
    StartCall();
  }

  void OnDone(const grpc::Status& status) override {
    detail::Completion<UnaryOutcome> done;
    {
      std::lock_guard lock(mu_);
      done = std::move(done_);
    }
    UnaryOutcome outcome{status, std::nullopt};
    // An unset buffer means no message arrived (an empty message still sets it).
    if (response_.Valid()) outcome.reply = to_string(response_);
    // The context goes with the completion, to be dropped on the run time after it: one post,
    // so one worker to wake.
    std::shared_ptr<grpc::ClientContext> context = std::move(context_);
    delete this;
    done.post_keeping(std::move(context), std::move(outcome));
  }

 private:
  std::shared_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mu_;
  detail::Completion<UnaryOutcome> done_;
};

}  // namespace

asio::awaitable<UnaryOutcome> unary_call(std::shared_ptr<grpc::Channel> channel,
                                         std::string method_path, std::string request_bytes,
                                         CallSetup setup) {
  auto context = std::make_shared<grpc::ClientContext>();
  if (setup) {
    grpc::Status status = setup(*context);
    if (!status.ok()) co_return UnaryOutcome{std::move(status), std::nullopt};
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(UnaryOutcome)>(
      [&](auto handler) {
        cancel_call_on(asio::get_associated_cancellation_slot(handler), context);
        detail::Completion<UnaryOutcome> done(std::move(handler), executor());
        grpc::GenericStub stub(channel);
        auto* reactor = new UnaryReactor(context, request_bytes);
        reactor->start(stub, method_path, std::move(done));
      },
      asio::use_awaitable);
}

class StreamReactor;

// What the stream's reader and its reactor share. The reactor holds the call open with a hold
// (so that reads can be started from the reader's task) until reading is over or the reader is
// gone; only then can gRPC finish the call and the reactor delete itself.
struct ServerStream::Shared {
  std::shared_ptr<grpc::ClientContext> context = std::make_shared<grpc::ClientContext>();
  std::mutex mu;
  StreamReactor* reactor = nullptr;  // valid while `holding`
  bool holding = false;
  bool reading_over = false;  // no further read will be started
  std::optional<grpc::Status> final_status;
  detail::Completion<OpenResult> open;
  detail::Completion<NextResult> next;

  // Gives up the hold once; returns the reactor to call RemoveHold on, outside the lock.
  StreamReactor* release_hold_locked() {
    if (!holding) return nullptr;
    holding = false;
    return std::exchange(reactor, nullptr);
  }
};

namespace {

NextResult end_of(const grpc::Status& status) {
  if (status.ok()) return std::optional<std::string>();
  return std::unexpected(status);
}

}  // namespace

// One server-streaming call. Owned by gRPC from StartCall until OnDone, where it deletes itself.
class StreamReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamReactor(std::shared_ptr<ServerStream::Shared> shared, const std::string& request)
      : shared_(std::move(shared)), request_(to_buffer(request)) {}

  void start(grpc::GenericStub& stub, const std::string& method_path,
             detail::Completion<OpenResult> open) {
    stub.PrepareBidiStreamingCall(shared_->context.get(), method_path, grpc::StubOptions(), this);
    {
      std::lock_guard lock(shared_->mu);
      shared_->open = std::move(open);
      shared_->reactor = this;
      shared_->holding = true;
    }
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  // REQUIRES: the hold is kept and no read is pending (the reader's task calls this).
  void read() { StartRead(&response_); }

  // Reading is over: no further read is started. With `cancel` the call is then cancelled. Last,
  // outside the lock, the hold is given up if it is still kept, so that gRPC can finish the call
  // (and this reactor may be gone as soon as it is).
  static void end_reading(ServerStream::Shared& shared, bool cancel) {
    StreamReactor* release = nullptr;
    {
      std::lock_guard lock(shared.mu);
      shared.reading_over = true;
      release = shared.release_hold_locked();
    }
    if (cancel) shared.context->TryCancel();
    if (release) release->RemoveHold();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) {
      detail::Completion<OpenResult> open;
      {
        std::lock_guard lock(shared_->mu);
        open = std::move(shared_->open);
      }
      if (open) open.post(std::make_unique<ServerStream>(shared_));
      return;
    }
    // No metadata: the call failed, or ended without sending anything. Reading is over; OnDone
    // brings the status.
    end_reading(*shared_, /*cancel=*/false);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      std::string message = to_string(response_);
      response_.Clear();
      detail::Completion<NextResult> next;
      {
        std::lock_guard lock(shared_->mu);
        next = std::move(shared_->next);
      }
      if (next) next.post(std::optional<std::string>(std::move(message)));
      return;
    }
    end_reading(*shared_, /*cancel=*/false);
  }

  void OnDone(const grpc::Status& status) override {
    detail::Completion<OpenResult> open;
    detail::Completion<NextResult> next;
    {
      std::lock_guard lock(shared_->mu);
      shared_->final_status = status;
      shared_->reading_over = true;
      open = std::move(shared_->open);
      next = std::move(shared_->next);
    }
    if (open) {
      if (status.ok()) {
        open.post(std::make_unique<ServerStream>(shared_));
      } else {
        open.post(std::unexpected(status));
      }
    }
    if (next) next.post(end_of(status));
    // The shared state holds the context, and so the channel.
    delete_releasing_on_runtime(this, shared_);
  }

 private:
  std::shared_ptr<ServerStream::Shared> shared_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

ServerStream::ServerStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ServerStream::~ServerStream() { StreamReactor::end_reading(*shared_, /*cancel=*/true); }

asio::awaitable<std::expected<std::optional<std::string>, grpc::Status>> ServerStream::next() {
  std::shared_ptr<Shared> shared = shared_;
  // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice,
  // which must not be a lambda owning a reference count.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(NextResult)>(
      [&shared](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        detail::Completion<NextResult> done(std::move(handler), executor());
        StreamReactor* reactor = nullptr;
        {
          std::lock_guard lock(shared->mu);
          if (shared->final_status) {
            done.post(end_of(*shared->final_status));
            return;
          }
          shared->next = std::move(done);
          if (!shared->reading_over) reactor = shared->reactor;
        }
        cancel_call_on(slot, shared->context);
        // With the hold kept the reactor is alive; OnReadDone answers the stored completion, or
        // OnDone does once reading is over.
        if (reactor) reactor->read();
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<std::unique_ptr<ServerStream>, grpc::Status>> open_server_stream(
    std::shared_ptr<grpc::Channel> channel, std::string method_path, std::string request_bytes,
    CallSetup setup) {
  auto shared = std::make_shared<ServerStream::Shared>();
  if (setup) {
    grpc::Status status = setup(*shared->context);
    if (!status.ok()) co_return std::unexpected(std::move(status));
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(OpenResult)>(
      [&](auto handler) {
        cancel_call_on(asio::get_associated_cancellation_slot(handler), shared->context);
        detail::Completion<OpenResult> done(std::move(handler), executor());
        grpc::GenericStub stub(channel);
        auto* reactor = new StreamReactor(shared, request_bytes);
        reactor->start(stub, method_path, std::move(done));
      },
      asio::use_awaitable);
}

}  // namespace velsar::runtime
