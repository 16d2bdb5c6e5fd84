#include "query/pull/pull_pattern.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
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

QueryError too_deep() {
  return parse_error("pull pattern nests deeper than " + std::to_string(kMaxPullPatternDepth) +
                     " levels");
}

// Pattern nodes are trivially destructible, so the arena's release frees them.
static_assert(std::is_trivially_destructible_v<PullSpec>);
static_assert(std::is_trivially_destructible_v<PullPattern>);
static_assert(std::is_trivially_destructible_v<ReadAttr>);
static_assert(sizeof(PullSpec) <= 72);

// A pattern being parsed, with its arrays while they are filled.
struct Draft {
  PullPattern* pattern = nullptr;
  PullSpec* specs = nullptr;
  ReadAttr* reads = nullptr;
  std::uint32_t* order = nullptr;
  std::uint32_t* slots = nullptr;
  std::uint8_t* marks = nullptr;
};

// A pattern with room for `specs` specs, the attributes they read and their key order, in one
// block of `arena`.
Draft new_pattern(PatternArena& arena, std::size_t specs) {
  static_assert(sizeof(PullPattern) % alignof(PullSpec) == 0);
  static_assert(alignof(PullPattern) >= alignof(PullSpec));
  static_assert(sizeof(PullSpec) % alignof(ReadAttr) == 0);
  static_assert(sizeof(ReadAttr) % alignof(std::uint32_t) == 0);
  const std::size_t reads_at = sizeof(PullPattern) + specs * sizeof(PullSpec);
  const std::size_t order_at = reads_at + specs * sizeof(ReadAttr);
  const std::size_t slots_at = order_at + specs * sizeof(std::uint32_t);
  const std::size_t marks_at = slots_at + specs * sizeof(std::uint32_t);
  auto* block = static_cast<std::byte*>(arena.allocate(marks_at + specs, alignof(PullPattern)));
  Draft out;
  out.pattern = ::new (block) PullPattern();
  if (specs > 0) {
    out.specs = reinterpret_cast<PullSpec*>(block + sizeof(PullPattern));
    for (std::size_t i = 0; i < specs; ++i) ::new (out.specs + i) PullSpec();
    out.reads = reinterpret_cast<ReadAttr*>(block + reads_at);
    out.order = reinterpret_cast<std::uint32_t*>(block + order_at);
    out.slots = reinterpret_cast<std::uint32_t*>(block + slots_at);
    out.marks = reinterpret_cast<std::uint8_t*>(block + marks_at);
    out.pattern->specs = out.specs;
    out.pattern->reads = out.reads;
    out.pattern->order = out.order;
    out.pattern->slots = out.slots;
    out.pattern->marks = out.marks;
  }
  return out;
}

// A keyword to look up among the idents without building it: the namespace of a written keyword
// and a name that may be a part of its name. Ordered against Keyword as Keyword orders itself,
// so that the idents' map finds it.
struct KeywordView {
  const std::string* ns = nullptr;  // null: no namespace
  std::string_view name;

  friend bool operator<(const KeywordView& a, const core::Keyword& b) noexcept {
    return core::keyword_cmp(a.ns, a.name, b.ns ? &*b.ns : nullptr, b.name) < 0;
  }
  friend bool operator<(const core::Keyword& a, const KeywordView& b) noexcept {
    return core::keyword_cmp(a.ns ? &*a.ns : nullptr, a.name, b.ns, b.name) < 0;
  }
};

// Idents::entid of the keyword `k` stands for.
const core::EntityId* entid_of(const db::Db& db, const KeywordView& k) {
  const auto& by_keyword = db.idents().by_keyword();
  auto it = by_keyword.find(k);
  return it == by_keyword.end() ? nullptr : &it->second;
}

// Resolves `keyword` into `out`'s attribute fields, its flags included; `out` keeps a pointer to
// `keyword`.
QueryResult<void> resolve_into(const db::Db& db, const core::Keyword& keyword, PullSpec& out) {
  const std::string* ns = keyword.ns ? &*keyword.ns : nullptr;
  if (!keyword.name.empty() && keyword.name.front() == '_') {
    const std::string_view forward = std::string_view(keyword.name).substr(1);
    const core::EntityId* id = entid_of(db, {ns, forward});
    if (id == nullptr) {
      return std::unexpected(
          QueryError::unknown_ident(core::Keyword(keyword.ns, std::string(forward))));
    }
    out.dir = PullSpec::Dir::Reverse;
    out.id = *id;
    out.keyword = &keyword;
    out.flags = attr_flags(db, *id);
    return {};
  }
  const core::EntityId* id = entid_of(db, {ns, keyword.name});
  if (id == nullptr) return std::unexpected(QueryError::unknown_ident(keyword));
  out.dir = PullSpec::Dir::Forward;
  out.id = *id;
  out.keyword = &keyword;
  out.flags = attr_flags(db, *id);
  return {};
}

