#include "store/batched_task.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/runtime.hpp"

namespace velsar::store {

// Shared with the timer's handler, so that a handler that runs after stop() finds it alive.
struct BatchedTask::State {
  State(std::chrono::steady_clock::duration interval, std::function<void()> task)
      : interval(interval), task(std::move(task)), timer(runtime::blocking_pool()) {}

  const std::chrono::steady_clock::duration interval;
  const std::function<void()> task;

  std::mutex mu;
  std::condition_variable idle;
  // Guarded by mu, the timer included (a timer is not safe for concurrent calls).
  asio::steady_timer timer;
  bool waiting = false;  // a run is scheduled on the timer
  bool running = false;
  bool again = false;  // asked for while running
  bool stopped = false;
  std::optional<std::chrono::steady_clock::time_point> last_start;  // none before the first run

  // REQUIRES: mu held, !waiting, !running, !stopped.
  static void schedule(const std::shared_ptr<State>& self) {
    self->waiting = true;
    const auto now = std::chrono::steady_clock::now();
    self->timer.expires_at(self->last_start ? std::max(now, *self->last_start + self->interval)
                                            : now);
    self->timer.async_wait([self](const std::error_code&) { run(self); });
  }

  static void run(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lock(self->mu);
      self->waiting = false;
      if (self->stopped) return;
      self->running = true;
      self->last_start = std::chrono::steady_clock::now();
    }
    self->task();
    std::lock_guard lock(self->mu);
    self->running = false;
    if (self->again && !self->stopped) {
      self->again = false;
      schedule(self);
    }
    self->idle.notify_all();
  }
};

BatchedTask::BatchedTask(std::chrono::steady_clock::duration interval, std::function<void()> task)
    : state_(std::make_shared<State>(interval, std::move(task))) {}

BatchedTask::~BatchedTask() { stop(); }

void BatchedTask::request() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped || state_->waiting) return;
  if (state_->running) {
    state_->again = true;
    return;
  }
  State::schedule(state_);
}

void BatchedTask::stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  // The handler still runs (at once, as cancelled) and finds the task stopped.
  if (state_->waiting) state_->timer.cancel();
  state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace velsar::store
