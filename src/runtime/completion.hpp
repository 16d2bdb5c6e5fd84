// Completion<Args...>: a type-erased, move-only holder of one asynchronous operation's completion
// handler, for primitives whose operations are finished from another thread (a waker, a blocking
// pool thread, a gRPC callback thread).
//
// `post` never runs the handler on the calling thread: it hands the handler to the handler's own
// associated executor (for a coroutine, the coroutine's executor), where it first clears the
// handler's cancellation slot and then invokes it. So a cancellation handler an operation put in
// that slot stays alive, and may still be called, until the completion has reached the waiter's
// executor; such a cancellation handler must therefore hold only shared state, never a pointer
// into the operation. While held, a Completion keeps outstanding work on the handler's executor.
//
// The handler is handed over as a continuation (asio::defer): made on a thread that runs that
// executor's work, it runs on that thread once the current handler returns, and the task's strand
// keeps handing itself on there, instead of waking an idle thread for each step (asio::post would
// mark it, and so the strand, as a fork). Made on any other thread (gRPC's, the blocking pool's),
// it wakes one as before.
//
// Thread safety: a Completion is a plain value; one thread at a time may use it. `post` may be
// called from any thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/defer.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace velsar::runtime::detail {

template <class... Args>
class Completion {
 public:
  Completion() = default;

  // Takes the handler. `fallback` is the executor used when the handler has none of its own.
  template <class Handler>
  Completion(Handler&& handler, const asio::any_io_executor& fallback)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler),
                                                            fallback)) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with `args`. Afterwards this Completion is empty.
  // REQUIRES: not empty.
  void post(Args... args) { post_keeping(nullptr, std::move(args)...); }

  // As post, and the handler's executor drops `keep` right after the handler has run (or with
  // the handler, if it never runs): for what the calling thread must not release, carried along
  // rather than posted on its own, which could wake a second thread.
  // REQUIRES: not empty.
  void post_keeping(std::shared_ptr<void> keep, Args... args) {
    std::unique_ptr<Base> impl = std::move(impl_);
    impl->post(std::move(keep), std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::shared_ptr<void> keep, Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    Impl(Handler&& h, const asio::any_io_executor& fallback)
        : handler(std::move(h)), work(asio::get_associated_executor(handler, fallback)) {}

    void post(std::shared_ptr<void> keep, Args&&... args) override {
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::defer(work.get_executor(),
                  [handler = std::move(handler), slot, keep = std::move(keep),
                   args = std::make_tuple(std::move(args)...)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::apply(std::move(handler), std::move(args));
                    keep.reset();
                  });
      work.reset();
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace velsar::runtime::detail