// One attribute spec into `out`, a fresh spec whose sub-selection the caller sets: a keyword, or
// a vector of a keyword and option pairs (:as, :limit, :default; only the option keyword's name
// counts, and a later option replaces an earlier one). `out` keeps pointers into `spec`.
// `levels` is how deeply `spec` may nest, counted as nests_deeper counts; a deeper spec fails
// with too_deep.
QueryResult<void> attr_spec_into(const db::Db& db, const Edn& spec, PullSpec& out,
                                 std::size_t levels) {
  if (spec.is_keyword()) {
    out.keyword_edn = &spec;
    return resolve_into(db, spec.as_keyword(), out);
  }
  if (!spec.is_vector()) return std::unexpected(with_printed("bad attribute spec ", spec));
  if (levels == 0) return std::unexpected(too_deep());
  const Edn::Items& items = spec.as_vector();
  if (items.empty()) return std::unexpected(parse_error("empty attribute spec"));
  if (!items.front().is_keyword()) {
    return std::unexpected(with_printed("bad attribute spec ", spec));
  }
  out.keyword_edn = &items.front();
  auto resolved = resolve_into(db, items.front().as_keyword(), out);
  if (!resolved) return resolved;
  for (std::size_t i = 1; i < items.size(); i += 2) {
    if (i + 1 >= items.size()) {
      return std::unexpected(parse_error("attribute option requires a value"));
    }
    const Edn& option = items[i];
    const Edn& value = items[i + 1];
    // Values are kept, not parsed, so their depth is judged here; options are keywords, else
    // errors.
    if (nests_deeper(value, levels - 1)) {
      return std::unexpected(too_deep());
    }
    const std::string* name = option.is_keyword() ? &option.as_keyword().name : nullptr;
    if (name != nullptr && *name == "as") {
      out.alias = &value;
    } else if (name != nullptr && *name == "limit") {
      if (value.is_nil()) {
        out.set_limit(PullLimit::unlimited());
      } else if (value.is_long() && value.as_long() >= 0) {
        out.set_limit(PullLimit::of(static_cast<std::uint64_t>(value.as_long())));
      } else {
        return std::unexpected(parse_error("bad :limit value"));
      }
    } else if (name != nullptr && *name == "default") {
      out.default_ = &value;
    } else {
      return std::unexpected(with_printed("unknown attribute option ", option));
    }
  }
  return {};
}

// How many specs the elements of a pattern give when they are well formed: one per keyword
// other than :db/id, one per vector, one per map entry. Elements that are errors count nothing;
// parsing stops at them.
std::size_t spec_count(const Edn::Items& items) {
  std::size_t n = 0;
  for (const Edn& x : items) {
    switch (x.kind()) {
      case Edn::Kind::Keyword:
        n += is_db_id(x.as_keyword()) ? 0 : 1;
        break;
      case Edn::Kind::Vector:
        ++n;
        break;
      case Edn::Kind::Map:
        n += x.as_map().size();
        break;
      default:
        break;
    }
  }
  return n;
}

QueryResult<const PullPattern*> parse_checked(const db::Db& db, const Edn& pattern,
                                              PatternArena& arena, std::size_t levels);

// An entry key of a spec without building it: the alias, else the attribute keyword as written.
struct KeyView {
  const core::Keyword* keyword = nullptr;  // the key when it is a keyword
  const Edn* other = nullptr;              // else the alias

  static KeyView of(const PullSpec& item) {
    if (item.alias == nullptr) return {item.keyword, nullptr};
    if (item.alias->is_keyword()) return {&item.alias->as_keyword(), nullptr};
    return {nullptr, item.alias};
  }
};

