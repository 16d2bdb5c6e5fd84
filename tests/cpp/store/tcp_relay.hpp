// TcpRelay: a loopback TCP relay in front of a real server, that a test can take down and bring
// back on the same port, to show a server going away and coming back without touching the server
// itself (which other tests share). It also counts the connections it accepted.
//
// Listens on 127.0.0.1 only. Runs on a thread of its own; start() and stop() return once done.
#pragma once

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace velsar::store::test {

class TcpRelay {
 public:
  TcpRelay(std::string target_host, std::uint16_t target_port)
      : target_(asio::ip::make_address(target_host), target_port),
        work_(asio::make_work_guard(ctx_)),
        thread_([this] { ctx_.run(); }) {}

  ~TcpRelay() {
    stop();
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  // Listens (on a new port the first time, on the same port afterwards).
  void start() {
    run([this] {
      acceptor_.emplace(ctx_);
      asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
      acceptor_->open(at.protocol());
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      acceptor_->bind(at);
      acceptor_->listen();
      port_ = acceptor_->local_endpoint().port();
      accept();
    });
  }

  // Stops listening and closes every relayed connection: to a client the server is gone.
  void stop() {
    run([this] {
      if (acceptor_) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
      }
      for (auto& s : sessions_) s->close();
      sessions_.clear();
    });
  }

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::io_context& ctx) : client(ctx), server(ctx) {}
    asio::ip::tcp::socket client, server;
    std::array<char, 16384> up{}, down{};
    void close() {
      asio::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
    void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::array<char, 16384>& buf) {
      from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                  asio::error_code ec, std::size_t n) {
        if (ec) return self->close();
        asio::async_write(to, asio::buffer(buf.data(), n),
                          [self, &from, &to, &buf](asio::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->pump(from, to, buf);
                          });
      });
    }
  };

  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::post(ctx_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  void accept() {
    if (!acceptor_) return;
    auto session = std::make_shared<Session>(ctx_);
    acceptor_->async_accept(session->client, [this, session](asio::error_code ec) {
      if (ec) return;
      ++accepted_;
      asio::error_code connect_ec;
      session->server.connect(target_, connect_ec);
      if (connect_ec) {
        session->close();
      } else {
        sessions_.insert(session);
        session->pump(session->client, session->server, session->up);
        session->pump(session->server, session->client, session->down);
      }
      accept();
    });
  }

  asio::ip::tcp::endpoint target_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace velsar::store::test
