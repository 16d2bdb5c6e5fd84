#include "query/pull_pattern.hpp"

#include <string>
#include <utility>

#include "db/db.hpp"

namespace velsar::query {

using core::Edn;

namespace {

QueryError parse_error(std::string text) { return QueryError::parse(std::move(text)); }

QueryError with_printed(const char* prefix, const Edn& x) {
  std::string text = prefix;
  core::append_printed(text, x);
  return parse_error(std::move(text));
}

bool is_db_id(const core::Keyword& k) { return k.ns && *k.ns == "db" && k.name == "id"; }

bool is_symbol(const Edn& x, std::string_view text) {
  return x.is_symbol() && x.as_symbol() == text;
}

// True when `e` nests deeper than `limit` collection levels, counted as core::edn_depth counts
// them. It stops descending at the limit, so its recursion is bounded by limit + 1 calls, and a
// small pattern costs a visit of its few nodes.
bool nests_deeper(const Edn& e, std::size_t limit) {
  switch (e.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set:
      if (limit == 0) return true;
      for (const Edn& x : e.items()) {
        if (nests_deeper(x, limit - 1)) return true;
      }
      return false;
    case Edn::Kind::Map:
      if (limit == 0) return true;
      for (const auto& [key, value] : e.as_map()) {
        if (nests_deeper(key, limit - 1) || nests_deeper(value, limit - 1)) return true;
      }
      return false;
    case Edn::Kind::Tagged:
      return limit == 0 || nests_deeper(e.as_tagged().value, limit - 1);
    default:
      return false;
  }
}

// resolve_attr into `out`, which keeps its other fields.
QueryResult<void> resolve_into(const db::Db& db, const core::Keyword& keyword, PullAttr& out) {
  if (!keyword.name.empty() && keyword.name.front() == '_') {
    core::Keyword forward(keyword.ns, keyword.name.substr(1));
    auto id = db.idents().entid(forward);
    if (!id) return std::unexpected(QueryError::unknown_ident(std::move(forward)));
    out.kind = PullAttr::Kind::Reverse;
    out.id = *id;
    out.keyword = keyword;
    return {};
  }
  auto id = db.idents().entid(keyword);
  if (!id) return std::unexpected(QueryError::unknown_ident(keyword));
  out.kind = PullAttr::Kind::Forward;
  out.id = *id;
  out.keyword = keyword;
  return {};
}

// parse_attr_spec into `out`, a fresh spec whose `sub` the caller has set. Specs are built where
// they end up, in the pattern's list, rather than moved there.
QueryResult<void> attr_spec_into(const db::Db& db, const Edn& spec, PullSpec& out) {
  if (spec.is_keyword()) return resolve_into(db, spec.as_keyword(), out.attr);
  if (!spec.is_vector()) return std::unexpected(with_printed("bad attribute spec ", spec));
  const Edn::Items& items = spec.as_vector();
  if (items.empty()) return std::unexpected(parse_error("empty attribute spec"));
  if (!items.front().is_keyword()) {
    return std::unexpected(with_printed("bad attribute spec ", spec));
  }
  auto resolved = resolve_into(db, items.front().as_keyword(), out.attr);
  if (!resolved) return resolved;
  for (std::size_t i = 1; i < items.size(); i += 2) {
    if (i + 1 >= items.size()) {
      return std::unexpected(parse_error("attribute option requires a value"));
    }
    const Edn& option = items[i];
    const Edn& value = items[i + 1];
    const std::string* name = option.is_keyword() ? &option.as_keyword().name : nullptr;
    if (name != nullptr && *name == "as") {
      out.alias = value;
    } else if (name != nullptr && *name == "limit") {
      if (value.is_nil()) {
        out.limit = PullLimit::unlimited();
      } else if (value.is_long() && value.as_long() >= 0) {
        out.limit = PullLimit::of(static_cast<std::uint64_t>(value.as_long()));
      } else {
        return std::unexpected(parse_error("bad :limit value"));
      }
    } else if (name != nullptr && *name == "default") {
      out.default_ = value;
    } else {
      return std::unexpected(with_printed("unknown attribute option ", option));
    }
  }
  return {};
}

// The sub-selection an entry value of a map element asks for.
QueryResult<SubSelect> sub_select(const db::Db& db, const Edn& value);

// REQUIRES: `pattern` nests no deeper than kMaxPullPatternDepth, so recursion is bounded.
QueryResult<PullPattern> parse_checked(const db::Db& db, const Edn& pattern) {
  if (!pattern.is_list() && !pattern.is_vector()) {
    return std::unexpected(parse_error("pull pattern must be a vector"));
  }
  PullPattern out;
  out.specs.reserve(pattern.items().size());
  for (const Edn& x : pattern.items()) {
    switch (x.kind()) {
      case Edn::Kind::Keyword: {
        if (is_db_id(x.as_keyword())) {
          out.db_id = true;
          break;
        }
        auto resolved = resolve_into(db, x.as_keyword(), out.specs.emplace_back().attr);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        break;
      }
      case Edn::Kind::Symbol:
        if (x.as_symbol() != "*") return std::unexpected(with_printed("bad pull spec ", x));
        out.wildcard = true;
        break;
      case Edn::Kind::Vector: {
        auto parsed = attr_spec_into(db, x, out.specs.emplace_back());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        break;
      }
      case Edn::Kind::Map:
        for (const auto& [key, value] : x.as_map()) {
          auto sub = sub_select(db, value);
          if (!sub) return std::unexpected(std::move(sub.error()));
          PullSpec& spec = out.specs.emplace_back();
          spec.sub = std::move(*sub);
          auto parsed = attr_spec_into(db, key, spec);
          if (!parsed) return std::unexpected(std::move(parsed.error()));
        }
        break;
      default:
        return std::unexpected(with_printed("bad pull spec ", x));
    }
  }
  return out;
}

QueryResult<SubSelect> sub_select(const db::Db& db, const Edn& value) {
  if (value.is_long()) {
    if (value.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
    return SubSelect::of_depth(static_cast<std::uint64_t>(value.as_long()));
  }
  if (is_symbol(value, "...")) return SubSelect::unbounded();
  auto nested = parse_checked(db, value);
  if (!nested) return std::unexpected(std::move(nested.error()));
  return SubSelect::of_nested(std::move(*nested));
}

}  // namespace

SubSelect SubSelect::of_nested(PullPattern pattern) {
  return {Kind::Nested, 0, std::make_shared<const PullPattern>(std::move(pattern))};
}

bool SubSelect::operator==(const SubSelect& other) const {
  if (kind != other.kind || depth != other.depth) return false;
  if (kind != Kind::Nested) return true;
  if (nested == other.nested) return true;
  return nested && other.nested && *nested == *other.nested;
}

QueryResult<PullAttr> resolve_attr(const db::Db& db, const core::Keyword& keyword) {
  PullAttr out;
  auto resolved = resolve_into(db, keyword, out);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return out;
}

QueryResult<PullSpec> parse_attr_spec(const db::Db& db, const Edn& spec, SubSelect sub) {
  PullSpec out;
  out.sub = std::move(sub);
  auto parsed = attr_spec_into(db, spec, out);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return out;
}

QueryResult<PullPattern> parse_pattern(const db::Db& db, const Edn& pattern) {
  if (nests_deeper(pattern, kMaxPullPatternDepth)) {
    return std::unexpected(parse_error("pull pattern nests deeper than " +
                                       std::to_string(kMaxPullPatternDepth) + " levels"));
  }
  return parse_checked(db, pattern);
}

}  // namespace velsar::query
