#include "query/pull_pattern.hpp"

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

// Plan nodes are trivially destructible, so the arena's release frees them.
static_assert(std::is_trivially_destructible_v<PlanSpec>);
static_assert(std::is_trivially_destructible_v<PlanPattern>);

// A pattern with room for `specs` specs and their key order, in one block of `arena`.
PlanPattern* new_pattern(PlanArena& arena, std::size_t specs) {
  static_assert(sizeof(PlanPattern) % alignof(PlanSpec) == 0);
  static_assert(alignof(PlanPattern) >= alignof(PlanSpec));
  static_assert(sizeof(PlanSpec) % alignof(std::uint32_t) == 0);
  const std::size_t order_at = sizeof(PlanPattern) + specs * sizeof(PlanSpec);
  const std::size_t slots_at = order_at + specs * sizeof(std::uint32_t);
  const std::size_t marks_at = slots_at + specs * sizeof(std::uint32_t);
  auto* block = static_cast<std::byte*>(arena.allocate(marks_at + specs, alignof(PlanPattern)));
  auto* pattern = ::new (block) PlanPattern();
  if (specs > 0) {
    pattern->specs = reinterpret_cast<PlanSpec*>(block + sizeof(PlanPattern));
    for (std::size_t i = 0; i < specs; ++i) ::new (pattern->specs + i) PlanSpec();
    pattern->order = reinterpret_cast<std::uint32_t*>(block + order_at);
    pattern->slots = reinterpret_cast<std::uint32_t*>(block + slots_at);
    pattern->marks = reinterpret_cast<std::uint8_t*>(block + marks_at);
  }
  return pattern;
}

// A keyword to look up among the idents without building it: the namespace of a written keyword
// and a name that may be a part of its name. Ordered against Keyword as Keyword orders itself,
// so that the idents' map finds it.
struct KeywordView {
  const std::string* ns = nullptr;  // null: no namespace
  std::string_view name;

  friend bool operator<(const KeywordView& a, const core::Keyword& b) noexcept {
    return keyword_cmp(a.ns, a.name, b.ns ? &*b.ns : nullptr, b.name) < 0;
  }
  friend bool operator<(const core::Keyword& a, const KeywordView& b) noexcept {
    return keyword_cmp(a.ns ? &*a.ns : nullptr, a.name, b.ns, b.name) < 0;
  }
};

// Idents::entid of the keyword `k` stands for.
const core::EntityId* entid_of(const db::Db& db, const KeywordView& k) {
  const auto& by_keyword = db.idents().by_keyword();
  auto it = by_keyword.find(k);
  return it == by_keyword.end() ? nullptr : &it->second;
}

// Resolves `keyword` into `out`'s attribute fields; `out` keeps a pointer to `keyword`.
QueryResult<void> resolve_into(const db::Db& db, const core::Keyword& keyword, PlanSpec& out) {
  const std::string* ns = keyword.ns ? &*keyword.ns : nullptr;
  if (!keyword.name.empty() && keyword.name.front() == '_') {
    const std::string_view forward = std::string_view(keyword.name).substr(1);
    const core::EntityId* id = entid_of(db, {ns, forward});
    if (id == nullptr) {
      return std::unexpected(
          QueryError::unknown_ident(core::Keyword(keyword.ns, std::string(forward))));
    }
    out.kind = PullAttr::Kind::Reverse;
    out.id = *id;
    out.keyword = &keyword;
    return {};
  }
  const core::EntityId* id = entid_of(db, {ns, keyword.name});
  if (id == nullptr) return std::unexpected(QueryError::unknown_ident(keyword));
  out.kind = PullAttr::Kind::Forward;
  out.id = *id;
  out.keyword = &keyword;
  return {};
}

// The depth bound of attr_spec_into that judges no depth.
constexpr std::size_t kAnyDepth = std::numeric_limits<std::size_t>::max();

