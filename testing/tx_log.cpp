/*
 * Turns log records into framed bytes and back, and checks that a run of records has no gap in t.
 * frame_log_record builds the payload first, because the length and the checksum in front of it
 * are both computed from it. read_log_frame bounds the length, then verifies the checksum, and
 * only then parses the fields through Cursor. The two functions must agree on the order and width
 * of the fields. No state is kept between calls.
 */
#include "testing/tx_log.hpp"

#include <bit>

#include "core/sortable.hpp"
#include "store/digest.hpp"

namespace velsar::standin {
namespace {

// The version byte a payload begins with.
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kChecksumBytes = 16;

std::string checksum(std::string_view payload) {
  return std::string(store::digest(payload).text().substr(0, kChecksumBytes));
}

void put_u32(std::uint32_t n, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Reads the fields of a payload front to back; every read is checked against the bytes left.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}
  // A big-endian unsigned integer of sizeof(T) bytes.
  template <class T>
  bool big_endian(T& out) {
    // A failed read here leaves both `out` and the cursor as they were.
    if (rest_.size() < sizeof(T)) return false;
    out = 0;
    // The inner cast stops a byte of 0x80 or more from being sign-extended over the bits already
    // gathered. The bytes 01 02 give (1 << 8) | 2 = 258.
    for (std::size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>((out << 8) | static_cast<std::uint8_t>(rest_[i]));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool bytes(std::string& out) {
    std::uint32_t n = 0;
    // `n` is compared with what remains after the length itself; without this check substr would
    // silently shorten the field. When it fails the length is already consumed, so the cursor must
    // not be read further.
    if (!big_endian(n) || n > rest_.size()) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string frame_log_record(const LogRecord& record) {
  std::string payload;
  payload.push_back(static_cast<char>(kRecordVersion));
  core::encode_into(record.t, payload);
  // The cast keeps the bit pattern, so an instant before 1970 survives; the reader restores the
  // sign with bit_cast.
  core::encode_into(static_cast<std::uint64_t>(record.instant), payload);
  core::encode_into(record.next_entity_id, payload);
  put_u32(static_cast<std::uint32_t>(record.datoms.size()), payload);
  payload += record.datoms;
  // The flag keeps "no schema" (0) apart from a present but empty one (1 and a zero length).
  payload.push_back(record.schema ? 1 : 0);
  if (record.schema) {
    put_u32(static_cast<std::uint32_t>(record.schema->size()), payload);
    payload += *record.schema;
  }
  std::string frame;
  frame.reserve(kLengthBytes + kChecksumBytes + payload.size());
  put_u32(static_cast<std::uint32_t>(payload.size()), frame);
  frame += checksum(payload);
  frame += payload;
  return frame;
}

std::expected<LogFrame, LogFrameDefect> read_log_frame(std::string_view bytes) {
  using Kind = LogFrameDefect::Kind;
  Cursor head(bytes);
  std::uint32_t length = 0;
  if (bytes.size() < kLengthBytes + kChecksumBytes || !head.big_endian(length))
    return std::unexpected(LogFrameDefect{Kind::Truncated, "the frame is cut short"});
  // The check above guarantees at least 20 bytes, so the subtraction cannot wrap. With 50 bytes at
  // hand, a length up to 30 passes.
  if (length > bytes.size() - kLengthBytes - kChecksumBytes)
    return std::unexpected(LogFrameDefect{Kind::Truncated, "the frame is cut short"});
  const std::string_view sum = bytes.substr(kLengthBytes, kChecksumBytes);
  const std::string_view payload = bytes.substr(kLengthBytes + kChecksumBytes, length);
  if (checksum(payload) != sum)
    return std::unexpected(LogFrameDefect{Kind::Checksum, "the checksum does not match",
                                          kLengthBytes + kChecksumBytes + length});

  LogFrame frame;
  frame.size = kLengthBytes + kChecksumBytes + length;
  Cursor c(payload);
  std::uint8_t version = 0;
  std::uint64_t instant = 0;
  std::uint8_t has_schema = 0;
  if (!c.big_endian(version)) return std::unexpected(LogFrameDefect{Kind::Malformed, "the payload is empty"});
  // Tested before the other fields are read, so that a newer layout is reported as NewerFormat and
  // not as Malformed.
  if (version > kRecordVersion)
    return std::unexpected(LogFrameDefect{
        Kind::NewerFormat, "record format " + std::to_string(version) +
                               " is newer than supported format " + std::to_string(kRecordVersion)});
  LogRecord& r = frame.record;
  // The && chain stops at the first failed read. Version 0 also ends here, as Malformed.
  bool ok = version == kRecordVersion && c.big_endian(r.t) && c.big_endian(instant) && c.big_endian(r.next_entity_id) &&
            c.bytes(r.datoms) && c.big_endian(has_schema) && has_schema <= 1;
  if (ok && has_schema == 1) ok = c.bytes(r.schema.emplace());
  // Bytes left over after the last field are refused even though the checksum held.
  if (!ok || !c.done())
    return std::unexpected(LogFrameDefect{Kind::Malformed, "the payload cannot be read"});
  r.instant = std::bit_cast<std::int64_t>(instant);
  return frame;
}

std::expected<void, std::string> check_log_order(const std::vector<LogRecord>& records,
                                                 std::string_view where) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].t != records[i - 1].t + 1)
      return std::unexpected(std::string(where) + ": the record of t " +
                             std::to_string(records[i].t) + " follows the record of t " +
                             std::to_string(records[i - 1].t));
  }
  // Testing the first record is enough, since each later t is one above its predecessor. A log may
  // start above 1: 5, 6, 7 passes.
  if (!records.empty() && records.front().t == 0)
    return std::unexpected(std::string(where) + ": a record holds t 0");
  return {};
}

}  // namespace velsar::standin
