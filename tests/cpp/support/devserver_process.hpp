// A velsar-devserver program run as a child process, with its standard output on a pipe, for
// tests that need the server in a process of its own (to stop it by signal, or to freeze it).
// The process is killed and reaped when the object goes, whatever state it is in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace velsar::test {

class DevServerProcess {
 public:
  // Starts `program` with `args`. `hang_guard` bounds each wait for output.
  DevServerProcess(const char* program, std::vector<std::string> args,
                   std::chrono::milliseconds hang_guard)
      : hang_guard_(hang_guard) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~DevServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // also ends a stopped process
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // The first line of output, without its line feed; empty if the output ends first.
  std::string first_line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(hang_guard_.count())) == 1 &&
           ::read(out_, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }

  // The address of a server started with --listen HOST:0, read from its first line; empty when
  // the line is not "listening on HOST:PORT".
  std::string listening_address() {
    const std::string prefix = "listening on ";
    std::string line = first_line();
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
  }

  // Freezes the server (SIGSTOP) and returns once it has stopped: it then answers nothing, while
  // its connections stay open. True when it stopped.
  bool freeze() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  // Lets a frozen server run again (SIGCONT).
  void thaw() { ::kill(pid_, SIGCONT); }

  // Sends `signal` and returns the wait status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::chrono::milliseconds hang_guard_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace velsar::test
