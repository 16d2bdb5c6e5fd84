// velsar-devserver: the stand-in transactor as a command. Prints "listening on HOST:PORT" as its
// first line once it serves, and serves until SIGTERM or SIGINT, then stops cleanly (exit 0).
// A refused command line or a failure to start prints a message to standard error (exit 2 or 1).
// With a store, what it committed survives a restart (stand_in_transactor.hpp); a torn last log
// record dropped at start is reported on standard error.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "testing/dev_server.hpp"
#include "testing/devserver_command.hpp"
#include "testing/stand_in_transactor.hpp"

int main(int argc, char** argv) {
  using namespace velsar::standin;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = parse_devserver_args(args);
  if (!command) {
    std::cerr << "velsar-devserver: " << command.error() << "\n" << devserver_usage() << "\n";
    return 2;
  }
  command->transactor.heartbeat_interval_ms = 1000;
  command->transactor.publish_interval = std::chrono::milliseconds(100);

  // Block the stop signals in every thread (the ones started below inherit the mask), so that
  // only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto transactor = StandInTransactor::create(command->transactor);
  if (!transactor) {
    std::cerr << "velsar-devserver: " << transactor.error() << "\n";
    return 1;
  }
  if (!(*transactor)->recovery_warning().empty())
    std::cerr << "velsar-devserver: warning: " << (*transactor)->recovery_warning() << std::endl;
  auto server = DevServer::start(*transactor, command->server);
  if (!server) {
    std::cerr << "velsar-devserver: " << server.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << (*server)->address() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->stop();
  server->reset();
  transactor->reset();
  return 0;
}