// The Edn order of two keys: the variant rank first, so a keyword and another value compare by
// their variants; two keywords as keywords; otherwise as Edn.
std::strong_ordering key_order(KeyView x, KeyView y) {
  if (x.keyword != nullptr && y.keyword != nullptr) {
    return core::keyword_cmp(*x.keyword, *y.keyword) <=> 0;
  }
  const auto rank = [](KeyView k) {
    return static_cast<std::uint8_t>(k.keyword != nullptr ? Edn::Kind::Keyword : k.other->kind());
  };
  if (x.keyword != nullptr || y.keyword != nullptr) return rank(x) <=> rank(y);
  return x.other->cmp(*y.other);
}

// Fills the key order of `draft` (see PullPattern) in the room new_pattern made for it; a
// pattern without wildcard whose specs are all set.
void order_keys(Draft& draft) {
  PullPattern& pattern = *draft.pattern;
  const std::size_t n = pattern.size;
  if (n == 0) return;
  std::uint32_t* order = draft.order;
  auto key_of = [&draft](std::uint32_t i) { return KeyView::of(draft.specs[i]); };
  // Until the slots are known, slots[i] tells whether the key of spec i equals the one before it
  // in the order.
  std::uint32_t* same = draft.slots;
  if (n > 32) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order, order + n, [&key_of](std::uint32_t x, std::uint32_t y) {
      return key_order(key_of(x), key_of(y)) < 0;
    });
    same[order[0]] = 0;
    for (std::size_t k = 1; k < n; ++k) {
      same[order[k]] = key_order(key_of(order[k - 1]), key_of(order[k])) == 0 ? 1 : 0;
    }
  } else {
    // Insertion, stably: each spec goes after those before it whose keys are not above its own,
    // and the comparison that stops it tells whether it equals the one it follows. No later
    // spec lands between two equal keys, so that stays true.
    for (std::uint32_t i = 0; i < n; ++i) {
      const KeyView key = key_of(i);
      std::size_t j = i;
      bool equal = false;
      for (; j > 0; --j) {
        const auto c = key_order(key, key_of(order[j - 1]));
        if (c >= 0) {
          equal = c == 0;
          break;
        }
        order[j] = order[j - 1];
      }
      order[j] = i;
      same[i] = equal ? 1 : 0;
    }
  }
  const KeyView db_id{&db_id_keyword(), nullptr};
  pattern.db_id_at = n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = order[k];
    std::uint8_t marks = same[i] != 0 ? 0 : kKeyRunStart;
    if (pattern.db_id) {
      const auto to_db_id = key_order(db_id, key_of(i));
      if (to_db_id <= 0 && pattern.db_id_at == n) pattern.db_id_at = k;
      if (to_db_id == 0) marks |= kKeyIsDbId;
    }
    draft.marks[k] = marks;
    draft.slots[i] = static_cast<std::uint32_t>(k + (k >= pattern.db_id_at ? 1 : 0));
  }
}

