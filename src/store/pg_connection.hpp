// PgConnection: one libpq connection driven by the run time without blocking a thread.
//
// The connection's socket is watched by Asio (a posix::stream_descriptor over libpq's socket,
// released, never closed, when the wait is over: the socket is libpq's). Opening uses
// PQconnectStart/PQconnectPoll; a statement is sent with PQsendQueryParams and its results read
// with PQconsumeInput/PQgetResult in non-blocking mode. libpq's notices are dropped, never
// printed. Error texts are libpq's, trimmed, with the password taken out.
//
// Thread safety: one task uses a connection at a time (the pool hands it to one holder).
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace velsar::store {

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

class PgConnection {
 public:
  // Opens one connection, trying each libpq connection string of `attempts` in order until one
  // succeeds (see PgSettings::attempts). `timeout_seconds` > 0 bounds each attempt. The error is
  // the text of every failed attempt, joined by "; ", with `password` redacted.
  // The attempt strings are wiped as soon as libpq has them.
  static asio::awaitable<std::expected<std::unique_ptr<PgConnection>, std::string>> open(
      std::vector<std::string> attempts, std::string password, int timeout_seconds);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Runs `sql` with one parameter, `param`, sent as text in binary form (its bytes exactly, so a
  // NUL byte or invalid UTF-8 is the server's to refuse), and asks for binary results. Returns
  // the statement's result; a statement that failed, a lost connection or an unexpected number
  // of results is the error text.
  // REQUIRES: usable().
  asio::awaitable<std::expected<PgResult, std::string>> query_one_param(const char* sql,
                                                                       std::string_view param);

  // Whether the connection can take a statement now. Sends nothing: input that the server sent
  // while the connection was idle (a shutdown notice, the end of the stream) is read without
  // waiting, so a connection the server or the network closed shows as not usable.
  bool usable();

 private:
  PgConnection(PGconn* conn, std::string password);
  enum class Wait { Read, Write };
  asio::awaitable<void> wait(Wait what);
  std::string error_text() const;

  PGconn* conn_;
  std::string password_;
  std::optional<asio::posix::stream_descriptor> socket_;
};

}  // namespace velsar::store
