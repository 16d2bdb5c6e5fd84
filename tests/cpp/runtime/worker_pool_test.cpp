#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace velsar::runtime {
namespace {

// A pool run by `count` threads of its own, stopped and joined at the end of the test.
class RunningPool {
 public:
  explicit RunningPool(unsigned count) : pool(services) {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { pool.run(); });
  }
  ~RunningPool() {
    pool.stop();
    for (auto& t : threads) t.join();
  }

  // Waits until every thread waits for a job.
  void wait_until_idle() const {
    while (pool.idle_threads() != threads.size()) std::this_thread::yield();
  }

  asio::io_context services;
  WorkerPool pool;
  std::vector<std::thread> threads;
};

TEST(WorkerPool, EveryJobRunsOnceWhateverThePostersAndThreads) {
  struct Case {
    unsigned threads;
    unsigned posters;
    unsigned jobs_each;
  };
  for (const Case c : {Case{1, 1, 1000}, Case{1, 4, 500}, Case{4, 1, 1000}, Case{4, 8, 500},
                       Case{8, 3, 2000}}) {
    std::vector<std::atomic<int>> runs(c.posters * c.jobs_each);
    {
      RunningPool rp(c.threads);
      std::vector<std::thread> posters;
      for (unsigned p = 0; p < c.posters; ++p) {
        posters.emplace_back([&, p] {
          for (unsigned j = 0; j < c.jobs_each; ++j) {
            rp.pool.post([&runs, i = p * c.jobs_each + j] { ++runs[i]; }, false);
          }
        });
      }
      for (auto& t : posters) t.join();
      rp.wait_until_idle();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(runs[i].load(), 1) << "job " << i << " with " << c.threads << " threads, "
                                   << c.posters << " posters";
    }
  }
}

// The point of the pool: a job posted from outside while every thread is idle goes to the thread
// that finished the previous one, so one caller posting one job at a time keeps one thread warm
// instead of visiting all of them in turn.
TEST(WorkerPool, AJobFromOutsideGoesToTheThreadThatWentIdleLast) {
  RunningPool rp(4);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 50; ++i) {
    rp.wait_until_idle();
    std::promise<std::thread::id> ran;
    rp.pool.post([&ran] { ran.set_value(std::this_thread::get_id()); }, false);
    seen.insert(ran.get_future().get());
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPool, AContinuationRunsOnItsThreadAfterTheCurrentJob) {
  RunningPool rp(4);
  rp.wait_until_idle();
  std::promise<bool> order_kept;
  std::promise<std::thread::id> posted_on;
  std::promise<std::thread::id> ran_on;
  std::atomic<bool> posting_job_done{false};
  rp.pool.post(
      [&] {
        asio::execution::execute(
            asio::require(rp.pool.executor(), asio::execution::blocking.never,
                          asio::execution::relationship.continuation),
            [&] {
              ran_on.set_value(std::this_thread::get_id());
              order_kept.set_value(posting_job_done.load());
            });
        posted_on.set_value(std::this_thread::get_id());
        posting_job_done = true;  // read by the continuation: it must not have run yet
        // The continuation is queued on this thread: no other thread was woken for it.
        EXPECT_EQ(rp.pool.idle_threads(), 3u);
      },
      false);
  EXPECT_EQ(ran_on.get_future().get(), posted_on.get_future().get());
  EXPECT_TRUE(order_kept.get_future().get());
}

// A job that announces its end (as one that hands a result to an event loop does) keeps the next
// job posted from outside for its own thread, as a thread serving a queue would find it, instead
// of waking an idle thread; one post per announcement, and never behind continuations.
TEST(WorkerPool, AJobPostedWhileAJobEndsGoesToTheEndingThread) {
  struct Case {
    const char* name;
    int posts;                 // posted from outside after the announcement, before it returns
    bool continuation_queued;  // the announcing job also queues a continuation on its thread
    std::vector<bool> on_ending_thread;  // per post: runs on the announcing thread
    bool none_woken;  // by the posts: a post kept for the ending thread wakes nobody, even one
                      // handed on later
  };
  const Case cases[] = {
      {"one post", 1, false, {true}, true},
      {"two posts: the second wakes an idle thread", 2, false, {true, false}, false},
      {"a continuation queued: the post goes elsewhere", 1, true, {false}, true},
  };
  for (const Case& c : cases) {
    RunningPool rp(4);
    rp.wait_until_idle();
    std::vector<std::promise<std::thread::id>> ran(c.posts);
    std::promise<std::thread::id> ending_thread;
    std::promise<std::size_t> idle_after_posts;
    rp.pool.post(
        [&] {
          ending_thread.set_value(std::this_thread::get_id());
          if (c.continuation_queued) {
            rp.pool.post([] {}, true);
          }
          WorkerPool::ending_job();
          std::thread outside([&] {
            for (int i = 0; i < c.posts; ++i) {
              rp.pool.post([&ran, i] { ran[i].set_value(std::this_thread::get_id()); }, false);
            }
          });
          outside.join();
          idle_after_posts.set_value(rp.pool.idle_threads());
        },
        false);
    const std::thread::id ending = ending_thread.get_future().get();
    for (int i = 0; i < c.posts; ++i) {
      EXPECT_EQ(ran[i].get_future().get() == ending, c.on_ending_thread[i])
          << c.name << ", post " << i;
    }
    // (A thread woken may be idle again already: only "nobody woken" can be told.)
    if (c.none_woken) {
      EXPECT_EQ(idle_after_posts.get_future().get(), 3u) << c.name;
    }
  }
}

