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

Edn entry_key(const PlanSpec& item) {
  if (item.alias != nullptr) return *item.alias;
  if (item.keyword_edn != nullptr) return *item.keyword_edn;
  return Edn::keyword(*item.keyword);
}

// How many values an attribute spec keeps.
std::uint64_t limit_of(const PullLimit& limit) {
  switch (limit.kind) {
    case PullLimit::Kind::Unset:
      return kDefaultPullLimit;
    case PullLimit::Kind::Count:
      return limit.count;
    case PullLimit::Kind::Unlimited:
      break;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

// What an attribute spec needs to know about its attribute.
struct AttrFlags {
  bool many = true;
  bool is_ref = false;
  bool component = false;
};

AttrFlags attr_flags(const db::Db& db, EntityId a) {
  const core::Attribute* attr = db.schema().find(a);
  if (attr == nullptr) return {};  // absent: many, not a reference, not a component
  return {attr->cardinality == core::Cardinality::Many,
          attr->value_type == core::ValueType::Ref, attr->is_component};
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

// n value-initialised objects from `arena`, freed with it. T is trivially destructible.
template <class T>
T* arena_array(PlanArena& arena, std::size_t n) {
  static_assert(std::is_trivially_destructible_v<T>);
  if (n == 0) return nullptr;
  T* out = static_cast<T*>(arena.allocate(n * sizeof(T), alignof(T)));
  std::uninitialized_value_construct_n(out, n);
  return out;
}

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

}  // namespace

// One attribute a named pattern reads, and how many of the entity's datoms of it the pattern's
// specs can use at most.
struct ReadAttr {
  EntityId attr = 0;
  std::uint64_t wanted = 0;
};

// `pattern` one level further down a recursion on one forward attribute (see lowered).
struct Lowered {
  EntityId attr = 0;
  PlanPattern* pattern = nullptr;
  Lowered* next = nullptr;
};

// What an evaluation derives from a plan on first use (it depends on the schema) and keeps for
// every entity it pulls with the plan.
struct PlanLayout {
  enum class Read : std::uint8_t {
    None,       // no spec reads the entity's datoms
    Attribute,  // the datoms of one attribute: reads[0]
    Entity,     // the entity's datoms; only those of `reads` for a pattern without wildcard
  };
  AttrFlags* flags = nullptr;  // of each spec's attribute, in spec order
  Read read = Read::Entity;
  ReadAttr* reads = nullptr;  // ascending attribute ids
  std::size_t read_count = 0;
  Lowered* lowered = nullptr;
};

namespace {

static_assert(std::is_trivially_destructible_v<PlanLayout>);
static_assert(std::is_trivially_destructible_v<Lowered>);

// A number no other evaluation on this thread has had. A plan is evaluated by one thread at a
// time, so a plan's layout belongs to the evaluation in progress exactly when its epoch is that
// evaluation's.
std::uint64_t next_epoch() {
  thread_local std::uint64_t last = 0;
  return ++last;
}

// One evaluation: the database, its index maps, the pull path, the memory the plans' layouts live
// in, and the first error met.
struct Ctx {
  Ctx(const db::Db& db_, PullPath& path_, PlanArena& arena_)
      : db(db_), maps(db_.indexes()), path(path_), arena(arena_), epoch(next_epoch()) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const db::Db& db;
  const db::IndexMaps& maps;
  PullPath& path;
  PlanArena& arena;
  const std::uint64_t epoch;
  // The pattern a component reference expands with: every attribute, and :db/id.
  PlanPattern component{.wildcard = true, .db_id = true};
  std::optional<QueryError> error;

  void fail(QueryError e) { error.emplace(std::move(e)); }
};

// The attributes the forward specs of a named pattern read, each with the most datoms any of its
// specs uses: a cardinality-one spec renders only the first value, a many spec up to its limit.
// An attribute none of whose specs uses a datom is not read.
void plan_reads(const PlanPattern& pattern, PlanLayout& layout) {
  std::size_t count = 0;
  ReadAttr* reads = layout.reads;
  for (std::size_t i = 0; i < pattern.size; ++i) {
    const PlanSpec& spec = pattern.specs[i];
    if (spec.kind != PullAttr::Kind::Forward) continue;
    const std::uint64_t limit = limit_of(spec.limit());
    const std::uint64_t wanted = layout.flags[i].many ? limit : std::min<std::uint64_t>(limit, 1);
    if (wanted == 0) continue;
    std::size_t j = 0;
    while (j < count && reads[j].attr < spec.id) ++j;
    if (j < count && reads[j].attr == spec.id) {
      reads[j].wanted = std::max(reads[j].wanted, wanted);
      continue;
    }
    ::new (reads + count) ReadAttr();
    std::move_backward(reads + j, reads + count, reads + count + 1);
    reads[j] = {spec.id, wanted};
    ++count;
  }
  layout.read_count = count;
  layout.read = count == 0   ? PlanLayout::Read::None
                : count == 1 ? PlanLayout::Read::Attribute
                             : PlanLayout::Read::Entity;
}

// Byte offsets of a layout's arrays in its one block.
std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// The layout of `pattern` in this evaluation, derived on first use.
PlanLayout& layout_of(Ctx& ctx, PlanPattern& pattern) {
  if (pattern.layout_epoch == ctx.epoch) return *pattern.layout;
  const std::size_t n = pattern.size;
  const bool named = !pattern.wildcard;
  // One block: the layout, then its arrays.
  const std::size_t reads_at = align_up(sizeof(PlanLayout), alignof(ReadAttr));
  const std::size_t flags_at = reads_at + (named ? n * sizeof(ReadAttr) : 0);
  const std::size_t size = flags_at + n * sizeof(AttrFlags);
  auto* block = static_cast<std::byte*>(ctx.arena.allocate(size, alignof(PlanLayout)));
  auto* layout = ::new (block) PlanLayout();
  layout->flags = reinterpret_cast<AttrFlags*>(block + flags_at);
  for (std::size_t i = 0; i < n; ++i) {
    ::new (layout->flags + i) AttrFlags(attr_flags(ctx.db, pattern.specs[i].id));
  }
  if (named) {
    layout->reads = reinterpret_cast<ReadAttr*>(block + reads_at);
    plan_reads(pattern, *layout);
  }
  pattern.layout = layout;
  pattern.layout_epoch = ctx.epoch;
  return *layout;
}

// `pattern` one level further down a recursion on the forward attribute `attr`: every attribute
// spec on that attribute with Depth d has Depth d - 1 (not below 0). `pattern` itself when
// nothing changes. Made once per pattern and attribute in a pull, then reused.
PlanPattern& lowered(Ctx& ctx, PlanPattern& pattern, EntityId attr) {
  PlanLayout& layout = layout_of(ctx, pattern);
  for (const Lowered* l = layout.lowered; l != nullptr; l = l->next) {
    if (l->attr == attr) return *l->pattern;
  }
  auto changes = [attr](const PlanSpec& s) {
    return s.kind == PullAttr::Kind::Forward && s.id == attr &&
           s.sub == SubSelect::Kind::Depth && s.depth > 0;
  };
  PlanPattern* result = &pattern;
  if (std::any_of(pattern.specs, pattern.specs + pattern.size, changes)) {
    auto* copy = ::new (ctx.arena.allocate(sizeof(PlanPattern), alignof(PlanPattern)))
        PlanPattern(pattern);
    copy->specs = arena_array<PlanSpec>(ctx.arena, pattern.size);
    for (std::size_t i = 0; i < pattern.size; ++i) {
      copy->specs[i] = pattern.specs[i];
      if (changes(copy->specs[i])) --copy->specs[i].depth;
    }
    // Keys, attributes and limits are unchanged, so the layout is too, but for its own list of
    // lowered patterns.
    auto* copy_layout =
        ::new (ctx.arena.allocate(sizeof(PlanLayout), alignof(PlanLayout))) PlanLayout(layout);
    copy_layout->lowered = nullptr;
    copy->layout = copy_layout;
    copy->layout_epoch = ctx.epoch;
    result = copy;
  }
  layout.lowered = ::new (ctx.arena.allocate(sizeof(Lowered), alignof(Lowered)))
      Lowered{attr, result, layout.lowered};
  return *result;
}

// One index entry as a row: the attribute, and the key from the value on when the key holds it.
EntityDatom row_of(EntityId a, std::string_view key, const db::DatomPtr& datom) {
  if (key.size() > kValueAt) return {a, key.substr(kValueAt), nullptr, &datom};
  return {a, {}, datom.get(), nullptr};
}

// Appends the entity's datoms that the layout asks for to the path's scratch buffer, in Eavt
// order: one prefix scan. Only the index keys are read, not the datoms they point to. The entries
// refer into the index maps, which never change once built and live as long as the database.
void read_entity(Ctx& ctx, const PlanLayout& layout, bool every, EntityId entity) {
  if (!every && layout.read == PlanLayout::Read::None) return;
  PullPath::Scratch& out = ctx.path.scratch();
  char prefix[2 * kIdBytes];
  if (!every && layout.read == PlanLayout::Read::Attribute) {
    // key_prefix(Aevt, entity, attribute, none): the attribute's datoms of the entity, in the
    // order of their values as in Eavt.
    const ReadAttr want = layout.reads[0];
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
  const ReadAttr* want = every ? nullptr : layout.reads;
  const ReadAttr* const wants_end = every ? nullptr : layout.reads + layout.read_count;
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

Edn entity_map(Ctx& ctx, PlanPattern& pattern, EntityId entity);

// The rendering of entity `target`, referred to by the forward reference attribute of `item` (a
// spec of `holder`). On failure Nil, with the error in `ctx`.
Edn render_ref_value(Ctx& ctx, PlanSpec& item, PlanPattern& holder, EntityId target,
                     bool component) {
  PullPath& path = ctx.path;
  switch (item.sub) {
    case SubSelect::Kind::Plain: {
      if (!component || path.contains(target)) break;
      OnPath on(path, target);
      return entity_map(ctx, ctx.component, target);
    }
    case SubSelect::Kind::Nested: {
      if (path.contains(target)) break;
      OnPath on(path, target);
      return entity_map(ctx, nested_plan(item, ctx.arena), target);
    }
    case SubSelect::Kind::Depth:
      if (item.depth == 0) break;
      [[fallthrough]];
    case SubSelect::Kind::Unbounded: {
      if (path.contains(target)) break;
      OnPath on(path, target);
      return entity_map(ctx, lowered(ctx, holder, item.id), target);
    }
  }
  return ref_map(target);
}

// A referrer of a reverse attribute spec, by the attribute spec's sub-selection. On failure Nil,
// with the error in `ctx`.
Edn referrer_value(Ctx& ctx, PlanSpec& item, EntityId x) {
  switch (item.sub) {
    case SubSelect::Kind::Plain:
      return ref_map(x);
    case SubSelect::Kind::Nested:
      return entity_map(ctx, nested_plan(item, ctx.arena), x);
    case SubSelect::Kind::Unbounded:
    case SubSelect::Kind::Depth:
      break;
  }
  ctx.fail(QueryError::parse("recursion is not supported on reverse refs"));
  return Edn();
}

// The rendering of one value of a forward attribute spec, read from the index entry when its
// encoding allows, else from the datom; either way the value is the datom's. On failure Nil, with
// the error in `ctx`.
Edn value_of(Ctx& ctx, PlanSpec& item, PlanPattern& holder, const AttrFlags& attr,
             const EntityDatom& row) {
  if (!row.encoded.empty()) {
    const auto tag = static_cast<std::uint8_t>(row.encoded.front());
    if (tag == core::kTagStr) {
      if (auto text = plain_text(row.encoded)) return Edn::str(std::string(*text));
    } else if ((tag == core::kTagLong || tag == core::kTagRef) && row.encoded.size() > kIdBytes) {
      // The eight bytes after the tag: a Long's v XOR 2^63, a Ref's entity id.
      const std::uint64_t word = core::read_u64_be(row.encoded.data() + 1);
      if (tag == core::kTagLong) return Edn::long_(static_cast<std::int64_t>(word ^ kLongBias));
      if (attr.is_ref) return render_ref_value(ctx, item, holder, word, attr.component);
      return entity_number(word);  // as value_to_edn renders a Ref
    } else if (tag != core::kTagBytes) {
      // A fixed-width encoding decodes without allocating.
      if (auto decoded = core::decode_value(row.encoded)) {
        const Value& v = decoded->value;
        if (attr.is_ref && v.is(core::ValueType::Ref)) {
          return render_ref_value(ctx, item, holder, v.as_ref(), attr.component);
        }
        return value_to_edn(ctx.db, v);
      }
    }
  }
  const Value& v = row.get().v;
  if (attr.is_ref && v.is(core::ValueType::Ref)) {
    return render_ref_value(ctx, item, holder, v.as_ref(), attr.component);
  }
  return value_to_edn(ctx.db, v);
}

// The value of a forward attribute spec's entry, made in `out` (a Nil).
Got forward_value(Ctx& ctx, PlanSpec& item, const AttrFlags& attr, PlanPattern& holder, Rows rows,
                  Edn& out) {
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
  const std::uint64_t count = std::min(available, limit_of(item.limit()));
  if (count == 0) {
    if (item.default_ == nullptr) return Got::Nothing;
    put(out, [&] { return Edn(*item.default_); });
    return Got::Value;
  }

  // Rows are copied out before rendering: a nested pull may reallocate the scratch buffer.
  if (!attr.many) {
    const EntityDatom row = ctx.path.scratch()[first];
    put(out, [&] { return value_of(ctx, item, holder, attr, row); });
    return ctx.error ? Got::Failed : Got::Value;
  }
  Edn::Items items(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const EntityDatom row = ctx.path.scratch()[first + i];
    put(items[i], [&] { return value_of(ctx, item, holder, attr, row); });
    if (ctx.error) return Got::Failed;
  }
  put(out, [&] { return Edn::vector(std::move(items)); });
  return Got::Value;
}

// The value of a reverse attribute spec's entry, made in `out` (a Nil).
Got reverse_value(Ctx& ctx, PlanSpec& item, bool component, EntityId entity, Edn& out) {
  const std::uint64_t limit = limit_of(item.limit());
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
Got spec_value(Ctx& ctx, PlanSpec& item, const AttrFlags& attr, PlanPattern& holder,
               EntityId entity, Rows rows, Edn& out) {
  if (item.kind == PullAttr::Kind::Reverse) {
    return reverse_value(ctx, item, attr.component, entity, out);
  }
  return forward_value(ctx, item, attr, holder, rows, out);
}

// The map of an entity under a pattern without the wildcard. Its keys are known from the pattern,
// so each spec's value is made in the entry its key order gives it (see PlanPattern::slots), and
// the entries that stay empty or lose to an equal key are squeezed out afterwards. The specs are
// still evaluated in pattern order, so the first error met is the same.
Edn named_map(Ctx& ctx, PlanPattern& pattern, const PlanLayout& layout, EntityId entity,
              Rows rows) {
  const std::size_t n = pattern.size;
  Edn::Entries entries(n + (pattern.db_id ? 1 : 0));
  SmallArray<bool, 16> got(n);
  bool any = pattern.db_id;
  for (std::size_t i = 0; i < n; ++i) {
    Edn& slot = entries[pattern.slots[i]].second;
    switch (spec_value(ctx, pattern.specs[i], layout.flags[i], pattern, entity, rows, slot)) {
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
Edn wildcard_map(Ctx& ctx, PlanPattern& pattern, const PlanLayout& layout, EntityId entity,
                 Rows rows) {
  Edn::Entries entries;
  entries.reserve(pattern.size + rows.end - rows.begin + 1);
  entries.emplace_back(db_id_key(), entity_number(entity));

  Edn value;  // Nil before each spec: an entry takes it
  for (std::size_t i = rows.begin; i < rows.end; ++i) {
    const EntityId a = ctx.path.scratch()[i].a;
    if (i > rows.begin && ctx.path.scratch()[i - 1].a == a) continue;  // one per attribute
    const bool named =
        std::any_of(pattern.specs, pattern.specs + pattern.size, [a](const PlanSpec& s) {
          return s.kind == PullAttr::Kind::Forward && s.id == a;
        });
    if (named) continue;
    const core::Keyword* ident = ctx.db.idents().ident(a);
    if (ident == nullptr) continue;
    PlanSpec item;
    item.id = a;
    item.keyword = ident;
    const Got got = forward_value(ctx, item, attr_flags(ctx.db, a), pattern, rows, value);
    if (got == Got::Failed) return Edn();
    if (got == Got::Value) entries.emplace_back(Edn::keyword(*ident), std::move(value));
  }

  for (std::size_t i = 0; i < pattern.size; ++i) {
    PlanSpec& item = pattern.specs[i];
    const Got got = spec_value(ctx, item, layout.flags[i], pattern, entity, rows, value);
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

// The map of one entity under one plan; Nil when nothing is selected. On failure Nil, with the
// error in `ctx`.
Edn entity_map(Ctx& ctx, PlanPattern& pattern, EntityId entity) {
  PullPath& path = ctx.path;
  if (path.nesting() > kMaxPullDepth) {
    ctx.fail(QueryError::unsupported("pull nests deeper than " + std::to_string(kMaxPullDepth) +
                                     " levels"));
    return Edn();
  }
  Nesting nesting(path);
  ScratchFrame frame(path);
  const PlanLayout& layout = layout_of(ctx, pattern);
  read_entity(ctx, layout, pattern.wildcard, entity);
  if (pattern.wildcard) return wildcard_map(ctx, pattern, layout, entity, frame.rows());
  return named_map(ctx, pattern, layout, entity, frame.rows());
}

QueryResult<Edn> evaluate(const db::Db& db, PlanPattern& pattern, EntityId entity, PullPath& path,
                          PlanArena& arena) {
  Ctx ctx(db, path, arena);
  Edn out = entity_map(ctx, pattern, entity);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return out;
}



}  // namespace

bool PullPath::contains(EntityId e) const {
  return std::find(chain_.begin(), chain_.end(), e) != chain_.end();
}

QueryResult<Edn> pull(const db::Db& db, const Edn& pattern, EntityId entity) {
  PullPath path(entity);
  auto plan = compile_pattern(db, pattern, path.arena());
  if (!plan) return std::unexpected(std::move(plan.error()));
  return evaluate(db, **plan, entity, path, path.arena());
}

QueryResult<Edn> pull_parsed(const db::Db& db, const PullPattern& pattern, EntityId entity) {
  PullPath path(entity);
  return evaluate(db, *plan_of(pattern, path.arena()), entity, path, path.arena());
}

QueryResult<Edn> pull_entity(const db::Db& db, const PullPattern& pattern, EntityId entity,
                             PullPath& path) {
  // The plans of a call with a caller's path live in the call's own memory: the path may
  // outlive the call, and what the call allocates must not pile up in it.
  PlanArena arena;
  return evaluate(db, *plan_of(pattern, arena), entity, path, arena);
}

QueryResult<std::optional<Edn::Entry>> pull_spec(const db::Db& db, const PullSpec& item,
                                                 const PullPattern& pattern, EntityId entity,
                                                 std::span<const Datom* const> datoms,
                                                 PullPath& path) {
  PlanArena arena;
  Ctx ctx(db, path, arena);
  PlanPattern* holder = plan_of(pattern, arena);
  PlanSpec spec = plan_spec_of(item);
  ScratchFrame frame(path);
  for (const Datom* d : datoms) path.scratch().push_back({d->a, {}, d, nullptr});
  Edn value;
  switch (spec_value(ctx, spec, attr_flags(db, spec.id), *holder, entity, frame.rows(), value)) {
    case Got::Failed:
      return std::unexpected(std::move(*ctx.error));
    case Got::Nothing:
      return std::nullopt;
    case Got::Value:
      break;
  }
  return Edn::Entry{entry_key(spec), std::move(value)};
}

QueryResult<Edn> render_ref(const db::Db& db, const PullSpec& item, const PullPattern& pattern,
                            EntityId target, bool component, PullPath& path) {
  PlanArena arena;
  Ctx ctx(db, path, arena);
  PlanPattern* holder = plan_of(pattern, arena);
  PlanSpec spec = plan_spec_of(item);
  Edn out = render_ref_value(ctx, spec, *holder, target, component);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return out;
}

}  // namespace velsar::query
