#include "query/pull.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/index.hpp"
#include "db/db.hpp"
#include "db/indexes.hpp"
#include "query/boundary.hpp"

namespace velsar::query {

using core::Datom;
using core::Edn;
using core::EntityId;
using core::Value;

namespace {

Edn db_id_key() { return Edn::keyword(core::Keyword(std::string("db"), std::string("id"))); }

// The entity number as a Long, clamped to 2^63-1.
Edn entity_number(EntityId e) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Edn::long_(static_cast<std::int64_t>(std::min<std::uint64_t>(e, kMax)));
}

// {:db/id e}
Edn ref_map(EntityId e) {
  Edn::Entries entries;
  entries.emplace_back(db_id_key(), entity_number(e));
  return Edn::map(std::move(entries));
}

Edn entry_key(const PullSpec& spec) {
  return spec.alias ? *spec.alias : Edn::keyword(spec.attr.keyword);
}

// How many values a spec keeps.
std::uint64_t limit_of(const PullSpec& spec) {
  switch (spec.limit.kind) {
    case PullLimit::Kind::Unset:
      return kDefaultPullLimit;
    case PullLimit::Kind::Count:
      return spec.limit.count;
    case PullLimit::Kind::Unlimited:
      break;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

std::optional<Edn::Entry> default_entry(const PullSpec& spec) {
  if (!spec.default_) return std::nullopt;
  return Edn::Entry{entry_key(spec), *spec.default_};
}

// The pattern a component reference expands with: every attribute, and :db/id.
const PullPattern& component_pattern() {
  static const PullPattern pattern{{}, true, true};
  return pattern;
}

// Keeps `e` on the path for the lifetime of the guard, on success and failure alike.
class OnPath {
 public:
  OnPath(PullPath& path, EntityId e) : path_(path) { path_.push(e); }
  ~OnPath() { path_.pop(); }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;

 private:
  PullPath& path_;
};

class Nesting {
 public:
  explicit Nesting(PullPath& path) : path_(path) { path_.enter(); }
  ~Nesting() { path_.leave(); }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  PullPath& path_;
};

// `pattern` one level further down a recursion on the forward attribute `attr`: every spec on
// that attribute with Depth d has Depth d - 1 (not below 0). Null when nothing changes, so the
// caller can keep using `pattern` itself.
std::optional<PullPattern> one_level_down(const PullPattern& pattern, EntityId attr) {
  auto changes = [attr](const PullSpec& s) {
    return s.attr.kind == PullAttr::Kind::Forward && s.attr.id == attr &&
           s.sub.kind == SubSelect::Kind::Depth && s.sub.depth > 0;
  };
  if (std::none_of(pattern.specs.begin(), pattern.specs.end(), changes)) return std::nullopt;
  PullPattern copy = pattern;
  for (PullSpec& s : copy.specs) {
    if (changes(s)) --s.sub.depth;
  }
  return copy;
}

// A referrer of a reverse spec, by the spec's sub-selection.
QueryResult<Edn> render_referrer(const db::Db& db, const PullSpec& spec, EntityId x,
                                 PullPath& path) {
  switch (spec.sub.kind) {
    case SubSelect::Kind::Plain:
      return ref_map(x);
    case SubSelect::Kind::Nested:
      return pull_entity(db, *spec.sub.nested, x, path);
    case SubSelect::Kind::Unbounded:
    case SubSelect::Kind::Depth:
      break;
  }
  return std::unexpected(QueryError::parse("recursion is not supported on reverse refs"));
}

QueryResult<std::optional<Edn::Entry>> forward_spec(const db::Db& db, const PullSpec& spec,
                                                    const PullPattern& pattern,
                                                    std::span<const Datom* const> datoms,
                                                    PullPath& path) {
  const EntityId a = spec.attr.id;
  const core::Attribute* attr = db.schema().find(a);
  const bool many = attr == nullptr || attr->cardinality == core::Cardinality::Many;
  const bool is_ref = attr != nullptr && attr->value_type == core::ValueType::Ref;
  const bool component = attr != nullptr && attr->is_component;

  // The entity's datoms are in attribute order: find the run of `a`.
  auto first = std::find_if(datoms.begin(), datoms.end(), [a](const Datom* d) { return d->a == a; });
  auto last = std::find_if(first, datoms.end(), [a](const Datom* d) { return d->a != a; });
  const std::uint64_t available = static_cast<std::uint64_t>(last - first);
  const std::uint64_t count = std::min(available, limit_of(spec));
  if (count == 0) return default_entry(spec);

  auto render = [&](const Value& v) -> QueryResult<Edn> {
    if (is_ref && v.is(core::ValueType::Ref)) {
      return render_ref(db, spec, pattern, v.as_ref(), component, path);
    }
    return value_to_edn(db, v);
  };

  if (!many) {
    auto value = render((*first)->v);
    if (!value) return std::unexpected(std::move(value.error()));
    return Edn::Entry{entry_key(spec), std::move(*value)};
  }
  Edn::Items items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto value = render(first[static_cast<std::ptrdiff_t>(i)]->v);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return Edn::Entry{entry_key(spec), Edn::vector(std::move(items))};
}

QueryResult<std::optional<Edn::Entry>> reverse_spec(const db::Db& db, const PullSpec& spec,
                                                    EntityId entity, PullPath& path) {
  const EntityId a = spec.attr.id;
  const core::Attribute* attr = db.schema().find(a);
  const bool component = attr != nullptr && attr->is_component;

  const std::uint64_t limit = limit_of(spec);
  const std::string prefix =
      db::key_prefix(core::Index::Vaet, std::nullopt, a, Value::of_ref(entity));
  bool any = false;
  std::vector<EntityId> referrers;
  for (auto scan = db.datoms_prefix(core::Index::Vaet, prefix); !scan.done(); scan.advance()) {
    any = true;
    if (referrers.size() >= limit) break;
    referrers.push_back(scan.datom().e);
  }
  if (!any || referrers.empty()) {
    // Without referrers, and for a component whose limit leaves none, the default or nothing;
    // a non-component with referrers but limit 0 gives an empty vector.
    if (!any || component) return default_entry(spec);
  }
  if (component) {
    auto value = render_referrer(db, spec, referrers.front(), path);
    if (!value) return std::unexpected(std::move(value.error()));
    return Edn::Entry{entry_key(spec), std::move(*value)};
  }
  Edn::Items items;
  items.reserve(referrers.size());
  for (EntityId x : referrers) {
    auto value = render_referrer(db, spec, x, path);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return Edn::Entry{entry_key(spec), Edn::vector(std::move(items))};
}

// Sorts entries stably by key. Edn order is a total order, so a library sort is safe; the few
// entries of a typical map are sorted in place by insertion, without a buffer.
void sort_entries(Edn::Entries& entries) {
  auto less = [](const Edn::Entry& x, const Edn::Entry& y) { return x.first < y.first; };
  if (entries.size() > 32) {
    std::stable_sort(entries.begin(), entries.end(), less);
    return;
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(entries[j], entries[j - 1]); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
}

}  // namespace

bool PullPath::contains(EntityId e) const {
  return std::find(chain_.begin(), chain_.end(), e) != chain_.end();
}

QueryResult<Edn> pull(const db::Db& db, const Edn& pattern, EntityId entity) {
  auto parsed = parse_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return pull_parsed(db, *parsed, entity);
}

QueryResult<Edn> pull_parsed(const db::Db& db, const PullPattern& pattern, EntityId entity) {
  PullPath path(entity);
  return pull_entity(db, pattern, entity, path);
}

QueryResult<Edn> pull_entity(const db::Db& db, const PullPattern& pattern, EntityId entity,
                             PullPath& path) {
  if (path.nesting() > kMaxPullDepth) {
    return std::unexpected(QueryError::unsupported("pull nests deeper than " +
                                                   std::to_string(kMaxPullDepth) + " levels"));
  }
  Nesting nesting(path);

  std::vector<const Datom*> datoms;
  datoms.reserve(16);
  const std::string prefix = db::key_prefix(core::Index::Eavt, entity, std::nullopt, std::nullopt);
  for (auto scan = db.datoms_prefix(core::Index::Eavt, prefix); !scan.done(); scan.advance()) {
    datoms.push_back(&scan.datom());
  }

  Edn::Entries entries;
  entries.reserve(pattern.specs.size() + (pattern.wildcard ? datoms.size() + 1 : 1));
  if (pattern.db_id || pattern.wildcard) entries.emplace_back(db_id_key(), entity_number(entity));

  if (pattern.wildcard) {
    std::vector<EntityId> named;
    for (const PullSpec& s : pattern.specs) {
      if (s.attr.kind == PullAttr::Kind::Forward) named.push_back(s.attr.id);
    }
    for (std::size_t i = 0; i < datoms.size(); ++i) {
      const EntityId a = datoms[i]->a;
      if (i > 0 && datoms[i - 1]->a == a) continue;  // one spec per distinct attribute
      if (std::find(named.begin(), named.end(), a) != named.end()) continue;
      const core::Keyword* ident = db.idents().ident(a);
      if (ident == nullptr) continue;
      PullSpec spec{PullAttr{PullAttr::Kind::Forward, a, *ident}, PullLimit::unset(),
                    SubSelect::plain(), std::nullopt, std::nullopt};
      auto entry = pull_spec(db, spec, pattern, entity, datoms, path);
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (*entry) entries.push_back(std::move(**entry));
    }
  }

  for (const PullSpec& spec : pattern.specs) {
    auto entry = pull_spec(db, spec, pattern, entity, datoms, path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) entries.push_back(std::move(**entry));
  }

  if (entries.empty()) return Edn::nil();
  sort_entries(entries);
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Edn::Entry& x, const Edn::Entry& y) { return x.first == y.first; });
  entries.erase(last, entries.end());
  return Edn::map(std::move(entries));
}

QueryResult<std::optional<Edn::Entry>> pull_spec(const db::Db& db, const PullSpec& spec,
                                                 const PullPattern& pattern, EntityId entity,
                                                 std::span<const Datom* const> datoms,
                                                 PullPath& path) {
  if (spec.attr.kind == PullAttr::Kind::Reverse) return reverse_spec(db, spec, entity, path);
  return forward_spec(db, spec, pattern, datoms, path);
}

QueryResult<Edn> render_ref(const db::Db& db, const PullSpec& spec, const PullPattern& pattern,
                            EntityId target, bool component, PullPath& path) {
  switch (spec.sub.kind) {
    case SubSelect::Kind::Plain: {
      if (!component || path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      return pull_entity(db, component_pattern(), target, path);
    }
    case SubSelect::Kind::Nested: {
      if (path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      return pull_entity(db, *spec.sub.nested, target, path);
    }
    case SubSelect::Kind::Depth:
      if (spec.sub.depth == 0) return ref_map(target);
      [[fallthrough]];
    case SubSelect::Kind::Unbounded: {
      if (path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      auto lowered = one_level_down(pattern, spec.attr.id);
      return pull_entity(db, lowered ? *lowered : pattern, target, path);
    }
  }
  return ref_map(target);
}

}  // namespace velsar::query
