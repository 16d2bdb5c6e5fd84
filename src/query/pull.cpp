#include "query/pull.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/index.hpp"
#include "core/sortable.hpp"
#include "db/db.hpp"
#include "db/indexes.hpp"
#include "query/boundary.hpp"

namespace velsar::query {

using core::Datom;
using core::Edn;
using core::EntityId;
using core::Value;

namespace {

const core::Keyword& db_id_keyword() {
  static const core::Keyword keyword(std::string("db"), std::string("id"));
  return keyword;
}

Edn db_id_key() { return Edn::keyword(db_id_keyword()); }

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

Edn entry_key(const PullSpec& item) {
  return item.alias ? *item.alias : Edn::keyword(item.attr.keyword);
}

// How many values an attribute spec keeps.
std::uint64_t limit_of(const PullSpec& item) {
  switch (item.limit.kind) {
    case PullLimit::Kind::Unset:
      return kDefaultPullLimit;
    case PullLimit::Kind::Count:
      return item.limit.count;
    case PullLimit::Kind::Unlimited:
      break;
  }
  return std::numeric_limits<std::uint64_t>::max();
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

// `pattern` one level further down a recursion on the forward attribute `attr`: every attribute
// spec on that attribute with Depth d has Depth d - 1 (not below 0). Null when nothing changes,
// so the caller can keep using `pattern` itself.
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

// A referrer of a reverse attribute spec, by the attribute spec's sub-selection.
QueryResult<Edn> render_referrer(const db::Db& db, const PullSpec& item, EntityId x,
                                 PullPath& path) {
  switch (item.sub.kind) {
    case SubSelect::Kind::Plain:
      return ref_map(x);
    case SubSelect::Kind::Nested:
      return pull_entity(db, *item.sub.nested, x, path);
    case SubSelect::Kind::Unbounded:
    case SubSelect::Kind::Depth:
      break;
  }
  return std::unexpected(QueryError::parse("recursion is not supported on reverse refs"));
}

// The entity's datoms occupy scratch()[begin, end) of the pull path.
struct Rows {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Keeps the datoms an entity appends to the path's scratch buffer for the lifetime of the guard.
class ScratchFrame {
 public:
  explicit ScratchFrame(PullPath& path) : scratch_(path.scratch()), base_(scratch_.size()) {}
  ~ScratchFrame() { scratch_.resize(base_); }
  ScratchFrame(const ScratchFrame&) = delete;
  ScratchFrame& operator=(const ScratchFrame&) = delete;

  Rows rows() const { return {base_, scratch_.size()}; }

 private:
  std::pmr::vector<EntityDatom>& scratch_;
  std::size_t base_;
};

// Where the attribute and the value sit in an Eavt key: the entity's and the attribute's eight
// bytes each, then the value's sortable encoding (and, in a full key, the transaction suffix).
constexpr std::size_t kEavtAttrAt = 8;
constexpr std::size_t kEavtValueAt = 16;

// Appends the entity's datoms, in Eavt order, to the path's scratch buffer: one prefix scan. Only
// the index keys are read, not the datoms they point to. The entries refer into the index maps,
// which never change once built and live as long as `db`.
void read_entity(const db::Db& db, EntityId entity, PullPath& path) {
  std::pmr::vector<EntityDatom>& out = path.scratch();
  // key_prefix(Eavt, entity, none, none), without passing optionals through memory.
  std::string prefix;
  core::encode_into(entity, prefix);
  for (auto scan = db.datoms_prefix(core::Index::Eavt, prefix); !scan.done(); scan.advance()) {
    const std::string_view key = scan.key();
    if (key.size() > kEavtValueAt) {
      out.push_back({core::read_u64_be(key.data() + kEavtAttrAt), key.substr(kEavtValueAt),
                     nullptr, &scan.shared_datom()});
    } else {
      out.push_back({scan.datom().a, {}, &scan.datom(), nullptr});
    }
  }
}

// The text of a Str encoding that holds no escaped zero byte: the bytes between the tag and the
// terminator. None when the content has an escape (the caller then reads the datom).
std::optional<std::string_view> plain_text(std::string_view encoded) {
  const char* content = encoded.data() + 1;
  const std::size_t left = encoded.size() - 1;
  const void* zero = std::memchr(content, 0, left);
  if (zero == nullptr) return std::nullopt;
  const auto run = static_cast<std::size_t>(static_cast<const char*>(zero) - content);
  if (run + 1 >= left || content[run + 1] != 0) return std::nullopt;
  return std::string_view(content, run);
}

// What a forward attribute spec needs to know about its attribute.
struct ForwardAttr {
  bool many = true;
  bool is_ref = false;
  bool component = false;
};

ForwardAttr forward_attr(const db::Db& db, EntityId a) {
  const core::Attribute* attr = db.schema().find(a);
  if (attr == nullptr) return {};  // absent: many, not a reference, not a component
  return {attr->cardinality == core::Cardinality::Many,
          attr->value_type == core::ValueType::Ref, attr->is_component};
}

// The rendering of one value of a forward attribute spec, read from the index entry when its
// encoding allows, else from the datom; either way the value is the datom's.
QueryResult<Edn> render_value(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                              ForwardAttr attr, const EntityDatom& row, PullPath& path) {
  if (!row.encoded.empty()) {
    const auto tag = static_cast<std::uint8_t>(row.encoded.front());
    if (tag == core::kTagStr) {
      if (auto text = plain_text(row.encoded)) return Edn::str(std::string(*text));
    } else if (tag != core::kTagBytes) {
      // A fixed-width encoding decodes without allocating.
      if (auto decoded = core::decode_value(row.encoded)) {
        const Value& v = decoded->value;
        if (attr.is_ref && v.is(core::ValueType::Ref)) {
          return render_ref(db, item, pattern, v.as_ref(), attr.component, path);
        }
        return value_to_edn(db, v);
      }
    }
  }
  const Value& v = row.get().v;
  if (attr.is_ref && v.is(core::ValueType::Ref)) {
    return render_ref(db, item, pattern, v.as_ref(), attr.component, path);
  }
  return value_to_edn(db, v);
}

// The value of a forward attribute spec's entry, left empty when the attribute spec gives no entry.
QueryResult<void> forward_value(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                                Rows rows, PullPath& path, std::optional<Edn>& out) {
  const EntityId a = item.attr.id;
  // The entity's datoms are in attribute order: find the run of `a`.
  std::size_t first = rows.begin;
  {
    const std::pmr::vector<EntityDatom>& s = path.scratch();
    while (first < rows.end && s[first].a < a) ++first;
    rows.begin = first;
    while (rows.begin < rows.end && s[rows.begin].a == a) ++rows.begin;
  }
  const auto available = static_cast<std::uint64_t>(rows.begin - first);
  const std::uint64_t count = std::min(available, limit_of(item));
  if (count == 0) {
    if (item.default_) out.emplace(*item.default_);
    return {};
  }

  const ForwardAttr attr = forward_attr(db, a);
  // Rows are copied out before rendering: a nested pull may reallocate the scratch buffer.
  if (!attr.many) {
    const EntityDatom row = path.scratch()[first];
    auto value = render_value(db, item, pattern, attr, row, path);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(std::move(*value));
    return {};
  }
  Edn::Items items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const EntityDatom row = path.scratch()[first + static_cast<std::size_t>(i)];
    auto value = render_value(db, item, pattern, attr, row, path);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  out.emplace(Edn::vector(std::move(items)));
  return {};
}

// The value of a reverse attribute spec's entry, left empty when the attribute spec gives no entry.
QueryResult<void> reverse_value(const db::Db& db, const PullSpec& item, EntityId entity,
                                PullPath& path, std::optional<Edn>& out) {
  const EntityId a = item.attr.id;
  const core::Attribute* attr = db.schema().find(a);
  const bool component = attr != nullptr && attr->is_component;

  const std::uint64_t limit = limit_of(item);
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
    if (!any || component) {
      if (item.default_) out.emplace(*item.default_);
      return {};
    }
  }
  if (component) {
    auto value = render_referrer(db, item, referrers.front(), path);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(std::move(*value));
    return {};
  }
  Edn::Items items;
  items.reserve(referrers.size());
  for (EntityId x : referrers) {
    auto value = render_referrer(db, item, x, path);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  out.emplace(Edn::vector(std::move(items)));
  return {};
}

// The value of an attribute spec's entry for the entity whose datoms are `rows`; empty for no
// entry.
QueryResult<void> spec_value(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                             EntityId entity, Rows rows, PullPath& path, std::optional<Edn>& out) {
  if (item.attr.kind == PullAttr::Kind::Reverse) return reverse_value(db, item, entity, path, out);
  return forward_value(db, item, pattern, rows, path, out);
}

// An attribute spec's entry key without building it: the alias, else the attribute keyword as
// written.
struct KeyView {
  const core::Keyword* keyword = nullptr;  // the key when it is a keyword
  const Edn* other = nullptr;              // else the alias

  static KeyView of(const PullSpec& item) {
    if (!item.alias) return {&item.attr.keyword, nullptr};
    if (item.alias->is_keyword()) return {&item.alias->as_keyword(), nullptr};
    return {nullptr, &*item.alias};
  }
};

// The Edn order of two keys: the variant rank first, so a keyword and another value compare by
// their variants; two keywords as keywords; otherwise as Edn.
std::strong_ordering key_order(KeyView x, KeyView y) {
  if (x.keyword != nullptr && y.keyword != nullptr) return *x.keyword <=> *y.keyword;
  const auto rank = [](KeyView k) {
    return static_cast<std::uint8_t>(k.keyword != nullptr ? Edn::Kind::Keyword : k.other->kind());
  };
  if (x.keyword != nullptr || y.keyword != nullptr) return rank(x) <=> rank(y);
  return x.other->cmp(*y.other);
}

// n value-initialised elements: up to N in place, more on the heap.
template <class T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n)
      : n_(n), data_(n <= N ? reinterpret_cast<T*>(room_) : std::allocator<T>().allocate(n)) {
    std::uninitialized_value_construct_n(data_, n);
  }
  ~SmallArray() {
    std::destroy_n(data_, n_);
    if (n_ > N) std::allocator<T>().deallocate(data_, n_);
  }
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;

  T& operator[](std::size_t i) { return data_[i]; }

 private:
  std::size_t n_;
  T* data_;
  alignas(T) std::byte room_[N * sizeof(T)];
};

// The Edn order of entry keys. Keys are mostly keywords, compared here directly; the result is
// that of Edn::cmp.
std::strong_ordering key_order(const Edn& x, const Edn& y) {
  if (x.is_keyword() && y.is_keyword()) return x.as_keyword() <=> y.as_keyword();
  return x.cmp(y);
}

// Sorts entries stably by key. Edn order is a total order, so a library sort is safe; the few
// entries of a typical map are sorted in place by insertion, without a buffer.
void sort_entries(Edn::Entries& entries) {
  auto less = [](const Edn::Entry& x, const Edn::Entry& y) {
    return key_order(x.first, y.first) < 0;
  };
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

// The map of an entity under a pattern without the wildcard. Its keys are known from the pattern,
// so the entries are placed in key order as they are added; only the specs are ordered, not the
// entries. The specs are still evaluated in pattern order, so the first error met is the same.
QueryResult<Edn> pull_named(const db::Db& db, const PullPattern& pattern, EntityId entity,
                            Rows rows, PullPath& path) {
  const std::size_t n = pattern.specs.size();
  // The specs by key, stably: of equal keys the first written comes first.
  SmallArray<std::uint32_t, 8> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    const KeyView key = KeyView::of(pattern.specs[i]);
    for (; j > 0 && key_order(key, KeyView::of(pattern.specs[order[j - 1]])) < 0; --j) {
      order[j] = order[j - 1];
    }
    order[j] = static_cast<std::uint32_t>(i);
  }

  SmallArray<std::optional<Edn>, 8> values(n);
  std::size_t present = pattern.db_id ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto done = spec_value(db, pattern.specs[i], pattern, entity, rows, path, values[i]);
    if (!done) return std::unexpected(std::move(done.error()));
    if (values[i]) ++present;
  }
  if (present == 0) return Edn::nil();

