// The development transactor's transaction log: every committed transaction, kept durable before
// it is acknowledged, so that a restart over the same store continues where it was.
//
// A record holds what the transactor needs to redo the transaction on top of the snapshot it
// published before: its t, its instant, the first entity id left free after it, its datom
// payload and, when it changed the schema or the idents, the schema payload after it. Records
// are framed (a four-byte big-endian payload length, a checksum of 16 hexadecimal digits of the
// payload's BLAKE3 digest, the payload) so that a torn or damaged record is found on reading.
//
// Two homes: a file beside the published store (open_file_tx_log), appended to and synced with
// fdatasync before each acknowledgement, and a table of the PostgreSQL database that holds the
// published store (open_pg_tx_log), one row per record committed before the acknowledgement.
//
// A TxLog is used by one thread at a time (the transactor appends under its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace velsar::standin {

struct LogRecord {
  std::uint64_t t = 0;
  std::int64_t instant = 0;
  core::EntityId next_entity_id = 0;  // the first entity id free after this transaction
  std::string datoms;                 // the datom list payload, as reports carry it
  std::optional<std::string> schema;  // the schema payload after it, when the naming changed

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// The framed form of `record`, as both logs store it.
std::string frame_log_record(const LogRecord& record);

// What is wrong with a frame; its text completes "damaged record ...: ".
struct LogFrameDefect {
  enum class Kind {
    Truncated,    // the bytes end inside the frame
    Checksum,     // the payload does not match its checksum
    Malformed,    // the checksum holds but the payload cannot be read
    NewerFormat,  // written by a newer development server
  };
  Kind kind;
  std::string text;
  std::size_t frame_size = 0;  // for Checksum: the bytes the frame announces
};

struct LogFrame {
  LogRecord record;
  std::size_t size = 0;  // bytes of the frame
};

// Reads the frame at the front of `bytes` (more bytes may follow it).
std::expected<LogFrame, LogFrameDefect> read_log_frame(std::string_view bytes);

class TxLog {
 public:
  virtual ~TxLog() = default;
  // Makes `record` durable after the records before it. On failure nothing of it is kept and
  // the message says what failed.
  virtual std::expected<void, std::string> append(const LogRecord& record) = 0;
};

struct OpenedTxLog {
  std::unique_ptr<TxLog> log;
  std::vector<LogRecord> records;  // every record held, in t order, t consecutive
  std::string warning;             // a torn last record dropped, or empty
};

// Opens the log file at `path` for `database`, creating it when missing (the file and its
// directory entry synced). A torn last record (a write the crash cut short) is dropped from the
// file and reported in `warning`. Fails with a message naming the file and what is wrong: a log
// of another database, a header of a newer format, a damaged record with records after it, t
// values that do not follow each other, an I/O error.
std::expected<OpenedTxLog, std::string> open_file_tx_log(const std::filesystem::path& path,
                                                         std::string_view database);

// Opens the log of `database` in the table velsar_tx_log of the PostgreSQL database of
// `conninfo` (created when missing). Fails with a message naming the table and what is wrong
// (a damaged record, a gap in t), or libpq's text; the connection string never appears.
std::expected<OpenedTxLog, std::string> open_pg_tx_log(const std::string& conninfo,
                                                       std::string_view database);

// Checks the records of a log in order: consecutive t from the first. The message names the
// record that breaks the order, after `where` (the file or the table).
std::expected<void, std::string> check_log_order(const std::vector<LogRecord>& records,
                                                 std::string_view where);

}  // namespace velsar::standin
