#include "query/pull/pull.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "core/datom_key.hpp"
#include "core/index.hpp"
#include "core/scope_exit.hpp"
#include "core/small_vector.hpp"
#include "core/sortable.hpp"
#include "db/db.hpp"
#include "db/indexes.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

using core::Datom;
using core::Edn;
using core::EntityId;
using core::Value;

namespace {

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

// Puts `e` on the path until the returned guard is left, on success and failure alike.
auto keep_on_path(PullPath& path, EntityId e) {
  path.push(e);
  return core::ScopeExit([&path] { path.pop(); });
}

// The entity's datoms occupy scratch()[begin, end) of the pull path.
struct Rows {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Drops what is appended to the path's scratch buffer after this call when the returned guard is
// left: the datoms of the entity whose map is being made.
auto scratch_frame(PullPath& path) {
  return core::ScopeExit([&scratch = path.scratch(), base = path.scratch().size()] {
    scratch.truncate(base);
  });
}

// The Edn order of entry keys. Keys are mostly keywords, compared here directly; the result is
// that of Edn::cmp.
std::strong_ordering key_order(const Edn& x, const Edn& y) {
  if (x.is_keyword() && y.is_keyword()) return core::keyword_cmp(x.as_keyword(), y.as_keyword()) <=> 0;
  return x.cmp(y);
}

// Makes the value `make` returns (an Edn prvalue) in `slot`, a Nil, without moving it: the result
// of the call is constructed in place. Should `make` throw, `slot` is Nil again.
template <class F>
void put(Edn& slot, F&& make) {
  bool made = false;
  const core::ScopeExit revive([&] {
    if (!made) ::new (static_cast<void*>(&slot)) Edn();
  });
  std::destroy_at(&slot);
  ::new (static_cast<void*>(&slot)) Edn(make());
  made = true;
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

// Whether `levels` more collections, opened inside those the result has open now, keep the
// result within kMaxPullDepth levels; otherwise records the error. Every collection a pull builds
// is counted (entity maps, the vectors of cardinality-many and reverse values, {:db/id n} maps,
// defaults), so what the engine accepts can always be carried by the wire and the binding.
bool fits(Ctx& ctx, std::size_t levels) {
  if (ctx.path.nesting() + levels <= kMaxPullDepth) return true;
  ctx.fail(QueryError::unsupported("pull nests deeper than " + std::to_string(kMaxPullDepth) +
                                   " levels"));
  return false;
}

// {:db/id e} as a value of the map being built; Nil, with the error in `ctx`, when it nests too
// deeply.
Edn ref_value(Ctx& ctx, EntityId e) { return fits(ctx, 1) ? ref_map(e) : Edn(); }

// The spec's default as its entry's value, made in `out` (a Nil).
Got default_value(Ctx& ctx, const PullSpec& item, Edn& out) {
  if (!fits(ctx, core::edn_depth(*item.default_))) return Got::Failed;
  put(out, [&] { return Edn(*item.default_); });
  return Got::Value;
}

// Counts a vector of values as open in the result until the returned guard is left.
auto open_vector(PullPath& path) {
  path.enter();
  return core::ScopeExit([&path] { path.leave(); });
}

// One entry of an index whose keys have `layout` as a row: the attribute, and the value's encoding.
EntityDatom row_of(core::KeyLayout layout, EntityId a, std::string_view key,
                   const db::DatomPtr& datom) {
  return {a, layout.value(key), nullptr, &datom};
}

// Appends the entity's datoms that `pattern` reads to the path's scratch buffer, in Eavt order:
// one prefix scan. Only the index keys are read, not the datoms they point to. The entries refer
// into the index maps, which never change once built and live as long as the database.
void read_entity(Ctx& ctx, const PullPattern& pattern, EntityId entity) {
  const bool every = pattern.wildcard;
  if (!every && pattern.read == PullPattern::Read::None) return;
  PullPath::Scratch& out = ctx.path.scratch();
  char bytes[2 * core::kKeyIdBytes];
  if (!every && pattern.read == PullPattern::Read::Attribute) {
    // append_key_prefix(Aevt, entity, attribute, none), written in place: the attribute's datoms
    // of the entity, in the order of their values as in Eavt.
    const core::KeyLayout aevt = core::KeyLayout::of(core::Index::Aevt, ctx.maps.full_keys);
    const ReadAttr want = pattern.reads[0];
    core::put_id(bytes, want.attr);
    core::put_id(bytes + core::kKeyIdBytes, entity);
    const std::string_view prefix(bytes, 2 * core::kKeyIdBytes);
    // Entities pulled one after another lie far apart in the index: a fresh descent serves them
    // better than a search from the last position.
    auto it = ctx.maps[core::Index::Aevt].lower_bound(prefix);
    for (std::uint64_t taken = 0; !it.at_end() && taken < want.wanted; ++it, ++taken) {
      const std::string_view key = it.key().view();
      if (!core::starts_with_bytes(key, prefix)) break;
      out.push_back(row_of(aevt, want.attr, key, it.value()));
    }
    return;
  }
  // append_key_prefix(Eavt, entity, none, none), written in place.
  const core::KeyLayout eavt = core::KeyLayout::of(core::Index::Eavt, ctx.maps.full_keys);
  core::put_id(bytes, entity);
  const std::string_view prefix(bytes, core::kKeyIdBytes);
  const ReadAttr* want = every ? nullptr : pattern.reads;
  const ReadAttr* const wants_end = every ? nullptr : pattern.reads + pattern.read_count;
  std::uint64_t taken = 0;
  auto it = ctx.maps[core::Index::Eavt].lower_bound(prefix);
  for (; !it.at_end(); ++it) {
    const std::string_view key = it.key().view();
    if (!core::starts_with_bytes(key, prefix)) break;
    const EntityId a = eavt.attribute(key);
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
    out.push_back(row_of(eavt, a, key, it.value()));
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
      const auto on = keep_on_path(path, target);
      return entity_map(ctx, kComponentPattern, nullptr, target);
    }
    case PullSpec::Sub::Nested: {
      if (path.contains(target)) break;
      const auto on = keep_on_path(path, target);
      return entity_map(ctx, *item.nested, nullptr, target);
    }
    case PullSpec::Sub::Depth:
      if (depth_left(item, steps) == 0) break;
      [[fallthrough]];
    case PullSpec::Sub::Unbounded: {
      if (path.contains(target)) break;
      const auto on = keep_on_path(path, target);
      const Steps step{item.id, steps};
      return entity_map(ctx, holder, &step, target);
    }
  }
  return ref_value(ctx, target);
}

// A referrer of a reverse attribute spec, by the attribute spec's sub-selection. On failure Nil,
// with the error in `ctx`.
Edn referrer_value(Ctx& ctx, const PullSpec& item, EntityId x) {
  switch (item.sub) {
    case PullSpec::Sub::Plain:
      return ref_value(ctx, x);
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
    } else if ((tag == core::kTagLong || tag == core::kTagRef) &&
               row.encoded.size() > core::kKeyIdBytes) {
      // The eight bytes after the tag: a Long's order key, a Ref's entity id.
      const std::uint64_t word = core::fixed_word(row.encoded);
      if (tag == core::kTagLong) return Edn::long_(core::long_from_order_key(word));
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
    return default_value(ctx, item, out);
  }

  // Rows are copied out before rendering: a nested pull may reallocate the scratch buffer.
  if (!item.flags.many) {
    const EntityDatom row = ctx.path.scratch()[first];
    put(out, [&] { return value_of(ctx, item, holder, steps, row); });
    return ctx.error ? Got::Failed : Got::Value;
  }
  if (!fits(ctx, 1)) return Got::Failed;
  const auto in_vector = open_vector(ctx.path);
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
      return default_value(ctx, item, out);
    }
  }
  if (component) {
    put(out, [&] { return referrer_value(ctx, item, referrers.front()); });
    return ctx.error ? Got::Failed : Got::Value;
  }
  if (!fits(ctx, 1)) return Got::Failed;
  const auto in_vector = open_vector(ctx.path);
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
  core::SmallVector<std::uint8_t, 16> got;  // got[i]: spec i made its entry
  bool any = pattern.db_id;
  for (std::size_t i = 0; i < n; ++i) {
    Edn& slot = entries[pattern.slots[i]].second;
    const Got made = spec_value(ctx, pattern.specs[i], pattern, steps, entity, rows, slot);
    if (made == Got::Failed) return Edn();
    got.push_back(made == Got::Value ? 1 : 0);
    any = any || made == Got::Value;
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
    if (got[i] == 0 || run_taken) continue;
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
  if (!fits(ctx, 1)) return Edn();
  // Beside the fixed depth, the stack left: a thread with a small stack stops sooner.
  if (!may_nest_deeper(path.nesting(), kMaxPullDepth)) {
    ctx.fail(QueryError::unsupported("pull nests deeper than the stack allows"));
    return Edn();
  }
  path.enter();
  const core::ScopeExit leave([&path] { path.leave(); });
  Rows rows{path.scratch().size(), 0};
  const auto frame = scratch_frame(path);
  read_entity(ctx, pattern, entity);
  rows.end = path.scratch().size();
  if (!path.take_entries(1 + (rows.end - rows.begin))) {
    ctx.fail(path.error());
    return Edn();
  }
  if (pattern.wildcard) return wildcard_map(ctx, pattern, steps, entity, rows);
  return named_map(ctx, pattern, steps, entity, rows);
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

QueryResult<Edn> pull(const db::Db& db, const Edn& pattern, EntityId entity,
                      std::stop_token stop) {
  PullPath path(entity, default_row_limit(), 0, std::move(stop));
  auto parsed = parse_pattern(db, pattern, path.arena());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return evaluate(db, **parsed, entity, path);
}

QueryResult<Edn> pull_parsed(const db::Db& db, const PullPattern& pattern, EntityId entity,
                             std::uint64_t entry_limit, std::size_t levels_above,
                             std::stop_token stop) {
  PullPath path(entity, entry_limit, levels_above, std::move(stop));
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
  Rows rows{path.scratch().size(), 0};
  const auto frame = scratch_frame(path);
  for (const Datom* d : datoms) path.scratch().push_back({d->a, {}, d, nullptr});
  rows.end = path.scratch().size();
  Edn value;
  switch (spec_value(ctx, item, pattern, nullptr, entity, rows, value)) {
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
