// Database root records: the root names a published database is found under, and DbRoot, the
// decoded text record the transactor writes under "db:" followed by the database name.
//
// The record is UTF-8 text, one field per line (see TextLines for the line rule): an optional
// header "velsar-root-v" followed by the format number; lead_number; basis_t; four root ids, or
// four lines "-" for "no snapshot"; then six optional trailing fields that never make a record
// malformed; anything after them is ignored. The system only reads root records.
//
// Plain functions and values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "store/blob_id.hpp"

namespace velsar::store {

// "db:" followed by the database name, unchanged.
std::string db_root_name(std::string_view database);
// "meta:" followed by the database name, unchanged: the metadata root (a wire-codec payload).
std::string meta_root_name(std::string_view database);

// The text fields' rule: the empty line and the line "-" give the empty text; any other line is
// copied unchanged.
std::string parse_field(std::string_view line);

inline constexpr std::string_view kRootHeaderPrefix = "velsar-root-v";

struct DbRoot {
  std::uint32_t format = 1;  // 1 for a record without header
  std::uint64_t lead_number = 0;
  std::uint64_t basis_t = 0;
  // None when the record names no snapshot; otherwise the first id is the EAVT index root.
  std::optional<std::array<BlobId, 4>> roots;
  std::string extra_text_1;
  std::int64_t extra_signed_1 = 0;
  std::string extra_text_2;
  std::uint64_t extra_unsigned_1 = 0;
  std::int64_t extra_signed_2 = std::numeric_limits<std::int64_t>::min();
  std::uint64_t extra_unsigned_2 = 0;

  // The record that `bytes` hold, or none when they are malformed: not UTF-8, empty, a header
  // without a valid 32-bit format number, a missing, empty or non-numeric lead_number or basis_t,
  // fewer than four root lines, or a root line that is neither an id nor one of four dashes.
  // Lines after the record's last field are not parsed (the whole text must still be UTF-8).
  static std::optional<DbRoot> decode(std::string_view bytes);

  friend bool operator==(const DbRoot&, const DbRoot&) = default;
};

}  // namespace velsar::store
