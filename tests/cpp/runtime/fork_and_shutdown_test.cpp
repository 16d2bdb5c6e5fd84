// The run time across fork and at the end of the process: a child made by fork after the parent
// used the run time makes one of its own on first use (the parent's threads do not exist there),
// and shutdown() stops the run time's threads and waits for them.
//
// Each case runs in a fresh child process (a death test in the "threadsafe" style re-runs this
// binary), so the run time there starts with all its threads and nothing of another test.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;

// Guards against a hang, never a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(60);

asio::awaitable<int> answer_through_both_pools() {
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return co_await run_blocking([] { return 42; });
}

// The number of this process's threads whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Waits for `pid` within the hang guard; kills it when it is still running then. Returns its wait
// status, or -1 when it had to be killed.
int wait_guarded(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Exit codes of the forked grandchild and of the death-test child, one per failed check.
void fork_after_use_then_work_in_the_child() {
  if (block_on(answer_through_both_pools()) != 42) std::_Exit(10);
  const std::uint64_t epoch = process_epoch();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (process_epoch() != epoch + 1) std::_Exit(3);
    if (threads_named("velsar-rt") != 0) std::_Exit(4);  // none came through the fork
    if (block_on(answer_through_both_pools()) != 42) std::_Exit(5);
    if (threads_named("velsar-rt") == 0) std::_Exit(6);  // the child's own run time
    std::_Exit(0);
  }
  if (pid < 0) std::_Exit(11);
  const int status = wait_guarded(pid);
  if (status == -1) std::_Exit(12);  // the child hung
  if (!WIFEXITED(status)) std::_Exit(13);
  if (WEXITSTATUS(status) != 0) std::_Exit(20 + WEXITSTATUS(status));
  // The parent's run time is untouched by its child.
  if (process_epoch() != epoch || block_on(answer_through_both_pools()) != 42) std::_Exit(14);
  std::_Exit(0);
}

void shut_down_then_count_threads() {
  if (threads_named("velsar-") != 0) std::_Exit(2);  // nothing before first use
  if (!shutdown()) std::_Exit(3);                    // nothing to stop: returns at once
  if (block_on(answer_through_both_pools()) != 42) std::_Exit(4);
  if (threads_named("velsar-rt") == 0 || threads_named("velsar-blocking") == 0) std::_Exit(5);
  if (!shutdown()) std::_Exit(6);
  // A thread has counted itself out just before it ends.
  if (!support::eventually([] { return threads_named("velsar-") == 0; })) std::_Exit(7);
  if (!shutdown()) std::_Exit(8);  // idempotent
  std::_Exit(0);
}

// Called by OpenSSL's clean-up at exit: the threads that used OpenSSL must have ended by then, or
// their per-thread state (the error queue left below) is never freed.
void exit_if_run_time_threads_remain() {
  if (threads_named("velsar-") != 0) std::_Exit(9);
}

void leave_an_openssl_error() { ERR_raise_data(ERR_LIB_PEM, 1, "left in %s", "the queue"); }

asio::awaitable<void> leave_openssl_errors_on_both_pools() {
  leave_an_openssl_error();  // on a worker of the run time
  co_await run_blocking(&leave_an_openssl_error);
}

void leave_openssl_errors_on_both_pools_then_exit() {
  // The run time exists before OpenSSL is first used, as in a program that opens a TLS channel
  // after its first query.
  if (block_on(answer_through_both_pools()) != 42) std::_Exit(2);
  block_on(leave_openssl_errors_on_both_pools());
  if (OPENSSL_atexit(&exit_if_run_time_threads_remain) != 1) std::_Exit(3);
  std::exit(0);
}

TEST(RuntimeShutdown, ThreadsEndBeforeOpenSslCleansUpAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leave_openssl_errors_on_both_pools_then_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeFork, AChildMakesARunTimeOfItsOwnOnFirstUse) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer allocator takes no lock around fork: a parent thread inside
  // it at the fork (a worker allocating or freeing as it parks) leaves it locked for good in the
  // child, whose first new thread then waits on it (seen about once in ten runs on a loaded
  // machine). The release and thread-sanitizer builds run it.
  GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_after_use_then_work_in_the_child(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, StopsAndWaitsForEveryThreadOfTheRunTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shut_down_then_count_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velsar::runtime