// Fills the attributes `draft` reads (see PullPattern) in the room new_pattern made for them; a
// pattern without wildcard whose specs are all set. Only forward specs read the entity's datoms;
// an attribute none of whose specs uses a datom is not read.
void plan_reads(Draft& draft) {
  PullPattern& pattern = *draft.pattern;
  ReadAttr* reads = draft.reads;
  std::size_t count = 0;
  for (std::size_t i = 0; i < pattern.size; ++i) {
    const PullSpec& spec = draft.specs[i];
    if (spec.dir != PullSpec::Dir::Forward) continue;
    const std::uint64_t kept = spec.kept();
    const std::uint64_t wanted = spec.flags.many ? kept : std::min<std::uint64_t>(kept, 1);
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
  pattern.read_count = count;
  pattern.read = count == 0   ? PullPattern::Read::None
                 : count == 1 ? PullPattern::Read::Attribute
                              : PullPattern::Read::Entity;
}

// The sub-selection that an entry value of a map element asks for, into `out`; `value` may nest
// `levels` deep.
QueryResult<void> sub_select_into(const db::Db& db, const Edn& value, PatternArena& arena,
                                  PullSpec& out, std::size_t levels) {
  if (value.is_long()) {
    if (value.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
    out.sub = PullSpec::Sub::Depth;
    out.depth = static_cast<std::uint64_t>(value.as_long());
    return {};
  }
  if (is_symbol(value, "...")) {
    out.sub = PullSpec::Sub::Unbounded;
    return {};
  }
  auto nested = parse_checked(db, value, arena, levels);
  if (!nested) return std::unexpected(std::move(nested.error()));
  out.sub = PullSpec::Sub::Nested;
  out.nested = *nested;
  return {};
}

// `pattern` parsed, when it nests at most `levels` deep (counted as nests_deeper counts): every
// part of it is either parsed here, with one level fewer for the elements of a collection, or
// judged by nests_deeper, so a pattern parsed nests no deeper, and a deeper one fails with
// too_deep. Each recursive step takes two levels, so the recursion is bounded by `levels`. The
// error is the first met in pattern order, which for a pattern that is too deep need not be
// too_deep: see parse_pattern.
QueryResult<const PullPattern*> parse_checked(const db::Db& db, const Edn& pattern,
                                              PatternArena& arena, std::size_t levels) {
  if (!pattern.is_list() && !pattern.is_vector()) {
    return std::unexpected(parse_error("pull pattern must be a vector"));
  }
  if (levels == 0) return std::unexpected(too_deep());
  const Edn::Items& items = pattern.items();
  Draft draft = new_pattern(arena, spec_count(items));
  PullPattern* out = draft.pattern;
  std::size_t n = 0;
  for (const Edn& x : items) {
    switch (x.kind()) {
      case Edn::Kind::Keyword: {
        if (is_db_id(x.as_keyword())) {
          out->db_id = true;
          break;
        }
        PullSpec& spec = draft.specs[n++];
        spec.keyword_edn = &x;
        auto resolved = resolve_into(db, x.as_keyword(), spec);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        break;
      }
      case Edn::Kind::Symbol:
        if (x.as_symbol() != "*") return std::unexpected(with_printed("bad pull spec ", x));
        out->wildcard = true;
        break;
      case Edn::Kind::Vector: {
        auto parsed = attr_spec_into(db, x, draft.specs[n++], levels - 1);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        break;
      }
      case Edn::Kind::Map:
        if (levels == 1) return std::unexpected(too_deep());
        // Each entry's value is judged before its key.
        for (const auto& [key, value] : x.as_map()) {
          PullSpec& spec = draft.specs[n++];
          auto sub = sub_select_into(db, value, arena, spec, levels - 2);
          if (!sub) return std::unexpected(std::move(sub.error()));
          auto parsed = attr_spec_into(db, key, spec, levels - 2);
          if (!parsed) return std::unexpected(std::move(parsed.error()));
        }
        break;
      default:
        return std::unexpected(with_printed("bad pull spec ", x));
    }
  }
  out->size = n;
  if (!out->wildcard) {
    order_keys(draft);
    plan_reads(draft);
  }
  return out;
}

}  // namespace

const core::Keyword& db_id_keyword() {
  static const core::Keyword keyword(std::string("db"), std::string("id"));
  return keyword;
}

struct PatternArena::Block {
  Block* before;
  std::size_t size;  // of the bytes after the header

  std::byte* bytes() { return reinterpret_cast<std::byte*>(this + 1); }
};

PatternArena::~PatternArena() {
  while (blocks_ != nullptr) {
    Block* before = blocks_->before;
    ::operator delete(blocks_);
    blocks_ = before;
  }
}

void* PatternArena::grow(std::size_t bytes, std::size_t align) {
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);
  if (bytes > std::numeric_limits<std::size_t>::max() / 2 - sizeof(Block)) throw std::bad_alloc();
  // Blocks double, so large patterns take a logarithmic number of allocations.
  block_size_ = std::max(block_size_ * 2, bytes + align);
  auto* block = ::new (::operator new(sizeof(Block) + block_size_)) Block{blocks_, block_size_};
  blocks_ = block;
  next_ = block->bytes();
  end_ = next_ + block_size_;
  return allocate(bytes, align);
}

AttrFlags attr_flags(const db::Db& db, core::EntityId a) {
  const core::Attribute* attr = db.schema().find(a);
  if (attr == nullptr) return {};
  return {attr->cardinality == core::Cardinality::Many,
          attr->value_type == core::ValueType::Ref, attr->is_component};
}

// The whole depth allowed, failing with too_deep for a pattern that nests deeper whatever else
// is wrong with it. Judging the depth first would walk every pattern twice; a pattern parsed
// proves the depth, so only a failure needs the walk.
QueryResult<const PullPattern*> parse_pattern(const db::Db& db, const Edn& pattern,
                                              PatternArena& arena) {
  auto parsed = parse_checked(db, pattern, arena, kMaxPullPatternDepth);
  if (!parsed && nests_deeper(pattern, kMaxPullPatternDepth)) {
    return std::unexpected(too_deep());
  }
  return parsed;
}

}  // namespace velsar::query