// A thread ended inside its job (pthread_exit, as the interpreter ends threads during its
// shutdown) after announcing the job's end hands the job it was promised to another thread.
TEST(WorkerPool, AThreadEndedAfterAnnouncingHandsOnWhatItWasPromised) {
  RunningPool rp(3);
  rp.wait_until_idle();
  std::promise<std::thread::id> ending_thread;
  std::promise<std::thread::id> promised_ran;
  rp.pool.post(
      [&] {
        ending_thread.set_value(std::this_thread::get_id());
        WorkerPool::ending_job();
        std::thread outside([&] {
          rp.pool.post([&] { promised_ran.set_value(std::this_thread::get_id()); }, false);
        });
        outside.join();
        pthread_exit(nullptr);
      },
      false);
  const std::thread::id ended = ending_thread.get_future().get();
  std::future<std::thread::id> ran = promised_ran.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(ran.get(), ended);
}

// Off a pool thread, announcing does nothing, and a later post wakes an idle thread as usual.
TEST(WorkerPool, AnnouncingOffThePoolDoesNothing) {
  RunningPool rp(2);
  rp.wait_until_idle();
  WorkerPool::ending_job();
  std::promise<bool> ran_on_pool;
  rp.pool.post([&] { ran_on_pool.set_value(rp.pool.running_in_this_thread()); }, false);
  EXPECT_TRUE(ran_on_pool.get_future().get());
}

TEST(WorkerPool, ExecuteRunsInlineOnAPoolThreadOnlyWhenBlockingIsPossible) {
  RunningPool rp(2);
  struct Case {
    bool never;
    bool inline_expected;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    std::promise<bool> ran_inline;
    std::promise<void> job_done;  // the job uses this frame's locals to its end
    std::atomic<bool> inside_execute{false};
    std::atomic<std::thread::id> caller{};
    rp.pool.post(
        [&] {
          auto ex = c.never ? asio::require(rp.pool.executor(), asio::execution::blocking.never)
                            : asio::require(rp.pool.executor(), asio::execution::blocking.possibly);
          caller = std::this_thread::get_id();
          inside_execute = true;
          // Inline means: on the calling thread, before execute() has returned. (A posted
          // function may run on another pool thread at once.)
          asio::execution::execute(ex, [&] {
            ran_inline.set_value(inside_execute.load() &&
                                 caller.load() == std::this_thread::get_id());
          });
          inside_execute = false;
          job_done.set_value();
        },
        false);
    EXPECT_EQ(ran_inline.get_future().get(), c.inline_expected) << c.never;
    job_done.get_future().wait();
  }
  // Off the pool, even blocking.possibly posts.
  EXPECT_FALSE(rp.pool.running_in_this_thread());
}

TEST(WorkerPool, StopEndsRunAndLaterJobsNeverRun) {
  std::atomic<int> ran{0};
  {
    RunningPool rp(3);
    rp.wait_until_idle();
    rp.pool.stop();
    for (auto& t : rp.threads) t.join();
    rp.threads.clear();
    rp.pool.post([&ran] { ++ran; }, false);
    rp.pool.stop();  // idempotent
  }
  EXPECT_EQ(ran.load(), 0);
}

// Strands and timers made from the executor work as on an io_context: the strand runs one handler
// at a time, and the timer, served by the services context, completes on a pool thread.
TEST(WorkerPool, StrandsAndTimersWorkThroughTheExecutor) {
  RunningPool rp(4);
  auto guard = asio::make_work_guard(rp.services);
  std::thread services_thread([&rp] { rp.services.run(); });

  auto strand = asio::make_strand(rp.pool.executor());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(strand, [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      inside.fetch_sub(1);
      ++done;
    });
  }

  asio::steady_timer timer(rp.pool.executor());
  timer.expires_after(std::chrono::milliseconds(1));
  std::promise<bool> fired_on_pool;
  timer.async_wait([&](const std::error_code& ec) {
    fired_on_pool.set_value(!ec && rp.pool.running_in_this_thread());
  });
  EXPECT_TRUE(fired_on_pool.get_future().get());
  while (done.load() != 200) std::this_thread::yield();
  EXPECT_FALSE(overlapped.load());

  guard.reset();
  rp.services.stop();
  services_thread.join();
}

}  // namespace
}  // namespace velsar::runtime
