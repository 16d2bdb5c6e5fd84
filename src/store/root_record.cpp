#include "store/root_record.hpp"

#include "core/utf8.hpp"
#include "store/text_lines.hpp"

namespace velsar::store {

namespace {

// Decimal digits with an optional leading "+" (and "-" when `allow_minus`), at least one digit;
// the magnitude must not exceed `max_magnitude`. Returns the magnitude and whether it is negative.
struct Parsed {
  std::uint64_t magnitude;
  bool negative;
};
std::optional<Parsed> parse_decimal(std::string_view s, bool allow_minus,
                                    std::uint64_t max_magnitude) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max_magnitude - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return Parsed{n, negative};
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  auto p = parse_decimal(s, false, std::numeric_limits<std::uint64_t>::max());
  if (!p) return std::nullopt;
  return p->magnitude;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto p = parse_decimal(s, false, std::numeric_limits<std::uint32_t>::max());
  if (!p) return std::nullopt;
  return static_cast<std::uint32_t>(p->magnitude);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  // The magnitude of the smallest value is one more than that of the largest.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  auto p = parse_decimal(s, true, kMinMagnitude);
  if (!p) return std::nullopt;
  if (!p->negative) {
    if (p->magnitude == kMinMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(p->magnitude);
  }
  if (p->magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(p->magnitude);
}

}  // namespace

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
  if (auto l = lines.next()) {
    root.extra_signed_2 = parse_i64(*l).value_or(std::numeric_limits<std::int64_t>::min());
  }
  if (auto l = lines.next()) root.extra_unsigned_2 = parse_u64(*l).value_or(0);
  return root;
}

}  // namespace velsar::store
