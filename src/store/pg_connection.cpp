/*
 * Opens a PostgreSQL connection and runs one-parameter statements on it in coroutines that suspend
 * until libpq's socket is ready. PgConnection::open works through the connection strings with
 * open_one; the first to succeed is switched to non-blocking mode and passes to a PgConnection.
 * query_one_param then sends, flushes and reads until libpq has no more results, suspending in
 * wait whenever the socket is not ready. Reading to that end brings the connection back to the
 * idle state that usable demands before another statement.
 */
#include "store/pg_connection.hpp"

#include <openssl/crypto.h>
#include <poll.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "store/pg_settings.hpp"

namespace velsar::store {

namespace {

using namespace asio::experimental::awaitable_operators;

// PostgreSQL's built-in type number for text; stating it keeps the server from inferring the
// parameter's type from the statement.
constexpr Oid kTextOid = 25;

void ignore_notice(void*, const char*) {}

// Strips line feeds and spaces from the end only, so "refused\n" becomes "refused" while the line
// breaks inside a longer libpq message stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Watches `fd` for one wait, then lets go of it without closing it.
class Watched {
 public:
  // The stream_descriptor takes ownership of the descriptor and would close it when destroyed. The
  // release in the destructor prevents that on every way out of the scope, including an exception
  // from a cancelled wait.
  explicit Watched(int fd) : sd_(runtime::executor(), fd) {}
  ~Watched() { sd_.release(); }
  asio::posix::stream_descriptor& get() { return sd_; }

 private:
  asio::posix::stream_descriptor sd_;
};

// open_one deals with the OK and FAILED states before it waits, so what is not WRITING here is a
// wait for reading.
asio::posix::stream_descriptor::wait_type wait_type(PostgresPollingStatusType status) {
  return status == PGRES_POLLING_WRITING ? asio::posix::stream_descriptor::wait_write
                                         : asio::posix::stream_descriptor::wait_read;
}

// PQfinish is needed even for a connection that failed to open, so each early return in open_one
// frees it through this deleter.
struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

// One attempt at opening: drives PQconnectPoll until it succeeds or fails. The socket may change
// between polls (libpq tries the hosts in turn), so each wait watches the current one.
asio::awaitable<std::expected<ConnPtr, std::string>> open_one(std::string conninfo,
                                                              int timeout_seconds) {
  ConnPtr conn(PQconnectStart(conninfo.c_str()));
  // libpq has parsed the string into its own storage by now, so this copy, which may hold the
  // password, can go before the first suspension.
  OPENSSL_cleanse(conninfo.data(), conninfo.size());
  if (!conn) co_return std::unexpected(std::string("out of memory"));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  // A connection already bad after the start, for example from a malformed string, must not be
  // polled.
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return std::unexpected(trimmed(PQerrorMessage(conn.get())));
  }
  // One timer covers the whole attempt, not each wait: with a timeout of 10 seconds and waits of 4
  // seconds each, the third wait is cut short after 2. Zero or a negative value leaves the timer
  // out.
  std::optional<asio::steady_timer> deadline;
  if (timeout_seconds > 0) {
    deadline.emplace(runtime::executor(), std::chrono::seconds(timeout_seconds));
  }
  // libpq's protocol for PQconnectPoll: before the first poll, act as if it had returned WRITING.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) co_return conn;
    if (status == PGRES_POLLING_FAILED) {
      co_return std::unexpected(trimmed(PQerrorMessage(conn.get())));
    }
    const int fd = PQsocket(conn.get());
    if (fd < 0) co_return std::unexpected(trimmed(PQerrorMessage(conn.get())));
    {
      // This scope ends before PQconnectPoll runs, because that call may close the socket and open
      // another; Asio must have let go of the old one by then.
      Watched socket(fd);
      if (deadline) {
        auto ready = co_await (socket.get().async_wait(wait_type(status), asio::use_awaitable) ||
                               deadline->async_wait(asio::use_awaitable));
        // The operator || cancels the slower wait and returns a variant; index 1 means that the
        // timer came first.
        if (ready.index() == 1) {
          co_return std::unexpected("timeout expired after " + std::to_string(timeout_seconds) +
                                    " seconds");
        }
      } else {
        co_await socket.get().async_wait(wait_type(status), asio::use_awaitable);
      }
    }
    status = PQconnectPoll(conn.get());
  }
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<PgConnection>, std::string>> PgConnection::open(
    std::vector<std::string> attempts, std::string password, int timeout_seconds) {
  std::string errors;
  for (std::string& conninfo : attempts) {
    auto conn = co_await open_one(std::move(conninfo), timeout_seconds);
    OPENSSL_cleanse(conninfo.data(), conninfo.size());
    if (conn) {
      for (std::string& rest : attempts) OPENSSL_cleanse(rest.data(), rest.size());
      // Without this, sending a statement could block the thread on a full socket; with it,
      // PQflush reports what is left to send.
      if (PQsetnonblocking(conn->get(), 1) != 0) {
        co_return std::unexpected(redact(trimmed(PQerrorMessage(conn->get())), password));
      }
      // Ownership moves from the ConnPtr to the PgConnection, which keeps the password so that it
      // can redact later error texts.
      co_return std::unique_ptr<PgConnection>(new PgConnection(conn->release(), password));
    }
    if (!errors.empty()) errors += "; ";
    errors += redact(conn.error(), password);
  }
  OPENSSL_cleanse(password.data(), password.size());
  co_return std::unexpected(std::move(errors));
}

PgConnection::PgConnection(PGconn* conn, std::string password)
    : conn_(conn), password_(std::move(password)) {}

PgConnection::~PgConnection() {
  // The order matters: PQfinish closes the socket, so the descriptor must give it up first or it
  // would be closed a second time.
  if (socket_) socket_->release();
  PQfinish(conn_);
  OPENSSL_cleanse(password_.data(), password_.size());
}

std::string PgConnection::error_text() const {
  return redact(trimmed(PQerrorMessage(conn_)), password_);
}

asio::awaitable<void> PgConnection::wait(Wait what) {
  const int fd = PQsocket(conn_);
  // The descriptor is kept from one wait to the next, and replaced only when libpq reports a
  // different socket.
  if (socket_ && socket_->native_handle() != fd) {
    socket_->release();
    socket_.reset();
  }
  if (!socket_) socket_.emplace(runtime::executor(), fd);
  co_await socket_->async_wait(what == Wait::Read ? asio::posix::stream_descriptor::wait_read
                                                  : asio::posix::stream_descriptor::wait_write,
                               asio::use_awaitable);
}

bool PgConnection::usable() {
  // A running statement or an open transaction also counts as not usable, so a connection
  // abandoned halfway is never taken for an idle one.
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // Reads whatever arrived while idle; an end of stream makes libpq mark the connection bad.
  for (int round = 0; round < 4; ++round) {
    // The zero timeout makes poll return at once, and the four rounds bound the work even if the
    // server keeps sending.
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    const int ready = ::poll(&p, 1, 0);
    if (ready <= 0) break;
    if (PQconsumeInput(conn_) == 0) return false;
    if (PQstatus(conn_) != CONNECTION_OK) return false;
  }
  // Anything left unread is not a statement's: leave it to the next statement's reading.
  return PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_);
}

