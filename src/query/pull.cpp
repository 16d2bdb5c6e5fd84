#include "query/pull.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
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
  entries.reserve(1);
  entries.emplace_back(db_id_key(), entity_number(e));
  return Edn::map(std::move(entries));
}

Edn entry_key(const PullSpec& item) {
  if (item.alias != nullptr) return *item.alias;
  if (item.keyword_edn != nullptr) return *item.keyword_edn;
  return Edn::keyword(*item.keyword);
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

// The entity's datoms occupy scratch()[begin, end) of the pull path.
struct Rows {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Keeps the datoms an entity appends to the path's scratch buffer for the lifetime of the guard.
class ScratchFrame {
 public:
  explicit ScratchFrame(PullPath& path) : scratch_(path.scratch()), base_(scratch_.size()) {}
  ~ScratchFrame() { scratch_.truncate(base_); }
  ScratchFrame(const ScratchFrame&) = delete;
  ScratchFrame& operator=(const ScratchFrame&) = delete;

  Rows rows() const { return {base_, scratch_.size()}; }

 private:
  PullPath::Scratch& scratch_;
  std::size_t base_;
};

// The Edn order of entry keys. Keys are mostly keywords, compared here directly; the result is
// that of Edn::cmp.
std::strong_ordering key_order(const Edn& x, const Edn& y) {
  if (x.is_keyword() && y.is_keyword()) return keyword_cmp(x.as_keyword(), y.as_keyword()) <=> 0;
  return x.cmp(y);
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

// Makes the value `make` returns (an Edn prvalue) in `slot`, a Nil, without moving it: the result
// of the call is constructed in place. Should `make` throw, `slot` is Nil again.
template <class F>
void put(Edn& slot, F&& make) {
  struct Revive {
    Edn* at;
    bool made = false;
    ~Revive() {
      if (!made) ::new (static_cast<void*>(at)) Edn();
    }
  } revive{&slot};
  std::destroy_at(&slot);
  ::new (static_cast<void*>(&slot)) Edn(make());
  revive.made = true;
}

// What an attribute spec gives an entity's map.
enum class Got : std::uint8_t {
  Nothing,  // no entry
  Value,    // an entry, whose value is in the caller's slot
  Failed,   // an error, in the evaluation's context
};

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

// Where the attribute and the value sit in an Eavt key: the entity's and the attribute's eight
// bytes each, then the value's sortable encoding (and, in a full key, the transaction suffix). An
// Aevt key has the attribute first and the value at the same place.
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kEavtAttrAt = 8;
constexpr std::size_t kValueAt = 16;
// The sortable encoding of a Long flips its sign bit.
constexpr std::uint64_t kLongBias = std::uint64_t{1} << 63;

void put_id(char* out, EntityId id) {
  const std::uint64_t be = __builtin_bswap64(id);
  std::memcpy(out, &be, sizeof(be));
}

// The recursion steps taken since the pattern in use was entered: each is a forward attribute
// whose Depth or Unbounded spec expanded a referenced entity with that same pattern. A chain of
// them lives on the stack of the calls that took them. A Depth spec of depth d on attribute a has
// d minus the steps on a left, not below 0; entering a Nested sub-pattern or a component starts
// a new chain.
struct Steps {
  EntityId attr = 0;
  const Steps* before = nullptr;
};

// The depth a Depth spec has left after `steps`.
std::uint64_t depth_left(const PullSpec& item, const Steps* steps) {
  std::uint64_t left = item.depth;
  for (; steps != nullptr && left > 0; steps = steps->before) {
    if (steps->attr == item.id) --left;
  }
  return left;
}

// The pattern a component reference expands with: every attribute, and :db/id.
constexpr PullPattern kComponentPattern{.wildcard = true, .db_id = true};

// One evaluation: the database, its index maps, the pull path and the first error met.
struct Ctx {
  Ctx(const db::Db& db_, PullPath& path_) : db(db_), maps(db_.indexes()), path(path_) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const db::Db& db;
  const db::IndexMaps& maps;
  PullPath& path;
  std::optional<QueryError> error;

  void fail(QueryError e) { error.emplace(std::move(e)); }
};

// One index entry as a row: the attribute, and the key from the value on when the key holds it.
EntityDatom row_of(EntityId a, std::string_view key, const db::DatomPtr& datom) {
  if (key.size() > kValueAt) return {a, key.substr(kValueAt), nullptr, &datom};
  return {a, {}, datom.get(), nullptr};
}

// Appends the entity's datoms that `pattern` reads to the path's scratch buffer, in Eavt order:
// one prefix scan. Only the index keys are read, not the datoms they point to. The entries refer
// into the index maps, which never change once built and live as long as the database.
void read_entity(Ctx& ctx, const PullPattern& pattern, EntityId entity) {
  const bool every = pattern.wildcard;
  if (!every && pattern.read == PullPattern::Read::None) return;
  PullPath::Scratch& out = ctx.path.scratch();
  char prefix[2 * kIdBytes];
  if (!every && pattern.read == PullPattern::Read::Attribute) {
    // key_prefix(Aevt, entity, attribute, none): the attribute's datoms of the entity, in the
    // order of their values as in Eavt.
    const ReadAttr want = pattern.reads[0];
    put_id(prefix, want.attr);
    put_id(prefix + kIdBytes, entity);
    // Entities pulled one after another lie far apart in the index: a fresh descent serves them
    // better than a search from the last position.
    auto it = ctx.maps[core::Index::Aevt].lower_bound(std::string_view(prefix, sizeof(prefix)));
    for (std::uint64_t taken = 0; !it.at_end() && taken < want.wanted; ++it, ++taken) {
      const std::string_view key = it.key().view();
      if (key.size() < sizeof(prefix) || std::memcmp(key.data(), prefix, sizeof(prefix)) != 0) {
        break;
      }
      out.push_back(row_of(want.attr, key, it.value()));
    }
    return;
  }
  // key_prefix(Eavt, entity, none, none).
  put_id(prefix, entity);
  const ReadAttr* want = every ? nullptr : pattern.reads;
  const ReadAttr* const wants_end = every ? nullptr : pattern.reads + pattern.read_count;
  std::uint64_t taken = 0;
  auto it = ctx.maps[core::Index::Eavt].lower_bound(std::string_view(prefix, kIdBytes));
  for (; !it.at_end(); ++it) {
    const std::string_view key = it.key().view();
    if (key.size() < kIdBytes || std::memcmp(key.data(), prefix, kIdBytes) != 0) break;
    const EntityId a =
        key.size() > kValueAt ? core::read_u64_be(key.data() + kEavtAttrAt) : it.value()->a;
    if (want != nullptr) {
      // Attributes ascend in the scan, as in `reads`: keep the datoms of the attributes read, up
      // to what their specs use, and stop after the last of them.
      while (want != wants_end && want->attr < a) {
        ++want;
        taken = 0;
      }
      if (want == wants_end) break;
      if (want->attr != a || taken == want->wanted) continue;
      ++taken;
    }
    out.push_back(row_of(a, key, it.value()));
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

Edn entity_map(Ctx& ctx, const PullPattern& pattern, const Steps* steps, EntityId entity);

// The rendering of entity `target`, referred to by the forward reference attribute of `item` (a
// spec of `holder`, in use after `steps`). On failure Nil, with the error in `ctx`.
Edn render_ref_value(Ctx& ctx, const PullSpec& item, const PullPattern& holder,
                     const Steps* steps, EntityId target, bool component) {
  PullPath& path = ctx.path;
  switch (item.sub) {
    case PullSpec::Sub::Plain: {
      if (!component || path.contains(target)) break;
      OnPath on(path, target);
      return entity_map(ctx, kComponentPattern, nullptr, target);
    }
    case PullSpec::Sub::Nested: {
      if (path.contains(target)) break;
      OnPath on(path, target);
      return entity_map(ctx, *item.nested, nullptr, target);
    }
    case PullSpec::Sub::Depth:
      if (depth_left(item, steps) == 0) break;
      [[fallthrough]];
    case PullSpec::Sub::Unbounded: {
      if (path.contains(target)) break;
      OnPath on(path, target);
      const Steps step{item.id, steps};
      return entity_map(ctx, holder, &step, target);
    }
  }
  return ref_map(target);
}

// A referrer of a reverse attribute spec, by the attribute spec's sub-selection. On failure Nil,
// with the error in `ctx`.
Edn referrer_value(Ctx& ctx, const PullSpec& item, EntityId x) {
  switch (item.sub) {
    case PullSpec::Sub::Plain:
      return ref_map(x);
    case PullSpec::Sub::Nested:
      return entity_map(ctx, *item.nested, nullptr, x);
    case PullSpec::Sub::Unbounded:
    case PullSpec::Sub::Depth:
      break;
  }
  ctx.fail(QueryError::parse("recursion is not supported on reverse refs"));
  return Edn();
}

// The rendering of one value of a forward attribute spec, read from the index entry when its
// encoding allows, else from the datom; either way the value is the datom's. On failure Nil, with
// the error in `ctx`.
Edn value_of(Ctx& ctx, const PullSpec& item, const PullPattern& holder, const Steps* steps,
             const EntityDatom& row) {
  const AttrFlags& attr = item.flags;
  if (!row.encoded.empty()) {
    const auto tag = static_cast<std::uint8_t>(row.encoded.front());
    if (tag == core::kTagStr) {
      if (auto text = plain_text(row.encoded)) return Edn::str(std::string(*text));
    } else if ((tag == core::kTagLong || tag == core::kTagRef) && row.encoded.size() > kIdBytes) {
      // The eight bytes after the tag: a Long's v XOR 2^63, a Ref's entity id.
      const std::uint64_t word = core::read_u64_be(row.encoded.data() + 1);
      if (tag == core::kTagLong) return Edn::long_(static_cast<std::int64_t>(word ^ kLongBias));
      if (attr.is_ref) return render_ref_value(ctx, item, holder, steps, word, attr.component);
      return entity_number(word);  // as value_to_edn renders a Ref
    } else if (tag != core::kTagBytes) {
      // A fixed-width encoding decodes without allocating.
      if (auto decoded = core::decode_value(row.encoded)) {
        const Value& v = decoded->value;
        if (attr.is_ref && v.is(core::ValueType::Ref)) {
          return render_ref_value(ctx, item, holder, steps, v.as_ref(), attr.component);
        }
        return value_to_edn(ctx.db, v);
      }
    }
  }
  const Value& v = row.get().v;
  if (attr.is_ref && v.is(core::ValueType::Ref)) {
    return render_ref_value(ctx, item, holder, steps, v.as_ref(), attr.component);
  }
  return value_to_edn(ctx.db, v);
}

// The value of a forward attribute spec's entry, made in `out` (a Nil).
Got forward_value(Ctx& ctx, const PullSpec& item, const PullPattern& holder, const Steps* steps,
                  Rows rows, Edn& out) {
  const EntityId a = item.id;
  // The entity's datoms are in attribute order: find the run of `a`.
  std::size_t first = rows.begin;
  {
    const PullPath::Scratch& s = ctx.path.scratch();
    while (first < rows.end && s[first].a < a) ++first;
    rows.begin = first;
    while (rows.begin < rows.end && s[rows.begin].a == a) ++rows.begin;
  }
  const auto available = static_cast<std::uint64_t>(rows.begin - first);
  const std::uint64_t count = std::min(available, item.kept());
  if (count == 0) {
    if (item.default_ == nullptr) return Got::Nothing;
    put(out, [&] { return Edn(*item.default_); });
    return Got::Value;
  }

  // Rows are copied out before rendering: a nested pull may reallocate the scratch buffer.
  if (!item.flags.many) {
    const EntityDatom row = ctx.path.scratch()[first];
    put(out, [&] { return value_of(ctx, item, holder, steps, row); });
    return ctx.error ? Got::Failed : Got::Value;
  }
  Edn::Items items(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const EntityDatom row = ctx.path.scratch()[first + i];
    put(items[i], [&] { return value_of(ctx, item, holder, steps, row); });
    if (ctx.error) return Got::Failed;
  }
  put(out, [&] { return Edn::vector(std::move(items)); });
  return Got::Value;
}

// The value of a reverse attribute spec's entry, made in `out` (a Nil).
Got reverse_value(Ctx& ctx, const PullSpec& item, EntityId entity, Edn& out) {
  const bool component = item.flags.component;
  const std::uint64_t limit = item.kept();
  const std::string prefix =
      db::key_prefix(core::Index::Vaet, std::nullopt, item.id, Value::of_ref(entity));
  bool any = false;
  std::vector<EntityId> referrers;
  for (auto scan = ctx.db.datoms_prefix(core::Index::Vaet, prefix); !scan.done(); scan.advance()) {
    any = true;
    if (referrers.size() >= limit) break;
    referrers.push_back(scan.datom().e);
  }
  if (!any || referrers.empty()) {
    // Without referrers, and for a component whose limit leaves none, the default or nothing;
    // a non-component with referrers but limit 0 gives an empty vector.
    if (!any || component) {
      if (item.default_ == nullptr) return Got::Nothing;
      put(out, [&] { return Edn(*item.default_); });
      return Got::Value;
    }
  }
  if (component) {
    put(out, [&] { return referrer_value(ctx, item, referrers.front()); });
    return ctx.error ? Got::Failed : Got::Value;
  }
  Edn::Items items(referrers.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    put(items[i], [&] { return referrer_value(ctx, item, referrers[i]); });
    if (ctx.error) return Got::Failed;
  }
  put(out, [&] { return Edn::vector(std::move(items)); });
  return Got::Value;
}

// The value of an attribute spec's entry for the entity whose datoms are `rows`, made in `out`
// (a Nil).
Got spec_value(Ctx& ctx, const PullSpec& item, const PullPattern& holder, const Steps* steps,
               EntityId entity, Rows rows, Edn& out) {
  if (item.dir == PullSpec::Dir::Reverse) return reverse_value(ctx, item, entity, out);
  return forward_value(ctx, item, holder, steps, rows, out);
}

// The map of an entity under a pattern without the wildcard. Its keys are known from the pattern,
// so each spec's value is made in the entry its key order gives it (see PullPattern::slots), and
// the entries that stay empty or lose to an equal key are squeezed out afterwards. The specs are
// still evaluated in pattern order, so the first error met is the same.
Edn named_map(Ctx& ctx, const PullPattern& pattern, const Steps* steps, EntityId entity,
              Rows rows) {
  const std::size_t n = pattern.size;
  Edn::Entries entries(n + (pattern.db_id ? 1 : 0));
  SmallArray<bool, 16> got(n);
  bool any = pattern.db_id;
  for (std::size_t i = 0; i < n; ++i) {
    Edn& slot = entries[pattern.slots[i]].second;
    switch (spec_value(ctx, pattern.specs[i], pattern, steps, entity, rows, slot)) {
      case Got::Failed:
        return Edn();
      case Got::Value:
        got[i] = true;
        any = true;
        break;
      case Got::Nothing:
        break;
    }
  }
  if (!any) return Edn();

  // Of entries with equal keys the first added is kept: the :db/id entry before every attribute
  // spec, and specs in pattern order (the order of a run of equal keys). Entries move only
  // towards the front, over slots already passed.
  std::size_t kept = 0;
  auto keep_db_id = [&] {
    Edn::Entry& to = entries[kept++];
    to.second = entity_number(entity);
    put(to.first, [] { return db_id_key(); });
  };
  bool db_id_due = pattern.db_id;
  bool run_taken = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (db_id_due && k == pattern.db_id_at) {
      keep_db_id();
      db_id_due = false;
    }
    if ((pattern.marks[k] & kKeyRunStart) != 0) {
      run_taken = (pattern.marks[k] & kKeyIsDbId) != 0;
    }
    const std::size_t i = pattern.order[k];
    if (!got[i] || run_taken) continue;
    run_taken = true;
    Edn::Entry& to = entries[kept];
    if (const std::size_t from = pattern.slots[i]; from != kept) {
      to.second = std::move(entries[from].second);
    }
    put(to.first, [&] { return entry_key(pattern.specs[i]); });
    ++kept;
  }
  if (db_id_due) keep_db_id();
  entries.resize(kept);
  return Edn::map(std::move(entries));
}

// The map of an entity under a pattern with the wildcard: the :db/id entry, the entity's
// attributes that no attribute spec names, then the specs; sorted by key, of equal keys the first
// kept.
Edn wildcard_map(Ctx& ctx, const PullPattern& pattern, const Steps* steps, EntityId entity,
                 Rows rows) {
  Edn::Entries entries;
  entries.reserve(pattern.size + rows.end - rows.begin + 1);
  entries.emplace_back(db_id_key(), entity_number(entity));

  Edn value;  // Nil before each spec: an entry takes it
  for (std::size_t i = rows.begin; i < rows.end; ++i) {
    const EntityId a = ctx.path.scratch()[i].a;
    if (i > rows.begin && ctx.path.scratch()[i - 1].a == a) continue;  // one per attribute
    const bool named =
        std::any_of(pattern.specs, pattern.specs + pattern.size, [a](const PullSpec& s) {
          return s.dir == PullSpec::Dir::Forward && s.id == a;
        });
    if (named) continue;
    const core::Keyword* ident = ctx.db.idents().ident(a);
    if (ident == nullptr) continue;
    PullSpec item;
    item.id = a;
    item.keyword = ident;
    item.flags = attr_flags(ctx.db, a);
    const Got got = forward_value(ctx, item, pattern, steps, rows, value);
    if (got == Got::Failed) return Edn();
    if (got == Got::Value) entries.emplace_back(Edn::keyword(*ident), std::move(value));
  }

  for (std::size_t i = 0; i < pattern.size; ++i) {
    const PullSpec& item = pattern.specs[i];
    const Got got = spec_value(ctx, item, pattern, steps, entity, rows, value);
    if (got == Got::Failed) return Edn();
    if (got == Got::Value) entries.emplace_back(entry_key(item), std::move(value));
  }

  sort_entries(entries);
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Edn::Entry& x, const Edn::Entry& y) {
                            return key_order(x.first, y.first) == 0;
                          });
  entries.erase(last, entries.end());
  return Edn::map(std::move(entries));
}

// The map of one entity under one pattern, in use after `steps`; Nil when nothing is selected.
// On failure Nil, with the error in `ctx`.
Edn entity_map(Ctx& ctx, const PullPattern& pattern, const Steps* steps, EntityId entity) {
  PullPath& path = ctx.path;
  if (path.nesting() > kMaxPullDepth) {
    ctx.fail(QueryError::unsupported("pull nests deeper than " + std::to_string(kMaxPullDepth) +
                                     " levels"));
    return Edn();
  }
  Nesting nesting(path);
  ScratchFrame frame(path);
  read_entity(ctx, pattern, entity);
  if (pattern.wildcard) return wildcard_map(ctx, pattern, steps, entity, frame.rows());
  return named_map(ctx, pattern, steps, entity, frame.rows());
}

QueryResult<Edn> evaluate(const db::Db& db, const PullPattern& pattern, EntityId entity,
                          PullPath& path) {
  Ctx ctx(db, path);
  Edn out = entity_map(ctx, pattern, nullptr, entity);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return out;
}

}  // namespace

bool PullPath::contains(EntityId e) const {
  return std::find(chain_.begin(), chain_.end(), e) != chain_.end();
}

QueryResult<Edn> pull(const db::Db& db, const Edn& pattern, EntityId entity) {
  PullPath path(entity);
  auto parsed = parse_pattern(db, pattern, path.arena());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return evaluate(db, **parsed, entity, path);
}

QueryResult<Edn> pull_parsed(const db::Db& db, const PullPattern& pattern, EntityId entity) {
  PullPath path(entity);
  return evaluate(db, pattern, entity, path);
}

QueryResult<Edn> pull_entity(const db::Db& db, const PullPattern& pattern, EntityId entity,
                             PullPath& path) {
  return evaluate(db, pattern, entity, path);
}

QueryResult<std::optional<Edn::Entry>> pull_spec(const db::Db& db, const PullSpec& item,
                                                 const PullPattern& pattern, EntityId entity,
                                                 std::span<const Datom* const> datoms,
                                                 PullPath& path) {
  Ctx ctx(db, path);
  ScratchFrame frame(path);
  for (const Datom* d : datoms) path.scratch().push_back({d->a, {}, d, nullptr});
  Edn value;
  switch (spec_value(ctx, item, pattern, nullptr, entity, frame.rows(), value)) {
    case Got::Failed:
      return std::unexpected(std::move(*ctx.error));
    case Got::Nothing:
      return std::nullopt;
    case Got::Value:
      break;
  }
  return Edn::Entry{entry_key(item), std::move(value)};
}

QueryResult<Edn> render_ref(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                            EntityId target, bool component, PullPath& path) {
  Ctx ctx(db, path);
  Edn out = render_ref_value(ctx, item, pattern, nullptr, target, component);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return out;
}

}  // namespace velsar::query
