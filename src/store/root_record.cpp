/*
 * Builds root names and turns a root record's text into a DbRoot by taking its lines one after
 * another. The order of the next() calls is the record's layout, so moving or dropping one shifts
 * the fields after it. Up to the four ids a bad line rejects the whole record; after them it only
 * yields a default.
 */
#include "store/root_record.hpp"

#include "core/utf8.hpp"
#include "store/decimal.hpp"
#include "store/text_lines.hpp"

namespace velsar::store {

std::string db_root_name(std::string_view database) {
  return "db:" + std::string(database);
}

std::string meta_root_name(std::string_view database) {
  return "meta:" + std::string(database);
}

std::string parse_field(std::string_view line) {
  if (line.empty() || line == "-") return {};
  return std::string(line);
}

std::optional<DbRoot> DbRoot::decode(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  TextLines lines(bytes);
  DbRoot root;

  auto first = lines.next();
  if (!first) return std::nullopt;
  // Without a header the line just taken is already lead_number, so it is kept, not skipped: "42"
  // first gives format 1 and lead 42, while "velsar-root-v2" then "42" gives format 2 and lead 42.
  std::optional<std::string_view> lead_line = first;
  if (first->starts_with(kRootHeaderPrefix)) {
    auto format = parse_u32(first->substr(kRootHeaderPrefix.size()));
    if (!format) return std::nullopt;
    root.format = *format;
    lead_line = lines.next();
    if (!lead_line) return std::nullopt;
  }
  auto lead = parse_u64(*lead_line);
  if (!lead) return std::nullopt;
  root.lead_number = *lead;

  auto basis_line = lines.next();
  if (!basis_line) return std::nullopt;
  auto basis = parse_u64(*basis_line);
  if (!basis) return std::nullopt;
  root.basis_t = *basis;

  std::array<std::string_view, 4> id_lines;
  for (auto& line : id_lines) {
    auto l = lines.next();
    if (!l) return std::nullopt;
    line = *l;
  }
  // All four lines must be dashes; a mix goes on to the id parsing and rejects the record.
  const bool no_snapshot = id_lines[0] == "-" && id_lines[1] == "-" && id_lines[2] == "-" &&
                           id_lines[3] == "-";
  if (!no_snapshot) {
    auto a = BlobId::from_hex(id_lines[0]);
    auto b = BlobId::from_hex(id_lines[1]);
    auto c = BlobId::from_hex(id_lines[2]);
    auto d = BlobId::from_hex(id_lines[3]);
    if (!a || !b || !c || !d) return std::nullopt;
    root.roots = std::array<BlobId, 4>{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
  }

  if (auto l = lines.next()) root.extra_text_1 = parse_field(*l);
  if (auto l = lines.next()) root.extra_signed_1 = parse_i64(*l).value_or(0);
  if (auto l = lines.next()) root.extra_text_2 = parse_field(*l);
  if (auto l = lines.next()) root.extra_unsigned_1 = parse_u64(*l).value_or(0);
  // An unreadable number gives the same minimum as an absent line, so a stored 0 stays distinct
  // from both.
  if (auto l = lines.next()) {
    root.extra_signed_2 = parse_i64(*l).value_or(std::numeric_limits<std::int64_t>::min());
  }
  if (auto l = lines.next()) root.extra_unsigned_2 = parse_u64(*l).value_or(0);
  return root;
}

}  // namespace velsar::store