  // Of entries with equal keys the first added is kept: the :db/id entry before every attribute
  // spec, and specs in pattern order.
  Edn::Entries entries;
  entries.reserve(present);
  const KeyView db_id{&db_id_keyword(), nullptr};
  bool db_id_due = pattern.db_id;
  KeyView last{};
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    if (!values[i]) continue;
    const KeyView key = KeyView::of(pattern.specs[i]);
    if (db_id_due && key_order(db_id, key) <= 0) {
      entries.emplace_back(db_id_key(), entity_number(entity));
      db_id_due = false;
      last = db_id;
      any = true;
    }
    if (any && key_order(last, key) == 0) continue;
    entries.emplace_back(entry_key(pattern.specs[i]), std::move(*values[i]));
    last = key;
    any = true;
  }
  if (db_id_due) entries.emplace_back(db_id_key(), entity_number(entity));
  return Edn::map(std::move(entries));
}

// The map of an entity under a pattern with the wildcard: the :db/id entry, the entity's attributes
// that no attribute spec names, then the specs; sorted by key, of equal keys the first kept.
QueryResult<Edn> pull_wildcard(const db::Db& db, const PullPattern& pattern, EntityId entity,
                               Rows rows, PullPath& path) {
  Edn::Entries entries;
  entries.reserve(pattern.specs.size() + rows.end - rows.begin + 1);
  entries.emplace_back(db_id_key(), entity_number(entity));

  std::optional<Edn> value;
  for (std::size_t i = rows.begin; i < rows.end; ++i) {
    const EntityId a = path.scratch()[i].a;
    if (i > rows.begin && path.scratch()[i - 1].a == a) continue;  // one per attribute
    const bool named =
        std::any_of(pattern.specs.begin(), pattern.specs.end(), [a](const PullSpec& s) {
          return s.attr.kind == PullAttr::Kind::Forward && s.attr.id == a;
        });
    if (named) continue;
    const core::Keyword* ident = db.idents().ident(a);
    if (ident == nullptr) continue;
    PullSpec item{PullAttr{PullAttr::Kind::Forward, a, *ident}, PullLimit::unset(),
                  SubSelect::plain(), std::nullopt, std::nullopt};
    value.reset();
    auto done = forward_value(db, item, pattern, rows, path, value);
    if (!done) return std::unexpected(std::move(done.error()));
    if (value) entries.emplace_back(entry_key(item), std::move(*value));
  }

  for (const PullSpec& item : pattern.specs) {
    value.reset();
    auto done = spec_value(db, item, pattern, entity, rows, path, value);
    if (!done) return std::unexpected(std::move(done.error()));
    if (value) entries.emplace_back(entry_key(item), std::move(*value));
  }

  sort_entries(entries);
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Edn::Entry& x, const Edn::Entry& y) {
                            return key_order(x.first, y.first) == 0;
                          });
  entries.erase(last, entries.end());
  return Edn::map(std::move(entries));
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
  ScratchFrame frame(path);
  read_entity(db, entity, path);
  if (pattern.wildcard) return pull_wildcard(db, pattern, entity, frame.rows(), path);
  return pull_named(db, pattern, entity, frame.rows(), path);
}

