// The transaction log: record frames, and the log file as a crash leaves it (a torn last
// record, damage in the middle, another database's log, a newer format).
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "store/digest.hpp"
#include "testing/tx_log.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::standin {
namespace {

namespace fs = std::filesystem;

// The fields follow from t alone, so a test can rebuild an equal record later and compare it with
// what was read back. For t 1 the instant is -4, for t 7 it is 2.
LogRecord record(std::uint64_t t, bool with_schema = false) {
  LogRecord r;
  r.t = t;
  r.instant = -5 + static_cast<std::int64_t>(t);  // instants before 1970 are allowed
  r.next_entity_id = 1000 + t;
  r.datoms = "datoms of " + std::to_string(t);
  // The length is given because the text holds a zero byte: 6 + 1 + 11 = 18. Built from the bare
  // literal, the string would end at "schema".
  if (with_schema) r.schema = std::string("schema\0with a zero", 18);
  return r;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  // Truncating matters when the damaged bytes are shorter than the file, since the old tail would
  // otherwise stay behind them.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(LogFrame, RoundTripsEveryField) {
  for (const LogRecord& r : {record(1), record(7, true), LogRecord{}}) {
    const std::string frame = frame_log_record(r);
    // The extra bytes stand for whatever follows in a log. The reader must stop where the frame's
    // own length says and report that size, from which the next frame's start is found.
    auto read = read_log_frame(frame + "more");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->record, r);
    EXPECT_EQ(read->size, frame.size());
  }
}

// A frame around `payload` with a checksum that holds.
std::string frame_of(std::string_view payload) {
  std::string out(4, '\0');
  // The length is written with its high byte first: a payload of 300 bytes gives 00 00 01 2c.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((payload.size() >> (24 - 8 * i)) & 0xff);
  // Sixteen characters of the digest text follow the 4 length bytes, so the payload starts at byte
  // 20 of a frame.
  out += store::digest(payload).text().substr(0, 16);
  out += payload;
  return out;
}

TEST(LogFrame, DefectsAreNamed) {
  using Kind = LogFrameDefect::Kind;
  const std::string frame = frame_log_record(record(3, true));
  std::string flipped = frame;
  // The last byte belongs to the payload, so the length still fits and just the checksum
  // disagrees.
  flipped.back() ^= 1;
  const std::string payload = frame.substr(20);
  std::string newer = payload;
  // The first payload byte is the record format. The changed payload is framed again with a
  // matching checksum below, or the reader would report the checksum and not the format.
  newer[0] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string text;
  };
  // Cases built with frame_of have a correct length and checksum, so their defect lies in the
  // payload itself. Those cut from a finished frame fail earlier, on the length or the checksum.
  const std::vector<Case> cases = {
      {"empty", "", Kind::Truncated, "the frame is cut short"},
      {"length only", frame.substr(0, 4), Kind::Truncated, "the frame is cut short"},
      {"cut inside the payload", frame.substr(0, frame.size() - 1), Kind::Truncated,
       "the frame is cut short"},
      {"a flipped payload bit", flipped, Kind::Checksum, "the checksum does not match"},
      {"an empty payload", frame_of(""), Kind::Malformed, "the payload is empty"},
      {"a payload cut short", frame_of(payload.substr(0, 20)), Kind::Malformed,
       "the payload cannot be read"},
      {"bytes after the fields", frame_of(payload + "x"), Kind::Malformed,
       "the payload cannot be read"},
      {"a newer record format", frame_of(newer), Kind::NewerFormat,
       "record format 2 is newer than supported format 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_log_frame(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().text, c.text);
  }
}

// GoogleTest makes a new fixture object for each test, so each starts with its own directory and
// no log file in it.
class FileLog : public ::testing::Test {
 protected:
  fs::path path() const { return dir.path() / "txlog"; }

  OpenedTxLog open(std::string_view database = "shop") {
    auto opened = open_file_tx_log(path(), database);
    // An ASSERT cannot be used here because it returns without a value. A failure is recorded and
    // the caller gets an empty result.
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : OpenedTxLog{};
  }

  // A log holding records 1 to n, closed.
  void fill(std::uint64_t n) {
    // The log is a local, so it is closed on return and the file can then be read or rewritten.
    // Call this on a missing or empty log, because the records start again at t 1.
    auto opened = open();
    for (std::uint64_t t = 1; t <= n; ++t) ASSERT_TRUE(opened.log->append(record(t, t == 2)));
  }

  store::test::TempDir dir;
};