asio::awaitable<std::expected<PgResult, std::string>> PgConnection::query_one_param(
    const char* sql, std::string_view param) {
  const Oid types[1] = {kTextOid};
  // The binary format goes by the length given, so the view needs no terminating NUL.
  const char* values[1] = {param.data()};
  const int lengths[1] = {static_cast<int>(param.size())};
  const int formats[1] = {1};
  if (param.size() > static_cast<std::size_t>(INT32_MAX)) {
    co_return std::unexpected(std::string("parameter is too long"));
  }
  if (PQsendQueryParams(conn_, sql, 1, types, values, lengths, formats, 1) == 0) {
    co_return std::unexpected(error_text());
  }
  // PQflush returns 1 while part of the statement is still queued; reading starts once it returns
  // 0.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) co_return std::unexpected(error_text());
    co_await wait(Wait::Write);
  }
  PgResult result;
  std::string failure;
  // PQgetResult must be called until it returns null, even after a failure, or libpq would refuse
  // the next statement.
  for (;;) {
    while (PQisBusy(conn_)) {
      co_await wait(Wait::Read);
      // This leaves the statement unfinished, so usable() will turn the connection down
      // afterwards.
      if (PQconsumeInput(conn_) == 0) co_return std::unexpected(error_text());
    }
    PgResult next(PQgetResult(conn_));
    if (!next) break;
    const ExecStatusType status = PQresultStatus(next.get());
    // Only the first row result is kept. If a second one follows, it sets the failure and discards
    // the first; a third changes nothing, since the first failure stands.
    if (status == PGRES_TUPLES_OK && !result && failure.empty()) {
      result = std::move(next);
    } else if (failure.empty()) {
      failure = status == PGRES_TUPLES_OK
                    ? std::string("the statement returned more than one result")
                    : redact(trimmed(PQresultErrorMessage(next.get())), password_);
      // A result without rows that is not an error, such as that of a plain command, carries no
      // message, so the connection's text is used.
      if (failure.empty()) failure = error_text();
      result.reset();
    }
  }
  if (!failure.empty()) co_return std::unexpected(std::move(failure));
  if (!result) co_return std::unexpected(error_text());
  co_return result;
}

}  // namespace velsar::store
