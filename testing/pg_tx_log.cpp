// The transaction log as rows of the table velsar_tx_log, beside the published store's tables:
// (database, t) the key, the framed record the value. A row is committed before the transaction
// is acknowledged.
#include <libpq-fe.h>

#include <memory>

#include "core/format.hpp"
#include "testing/tx_log.hpp"

namespace velsar::standin {
namespace {

struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;
using Result = std::unique_ptr<PGresult, ResultClear>;

constexpr std::string_view kWhere = "table velsar_tx_log";

// The error of a statement, or empty when it succeeded.
std::string failure(PGconn* conn, const Result& r) {
  // Without a result, the error text is on the connection only.
  if (!r) return PQerrorMessage(conn);
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  return PQresultErrorMessage(r.get());
}

// Appends to the log of one database over a connection it owns. No transaction is opened, so each
// INSERT commits by itself before append() returns success; a second record with the same t fails
// on the primary key and leaves the first one as it was.
class PgTxLog final : public TxLog {
 public:
  PgTxLog(Conn conn, std::string database) : conn_(std::move(conn)), database_(std::move(database)) {}

  std::expected<void, std::string> append(const LogRecord& record) override {
    const std::string t = std::to_string(record.t);
    const std::string frame = frame_log_record(record);
    // t goes as decimal text that the server converts to bigint; the frame goes as binary with its
    // length, as it may hold zero bytes.
    const char* values[3] = {database_.c_str(), t.c_str(), frame.data()};
    const int lengths[3] = {0, 0, static_cast<int>(frame.size())};
    const int formats[3] = {0, 0, 1};
    Result r(PQexecParams(conn_.get(),
                          "INSERT INTO velsar_tx_log (database, t, record) VALUES ($1, $2, $3)", 3,
                          nullptr, values, lengths, formats, 0));
    if (std::string e = failure(conn_.get(), r); !e.empty())
      return std::unexpected(std::string(kWhere) + ": cannot append a record: " + e);
    return {};
  }

 private:
  Conn conn_;
  std::string database_;
};

}  // namespace

// Reads the whole log back and checks it before handing out a log that can be appended to. The
// connection passes to the PgTxLog only at the end, so each error return closes it and the caller
// gets no partial log.
std::expected<OpenedTxLog, std::string> open_pg_tx_log(const std::string& conninfo,
                                                       std::string_view database) {
  Conn conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return std::unexpected(std::string(kWhere) + ": " + PQerrorMessage(conn.get()));
  Result created(PQexec(conn.get(),
                        "SET client_min_messages = warning;"
                        "CREATE TABLE IF NOT EXISTS velsar_tx_log (database text NOT NULL, "
                        "t bigint NOT NULL, record bytea NOT NULL, PRIMARY KEY (database, t))"));
  if (std::string e = failure(conn.get(), created); !e.empty())
    return std::unexpected(std::string(kWhere) + ": " + e);

  const std::string name(database);
  const char* values[1] = {name.c_str()};
  Result rows(PQexecParams(conn.get(),
                           "SELECT t, record FROM velsar_tx_log WHERE database = $1 ORDER BY t", 1,
                           nullptr, values, nullptr, nullptr, 1));
  if (std::string e = failure(conn.get(), rows); !e.empty())
    return std::unexpected(std::string(kWhere) + ": " + e);
  OpenedTxLog out;
  const std::string where = std::string(kWhere) + " (database " + core::quoted(name) + ")";
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    // Binary results: t is an eight-byte big-endian integer.
    std::uint64_t t = 0;
    const char* t_bytes = PQgetvalue(rows.get(), i, 0);
    // The cast keeps bytes from 0x80 up from being sign-extended over the higher bits where char
    // is signed. Six zero bytes followed by 01 02 give 1 * 256 + 2 = 258.
    for (int k = 0; k < 8; ++k) t = (t << 8) | static_cast<std::uint8_t>(t_bytes[k]);
    const std::string_view bytes(PQgetvalue(rows.get(), i, 1),
                                 static_cast<std::size_t>(PQgetlength(rows.get(), i, 1)));
    auto frame = read_log_frame(bytes);
    // The order matters because the later checks read the frame: it must decode, fill the value
    // exactly, and carry the t of its key. A frame of 40 bytes in a value of 42 is refused, as two
    // bytes follow it.
    std::string defect;
    if (!frame) defect = frame.error().text;
    else if (frame->size != bytes.size()) defect = "bytes follow the record";
    else if (frame->record.t != t) defect = "it holds t " + std::to_string(frame->record.t);
    if (!defect.empty())
      return std::unexpected(where + ": damaged record of t " + std::to_string(t) + ": " + defect);
    out.records.push_back(std::move(frame->record));
  }
  if (auto order = check_log_order(out.records, where); !order) return std::unexpected(order.error());
  out.log = std::make_unique<PgTxLog>(std::move(conn), name);
  return out;
}

}  // namespace velsar::standin