TEST_F(FileLog, RecordsSurviveReopening) {
  EXPECT_TRUE(open().records.empty());
  fill(3);
  auto opened = open();
  EXPECT_EQ(opened.records, (std::vector{record(1), record(2, true), record(3)}));
  EXPECT_EQ(opened.warning, "");
  ASSERT_TRUE(opened.log->append(record(4)));
  opened.log.reset();
  EXPECT_EQ(open().records.size(), 4u);
}

// A crash while the last record was written leaves part of it, or all of it with bytes that
// never reached the disk: dropped with a warning, and the next record follows the last whole one.
TEST_F(FileLog, ATornLastRecordIsDroppedWithAWarning) {
  struct Case {
    std::string name;
    // The second argument is the byte offset at which the last record's frame starts.
    std::function<std::string(std::string, std::size_t)> damage;  // of the file, last record at
  };
  // The first case keeps 2 of the 4 length bytes, the second loses the last 3 payload bytes, and
  // the third keeps the full size but breaks the checksum.
  const std::vector<Case> cases = {
      {"cut inside the length", [](std::string b, std::size_t at) { return b.substr(0, at + 2); }},
      {"cut inside the payload", [](std::string b, std::size_t) { return b.substr(0, b.size() - 3); }},
      {"last byte changed", [](std::string b, std::size_t) { b.back() ^= 0x55; return b; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, fill would append t 1 behind the records left by the case before.
    fs::remove(path());
    fill(2);
    const std::string whole = file_bytes(path());
    // The frame must be rebuilt with the schema, as fill writes it for t 2. Otherwise its size,
    // and so the offset, would be wrong.
    const std::size_t last = whole.size() - frame_log_record(record(2, true)).size();
    write_bytes(path(), c.damage(whole, last));
    {
      // The inner block closes this log before the file is opened again below.
      auto opened = open();
      EXPECT_EQ(opened.records, std::vector{record(1)});
      EXPECT_TRUE(opened.warning.starts_with(path().string() + ": dropped a torn last record at byte " +
                                             std::to_string(last)))
          << opened.warning;
      // The new record 2 has no schema, unlike the torn one, so the reopened log shows which of
      // them was kept. The empty warning there shows that no torn bytes remain.
      ASSERT_TRUE(opened.log->append(record(2)));
    }
    auto again = open();
    EXPECT_EQ(again.records, (std::vector{record(1), record(2)}));
    EXPECT_EQ(again.warning, "");
  }
}

// Anything else the log cannot read stops the opening with a message naming the file.
TEST_F(FileLog, WhatCannotBeReadIsRefusedWithItsReason) {
  struct Case {
    std::string name;
    std::function<std::string(std::string, std::size_t)> change;  // of the file; record 1 at
    std::string message;  // after the path and ": "
  };
  // The first line takes 17 bytes and the second 5, so record 1 starts at byte 22. The replaced
  // headers below have the same length, which keeps substr(22) right for them.
  const std::string header = "velsar-tx-log-v1\nshop\n";
  // In the first case the changed byte is 25 into the frame, past its 20 leading bytes and so in
  // the payload. Records 2 and 3 follow it, so it cannot pass for a torn end and is refused.
  const std::vector<Case> cases = {
      {"a damaged middle record",
       [](std::string b, std::size_t at) { b[at + 25] ^= 1; return b; },
       "damaged record at byte 22: the checksum does not match"},
      {"another database's log",
       [](std::string b, std::size_t) { return "velsar-tx-log-v1\nshoe\n" + b.substr(22); },
       "this is the log of database \"shoe\", not of \"shop\""},
      {"a newer format",
       [](std::string b, std::size_t) { return "velsar-tx-log-v2\nshop\n" + b.substr(22); },
       "log format 2 is newer than supported format 1"},
      {"no header", [](std::string, std::size_t) { return std::string("hello"); },
       "not a transaction log (its header is missing)"},
      {"a record out of order",
       [](std::string b, std::size_t) { return b + frame_log_record(record(7)); },
       "the record of t 7 follows the record of t 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    fill(3);
    const std::string whole = file_bytes(path());
    // The offsets in the cases rest on this exact header, so a changed header stops the test here.
    ASSERT_TRUE(whole.starts_with(header));
    write_bytes(path(), c.change(whole, header.size()));
    // The fixture's open() would count the expected refusal as a failure, so the log is opened
    // directly.
    auto opened = open_file_tx_log(path(), "shop");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), path().string() + ": " + c.message);
  }
}

}  // namespace
}  // namespace velsar::standin