// parse_attr_spec into `out`, a fresh spec whose sub-selection the caller sets. `out` keeps
// pointers into `spec`. `levels` is how deeply `spec` may nest, counted as nests_deeper counts;
// a deeper spec fails with too_deep (kAnyDepth: never).
QueryResult<void> attr_spec_into(const db::Db& db, const Edn& spec, PlanSpec& out,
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
    if (levels != kAnyDepth && nests_deeper(value, levels - 1)) {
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

QueryResult<PlanPattern*> compile_checked(const db::Db& db, const Edn& pattern,
                                          PlanArena& arena, std::size_t levels);

const core::Keyword& db_id_keyword() {
  static const core::Keyword keyword(std::string("db"), std::string("id"));
  return keyword;
}

// An entry key of a spec without building it: the alias, else the attribute keyword as written.
struct KeyView {
  const core::Keyword* keyword = nullptr;  // the key when it is a keyword
  const Edn* other = nullptr;              // else the alias

  static KeyView of(const PlanSpec& item) {
    if (item.alias == nullptr) return {item.keyword, nullptr};
    if (item.alias->is_keyword()) return {&item.alias->as_keyword(), nullptr};
    return {nullptr, item.alias};
  }
};

// The Edn order of two keys: the variant rank first, so a keyword and another value compare by
// their variants; two keywords as keywords; otherwise as Edn.
std::strong_ordering key_order(KeyView x, KeyView y) {
  if (x.keyword != nullptr && y.keyword != nullptr) {
    return keyword_cmp(*x.keyword, *y.keyword) <=> 0;
  }
  const auto rank = [](KeyView k) {
    return static_cast<std::uint8_t>(k.keyword != nullptr ? Edn::Kind::Keyword : k.other->kind());
  };
  if (x.keyword != nullptr || y.keyword != nullptr) return rank(x) <=> rank(y);
  return x.other->cmp(*y.other);
}

// Fills the key order of `pattern` (see PlanPattern) in the room new_pattern made for it; a
// pattern without wildcard whose specs are all set.
void order_keys(PlanPattern& pattern) {
  const std::size_t n = pattern.size;
  if (n == 0) return;
  std::uint32_t* order = pattern.order;
  auto key_of = [&pattern](std::uint32_t i) { return KeyView::of(pattern.specs[i]); };
  // Until the slots are known, slots[i] tells whether the key of spec i equals the one before it
  // in the order.
  std::uint32_t* same = pattern.slots;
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
    pattern.marks[k] = marks;
    pattern.slots[i] = static_cast<std::uint32_t>(k + (k >= pattern.db_id_at ? 1 : 0));
  }
}

// The sub-selection that an entry value of a map element asks for, into `out`; `value` may nest
// `levels` deep.
QueryResult<void> sub_select_into(const db::Db& db, const Edn& value, PlanArena& arena,
                                  PlanSpec& out, std::size_t levels) {
  if (value.is_long()) {
    if (value.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
    out.sub = SubSelect::Kind::Depth;
    out.depth = static_cast<std::uint64_t>(value.as_long());
    return {};
  }
  if (is_symbol(value, "...")) {
    out.sub = SubSelect::Kind::Unbounded;
    return {};
  }
  auto nested = compile_checked(db, value, arena, levels);
  if (!nested) return std::unexpected(std::move(nested.error()));
  out.sub = SubSelect::Kind::Nested;
  out.nested = *nested;
  return {};
}

// The plan of `pattern`, which may nest `levels` deep (counted as nests_deeper counts): every
// part of it is either parsed here, with one level fewer for the elements of a collection, or
// judged by nests_deeper, so a plan made is of a pattern that nests no deeper, and a deeper one
// fails with too_deep. Each recursive step takes two levels, so the recursion is bounded by
// `levels`. The error is the first met in pattern order, which for a pattern that is too deep
// need not be too_deep: see compile_bounded.
QueryResult<PlanPattern*> compile_checked(const db::Db& db, const Edn& pattern,
                                          PlanArena& arena, std::size_t levels) {
  if (!pattern.is_list() && !pattern.is_vector()) {
    return std::unexpected(parse_error("pull pattern must be a vector"));
  }
  if (levels == 0) return std::unexpected(too_deep());
  const Edn::Items& items = pattern.items();
  PlanPattern* out = new_pattern(arena, spec_count(items));
  std::size_t n = 0;
  for (const Edn& x : items) {
    switch (x.kind()) {
      case Edn::Kind::Keyword: {
        if (is_db_id(x.as_keyword())) {
          out->db_id = true;
          break;
        }
        PlanSpec& spec = out->specs[n++];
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
        auto parsed = attr_spec_into(db, x, out->specs[n++], levels - 1);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        break;
      }
      case Edn::Kind::Map:
        if (levels == 1) return std::unexpected(too_deep());
        // Each entry's value is judged before its key.
        for (const auto& [key, value] : x.as_map()) {
          PlanSpec& spec = out->specs[n++];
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
  if (!out->wildcard) order_keys(*out);
  return out;
}

// compile_checked with the whole depth allowed, failing with too_deep for a pattern that nests
// deeper whatever else is wrong with it. Judging the depth first would walk every pattern twice;
// a plan made proves the depth, so only a failure needs the walk.
QueryResult<PlanPattern*> compile_bounded(const db::Db& db, const Edn& pattern,
                                          PlanArena& arena) {
  auto plan = compile_checked(db, pattern, arena, kMaxPullPatternDepth);
  if (!plan && nests_deeper(pattern, kMaxPullPatternDepth)) return std::unexpected(too_deep());
  return plan;
}

PullAttr attr_of(const PlanSpec& spec) { return {spec.kind, spec.id, *spec.keyword}; }

PullPattern pattern_of(const PlanPattern& plan);

// The PullSpec a compiled spec stands for, sharing nothing with the plan's source.
PullSpec spec_of(const PlanSpec& spec) {
  PullSpec out;
  out.attr = attr_of(spec);
  out.limit = spec.limit();
  switch (spec.sub) {
    case SubSelect::Kind::Unbounded:
      out.sub = SubSelect::unbounded();
      break;
    case SubSelect::Kind::Depth:
      out.sub = SubSelect::of_depth(spec.depth);
      break;
    case SubSelect::Kind::Plain:
      break;
    case SubSelect::Kind::Nested:
      out.sub = SubSelect::of_nested(pattern_of(*spec.nested));
      break;
  }
  if (spec.alias != nullptr) out.alias = *spec.alias;
  if (spec.default_ != nullptr) out.default_ = *spec.default_;
  return out;
}

// REQUIRES: a plan made by compile_checked (every nested plan present, depth bounded).
PullPattern pattern_of(const PlanPattern& plan) {
  PullPattern out;
  out.wildcard = plan.wildcard;
  out.db_id = plan.db_id;
  out.specs.reserve(plan.size);
  for (std::size_t i = 0; i < plan.size; ++i) out.specs.push_back(spec_of(plan.specs[i]));
  return out;
}


}  // namespace

struct PlanArena::Block {
  Block* before;
  std::size_t size;  // of the bytes after the header

  std::byte* bytes() { return reinterpret_cast<std::byte*>(this + 1); }
};

PlanArena::~PlanArena() {
  while (blocks_ != nullptr) {
    Block* before = blocks_->before;
    ::operator delete(blocks_, sizeof(Block) + blocks_->size);
    blocks_ = before;
  }
}

void* PlanArena::grow(std::size_t bytes, std::size_t align) {
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);
  if (bytes > std::numeric_limits<std::size_t>::max() / 2 - sizeof(Block)) throw std::bad_alloc();
  // Blocks double, so a pull with large plans allocates a logarithmic number of times.
  block_size_ = std::max(block_size_ * 2, bytes + align);
  auto* block = ::new (::operator new(sizeof(Block) + block_size_)) Block{blocks_, block_size_};
  blocks_ = block;
  next_ = block->bytes();
  end_ = next_ + block_size_;
  return allocate(bytes, align);
}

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
  PlanSpec out;
  auto resolved = resolve_into(db, keyword, out);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return attr_of(out);
}

QueryResult<PullSpec> parse_attr_spec(const db::Db& db, const Edn& spec, SubSelect sub) {
  PlanSpec parsed;
  // A lone spec is parsed without recursion, so any depth will do.
  auto done = attr_spec_into(db, spec, parsed, kAnyDepth);
  if (!done) return std::unexpected(std::move(done.error()));
  PullSpec out = spec_of(parsed);  // Plain: the caller's sub-selection replaces it
  out.sub = std::move(sub);
  return out;
}

QueryResult<PullPattern> parse_pattern(const db::Db& db, const Edn& pattern) {
  PlanArena arena;  // the plan lives only while it is turned into a PullPattern
  auto plan = compile_bounded(db, pattern, arena);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return pattern_of(**plan);
}

QueryResult<PlanPattern*> compile_pattern(const db::Db& db, const Edn& pattern,
                                          PlanArena& arena) {
  return compile_bounded(db, pattern, arena);
}

PlanSpec plan_spec_of(const PullSpec& spec) {
  PlanSpec out;
  out.kind = spec.attr.kind;
  out.sub = spec.sub.kind;
  out.set_limit(spec.limit);
  out.id = spec.attr.id;
  out.depth = spec.sub.depth;
  out.keyword = &spec.attr.keyword;
  out.alias = spec.alias ? &*spec.alias : nullptr;
  out.default_ = spec.default_ ? &*spec.default_ : nullptr;
  if (spec.sub.kind == SubSelect::Kind::Nested) out.nested_source = spec.sub.nested.get();
  return out;
}

PlanPattern* plan_of(const PullPattern& pattern, PlanArena& arena) {
  PlanPattern* out = new_pattern(arena, pattern.specs.size());
  out->size = pattern.specs.size();
  out->wildcard = pattern.wildcard;
  out->db_id = pattern.db_id;
  for (std::size_t i = 0; i < out->size; ++i) out->specs[i] = plan_spec_of(pattern.specs[i]);
  if (!out->wildcard) order_keys(*out);
  return out;
}

}  // namespace velsar::query