QueryResult<std::optional<Edn::Entry>> pull_spec(const db::Db& db, const PullSpec& item,
                                                 const PullPattern& pattern, EntityId entity,
                                                 std::span<const Datom* const> datoms,
                                                 PullPath& path) {
  ScratchFrame frame(path);
  for (const Datom* d : datoms) path.scratch().push_back({d->a, {}, d, nullptr});
  std::optional<Edn> value;
  auto done = spec_value(db, item, pattern, entity, frame.rows(), path, value);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!value) return std::nullopt;
  return Edn::Entry{entry_key(item), std::move(*value)};
}

QueryResult<Edn> render_ref(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                            EntityId target, bool component, PullPath& path) {
  switch (item.sub.kind) {
    case SubSelect::Kind::Plain: {
      if (!component || path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      return pull_entity(db, component_pattern(), target, path);
    }
    case SubSelect::Kind::Nested: {
      if (path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      return pull_entity(db, *item.sub.nested, target, path);
    }
    case SubSelect::Kind::Depth:
      if (item.sub.depth == 0) return ref_map(target);
      [[fallthrough]];
    case SubSelect::Kind::Unbounded: {
      if (path.contains(target)) return ref_map(target);
      OnPath on(path, target);
      auto lowered = one_level_down(pattern, item.attr.id);
      return pull_entity(db, lowered ? *lowered : pattern, target, path);
    }
  }
  return ref_map(target);
}

}  // namespace velsar::query
