#include "query/rules/rule_memo.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <utility>

#include "query/sort/radix_sort.hpp"
#include "query/values/value_hash.hpp"

namespace velsar::query {

using core::Value;

namespace {

// Below this many tuples (links) a search is a scan of the array, cheaper than an index.
constexpr std::size_t kScanned = 8;

// `n` as the 32-bit number of an entry, a tuple or a link. Numbers run out only long after the
// memory for as many things would; running out is running out of memory, which the query run
// reports as the bound on its rows.
std::uint32_t number(std::size_t n) {
  if (n >= RuleMemo::kEnd) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t x) { return (h ^ x) * 0x100000001b3ull; }

std::uint64_t hash_tuple(std::span<const Value> tuple) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const Value& v : tuple) h = mix(h, hash_value(v));
  return h;
}

// Whether `v` holds bytes it shares with other values, which it releases when destroyed.
bool holds_shared(const Value& v) {
  return v.type() == core::ValueType::Str || v.type() == core::ValueType::Bytes;
}

bool same_tuple(std::span<const Value> a, std::span<const Value> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::uint64_t hash_link(const void* target, std::uint32_t positions) {
  return mix(mix(0xcbf29ce484222325ull, reinterpret_cast<std::uintptr_t>(target)), positions);
}

// Whether tuple `a` sorts before `b` (lexicographically by the order of Value), with the
// variants whose payload is one order key compared in line: the variant's number is its rank.
// REQUIRES: a.size() == b.size().
bool tuple_less(std::span<const Value> a, std::span<const Value> b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Value& x = a[i];
    const Value& y = b[i];
    if (x.type() != y.type()) return x.type() < y.type();
    if (core::has_u64_order_key(x.type())) {
      const std::uint64_t kx = core::u64_order_key(x), ky = core::u64_order_key(y);
      if (kx != ky) return kx < ky;
    } else if (const auto c = x <=> y; c != 0) {
      return c < 0;
    }
  }
  return false;
}

// Sets `order` to the numbers of `list`'s tuples in tuple order, each tuple once, when every
// value is of a variant whose payload is one order key; else returns false. Each tuple becomes a
// record of one 128-bit number per value (the variant's number, which is its rank, above the
// key), so records compare as their tuples do and are sorted where they lie, without reading
// the list at random: the sort stays fast when the list is far larger than the caches.
template <std::size_t Arity>
bool order_by_keys(AnswerView list, std::vector<std::uint32_t>& order) {
  struct Record {
    std::array<unsigned __int128, Arity> keys;
    std::uint32_t at;
  };
  std::vector<Record> records(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::span<const Value> tuple = list[i];
    for (std::size_t p = 0; p < Arity; ++p) {
      const Value& v = tuple[p];
      if (!core::has_u64_order_key(v.type())) return false;
      records[i].keys[p] = (static_cast<unsigned __int128>(v.type()) << 64) | core::u64_order_key(v);
    }
    records[i].at = static_cast<std::uint32_t>(i);
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.keys < b.keys; });
  // Equal keys are equal values: for these variants the key is the payload, one to one.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == 0 || records[i].keys != records[i - 1].keys) order.push_back(records[i].at);
  }
  return true;
}

// order_by_keys for tuples of one or two values where each position holds one variant with a
// u64 order key in every tuple, as the answers of most rules do: the keys alone then order the
// tuples, and the shared radix sort orders them over just the bits in which they differ. Returns
// false, leaving `order` empty, for any other list.
bool order_by_radix(AnswerView list, std::vector<std::uint32_t>& order) {
  const std::size_t arity = list.arity();
  if (arity == 0 || arity > 2 || list.empty()) return false;
  std::array<core::ValueType, 2> types{};
  for (std::size_t p = 0; p < arity; ++p) {
    types[p] = list[0][p].type();
    if (!core::has_u64_order_key(types[p])) return false;
  }
  std::vector<radix::KeyedRecord> records(list.size());
  std::array<radix::VaryingBits, 2> varying;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::span<const Value> tuple = list[i];
    records[i].key[1] = 0;
    for (std::size_t p = 0; p < arity; ++p) {
      if (tuple[p].type() != types[p]) return false;
      records[i].key[p] = core::u64_order_key(tuple[p]);
      varying[p].add(records[i].key[p]);
    }
    records[i].index = static_cast<std::uint32_t>(i);
  }
  // Equal keys are equal tuples: the key is the payload, one to one, and the variants agree.
  const std::uint64_t bits[2] = {varying[0].bits(), varying[1].bits()};
  if (radix::keys_fit_one_word(bits)) {
    std::uint64_t packed_bits = 0;
    std::vector<radix::PackedRecord> packed = radix::pack_keys(records, bits, packed_bits);
    radix::sort_keys(packed, 1, &packed_bits);
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i == 0 || packed[i].key[0] != packed[i - 1].key[0]) order.push_back(packed[i].index);
    }
  } else {
    radix::sort_keys(records, 2, bits);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i == 0 || !radix::same_keys(records[i], records[i - 1], 2)) {
        order.push_back(records[i].index);
      }
    }
  }
  return true;
}

// `list`'s tuples in tuple order, each once, into `out` (emptied first).
void sorted_unique(AnswerView list, AnswerList& out) {
  std::vector<std::uint32_t> order;
  order.reserve(number(list.size()));
  bool ordered = order_by_radix(list, order);
  if (!ordered) {
    switch (list.arity()) {
      case 1: ordered = order_by_keys<1>(list, order); break;
      case 2: ordered = order_by_keys<2>(list, order); break;
      case 3: ordered = order_by_keys<3>(list, order); break;
      default: break;
    }
  }
  if (!ordered) {
    std::vector<std::uint32_t> all(list.size());
    std::iota(all.begin(), all.end(), 0u);
    std::sort(all.begin(), all.end(), [&list](std::uint32_t a, std::uint32_t b) {
      return tuple_less(list[a], list[b]);
    });
    order.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i == 0 || !same_tuple(list[all[i - 1]], list[all[i]])) order.push_back(all[i]);
    }
  }
  out.clear();
  out.reserve(order.size());
  // The order reads the list at random: each tuple is asked for well before it is copied.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(list[order[i + kAhead]].data());
    out.push_back(list[order[i]]);
  }
}

}  // namespace

std::uint64_t CallKeyHash::of_name(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

std::size_t CallKeyHash::of_args(std::uint64_t h, std::span<const std::optional<Value>> args) {
  for (const std::optional<Value>& arg : args) {
    h = (h ^ (arg ? hash_value(*arg) : 0x5bd1e995u)) * 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

static_assert(sizeof(RuleMemo::Entry) == 64, "a call's record takes one cache line");

RuleMemo::Entry::Entry(const std::string* name, std::span<const std::optional<Value>> args)
    : name_(name), arity_(number(args.size())) {
  auto* to = const_cast<std::optional<Value>*>(this->args());
  for (std::size_t i = 0; i < args.size(); ++i) {
    ::new (static_cast<void*>(to + i)) std::optional<Value>(args[i]);
    if (i < 32 && args[i]) bound_ |= std::uint32_t{1} << i;
  }
}

RuleMemo::Entry::~Entry() {
  std::destroy_n(own_, static_cast<std::size_t>(own_count_) * arity_);
  std::destroy_n(const_cast<std::optional<Value>*>(args()), arity_);
}

RuleMemo::~RuleMemo() {
  // Values of the other variants hold nothing to release: the records need not be read again.
  if (!holds_shared_) return;
  for_each_entry([](Entry& e) { e.~Entry(); });
}

std::uint32_t RuleMemo::next_walk() const {
  if (walks_ == std::numeric_limits<std::uint32_t>::max()) {
    for_each_entry([](Entry& e) { e.walk_ = 0; });
    walks_ = 0;
  }
  return ++walks_;
}

void RuleMemo::set_delta_site(const Entry& e, const void* site) {
  const auto it = std::find_if(delta_sites_.begin(), delta_sites_.end(),
                               [&e](const auto& d) { return d.first == &e; });
  if (site == nullptr) {
    if (it != delta_sites_.end()) delta_sites_.erase(it);
  } else if (it != delta_sites_.end()) {
    it->second = site;
  } else {
    delta_sites_.emplace_back(&e, site);
  }
}

void* RuleMemo::record_room(std::size_t size, std::uint32_t& made) {
  if (blocks_.empty() || blocks_.back().used + size > kBlock) {
    const std::size_t bytes = std::max(size, kBlock);
    number((blocks_.size() + 1) * kStepsPerBlock);  // the numbers of the new block fit
    blocks_.push_back(Block{block_room(bytes), 0});
  }
  Block& b = blocks_.back();
  made = number((blocks_.size() - 1) * kStepsPerBlock + b.used / kStep);
  void* at = b.bytes + b.used;
  b.used += size;
  return at;
}

std::byte* RuleMemo::block_room(std::size_t bytes) {
  // Every block starts on a cache line, so that records whose sizes are whole lines (a record
  // and two arguments) lie on lines of their own.
  bytes = (bytes + kLine - 1) & ~(kLine - 1);
  if (bytes > slab_left_) {
    slab_size_ = slab_size_ == 0 ? kBlock : std::min(2 * slab_size_, kSlabMost);
    const std::size_t size = std::max(bytes, slab_size_);
    slabs_.push_back(std::make_unique_for_overwrite<std::byte[]>(size + kLine));
    advise_large(slabs_.back().get(), size + kLine);
    const auto start = reinterpret_cast<std::uintptr_t>(slabs_.back().get());
    slab_next_ = slabs_.back().get() + ((kLine - start % kLine) % kLine);
    slab_left_ = size;
  }
  std::byte* at = slab_next_;
  slab_next_ += bytes;
  slab_left_ -= bytes;
  return at;
}

const std::string* RuleMemo::name_of(const std::string& name) {
  if (last_name_ == nullptr || *last_name_ != name) last_name_ = &*names_.insert(name).first;
  return last_name_;
}

Value* RuleMemo::value_room(std::size_t n) {
  constexpr std::size_t kValues = kBlock / sizeof(Value);
  if (n > value_block_left_) {
    const std::size_t values = std::max(n, kValues);
    value_next_ = std::launder(reinterpret_cast<Value*>(block_room(values * sizeof(Value))));
    value_block_left_ = values;
  }
  Value* at = value_next_;
  value_next_ += n;
  value_block_left_ -= n;
  return at;
}

void RuleMemo::grow_own(Entry& e) {
  // Most calls have an answer or two: room for two at first, doubling after. The run left
  // behind stays unused until the memo goes.
  const std::uint8_t log = e.own_room_log_ == 0 ? 1 : e.own_room_log_ + 1;
  // The count of own answers is 32 bits, and so the room: 2^31 answers are the most.
  if (log > 31) throw std::bad_alloc();
  const std::size_t room = std::size_t{1} << log;
  const std::size_t values = e.own_count_ * static_cast<std::size_t>(e.arity_);
  Value* to = value_room(room * e.arity_);
  std::uninitialized_move_n(e.own_, values, to);
  std::destroy_n(e.own_, values);
  e.own_ = to;
  e.own_room_log_ = log;
}

RuleMemo::Spill& RuleMemo::spill(const Entry& e) {
  if (e.spill_ == kEnd) {
    const std::uint32_t made = number(spills_.size());
    spills_.emplace_back();
    spills_.back().merged = AnswerList(e.arity_);
    const_cast<Entry&>(e).spill_ = made;
  }
  return spills_[e.spill_];
}

RuleMemo::Entry& RuleMemo::entry(CallKeyView key) {
  return *entry_within(key, std::numeric_limits<std::size_t>::max());
}

RuleMemo::Entry* RuleMemo::entry_within(CallKeyView key, std::size_t most) {
  return entry_within(key, CallKeyHash{}(key), most);
}

RuleMemo::Entry* RuleMemo::entry_within(CallKeyView key, std::uint64_t h, std::size_t most) {
  const std::uint32_t at =
      index_.find(h, [&](std::uint32_t i) { return entry_at(i).key() == key; });
  if (at != FlatIndex::kNone) return &entry_at(at);
  if (count_ >= most) return nullptr;
  const std::string* name = name_of(key.name);
  std::uint32_t made = 0;
  void* room = record_room(record_size(key.args.size()), made);
  Entry* e = ::new (room) Entry(name, key.args);
  for (const std::optional<Value>& arg : key.args) holds_shared_ |= arg && holds_shared(*arg);
  ++count_;
  index_.insert(h, made);
  return e;
}

RuleMemo::Entry* RuleMemo::find(CallKeyView key) {
  return const_cast<Entry*>(std::as_const(*this).find(key));
}

const RuleMemo::Entry* RuleMemo::find(CallKeyView key) const {
  const std::uint32_t at = index_.find(CallKeyHash{}(key), [&](std::uint32_t i) {
    return entry_at(i).key() == key;
  });
  return at == FlatIndex::kNone ? nullptr : &entry_at(at);
}

bool RuleMemo::add(Entry& e, std::span<const Value> tuple) {
  const AnswerView own = e.own();
  if (own.size() < kScanned) {
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (same_tuple(own[i], tuple)) return false;
    }
  } else {
    FlatIndex& index = spill(e).own_index;
    if (index.size() == 0) {
      for (std::size_t i = 0; i < own.size(); ++i) {
        index.insert(hash_tuple(own[i]), static_cast<std::uint32_t>(i));
      }
    }
    const std::uint64_t h = hash_tuple(tuple);
    if (index.find(h, [&](std::uint32_t i) { return same_tuple(own[i], tuple); }) !=
        FlatIndex::kNone) {
      return false;
    }
    index.insert(h, number(own.size()));
  }
  for (const Value& v : tuple) holds_shared_ |= holds_shared(v);
  // A call without arguments has one answer at most, and no values to hold.
  if (e.arity_ > 0 && e.own_count_ == e.own_room()) grow_own(e);
  std::uninitialized_copy(tuple.begin(), tuple.end(),
                          e.own_ + static_cast<std::size_t>(e.own_count_) * e.arity_);
  e.own_count_ = number(static_cast<std::size_t>(e.own_count_) + 1);
  ++generation_;
  mark_answered(e);
  return true;
}

std::uint32_t RuleMemo::positions_id(const std::vector<std::uint32_t>& positions) {
  auto [it, fresh] =
      position_ids_.try_emplace(positions, static_cast<std::uint32_t>(positions_.size()));
  if (fresh) positions_.push_back(&it->first);
  return it->second;
}

bool RuleMemo::link(Entry& from, Entry& target, std::uint32_t positions) {
  const auto same = [&](std::uint32_t i) {
    return links_[i].target == &target && links_[i].positions == positions;
  };
  const std::uint64_t h = hash_link(&target, positions);
  if (from.link_count_ < kScanned) {
    for (std::uint32_t i = from.links_; i != kEnd; i = links_[i].next) {
      if (same(i)) return false;
    }
  } else {
    FlatIndex& index = spill(from).link_index;
    if (index.size() == 0) {
      for (std::uint32_t i = from.links_; i != kEnd; i = links_[i].next) {
        index.insert(hash_link(links_[i].target, links_[i].positions), i);
      }
    }
    if (index.find(h, same) != FlatIndex::kNone) return false;
    index.insert(h, number(links_.size()));
  }
  links_.push_back(Link{&target, positions, from.links_});
  from.links_ = number(links_.size() - 1);
  if (from.link_count_ < kLinkCountMost) ++from.link_count_;
  ++generation_;
  // Several links between the same two calls (other positions) need one way back only; they
  // are mostly made one after another, so only the last way back made is looked at (a second
  // way back costs mark_answered a look at a call already marked, nothing more).
  if (target.linked_from_ == kEnd || target.linked_from_ + 1 != linked_from_.size() ||
      linked_from_.back().from != &from) {
    linked_from_.push_back(LinkedFrom{&from, target.linked_from_});
    target.linked_from_ = number(linked_from_.size() - 1);
  }
  target.unanswered_callers_ = target.unanswered_callers_ || !from.has_answers_;
  if (!target.has_answers_) return false;
  mark_answered(from);
  return true;
}

void RuleMemo::mark_answered(Entry& e) {
  // Each call is marked once in a run, so all marking costs one step per link.
  if (e.has_answers_) return;
  e.has_answers_ = true;
  // A call whose callers all had answers when they linked has nothing to pass on; nor has a
  // call no call links to.
  if (!e.unanswered_callers_) return;
  std::vector<Entry*>& todo = marking_;
  todo.assign(1, &e);
  while (!todo.empty()) {
    Entry* at = todo.back();
    todo.pop_back();
    if (!at->unanswered_callers_) continue;
    for (std::uint32_t i = at->linked_from_; i != kEnd; i = linked_from_[i].next) {
      Entry* up = linked_from_[i].from;
      if (!up->has_answers_) {
        up->has_answers_ = true;
        todo.push_back(up);
      }
    }
  }
}

RuleMemo::Outcome& RuleMemo::outcome(Entry& e, std::size_t def, std::size_t defs) {
  if (e.outcomes_ == kEnd) {
    e.outcomes_ = number(outcomes_.size());
    outcomes_.resize(outcomes_.size() + defs);
  }
  return outcomes_[e.outcomes_ + def];
}

void RuleMemo::set_outcome(Outcome& out, std::uint64_t scanned, std::span<Entry* const> targets) {
  // The numbers of the targets fit: the calls they name take far more memory than as many.
  out = Outcome{scanned, number(outcome_targets_.size()), number(targets.size())};
  outcome_targets_.insert(outcome_targets_.end(), targets.begin(), targets.end());
}

const AnswerList& RuleMemo::answers(const Entry& e) {
  Spill& sp = spill(e);
  if (!e.has_links()) {
    // Own answers only grow, so the sorted set is current while it holds as many.
    if (sp.merged_at == ~std::uint64_t{0} || sp.merged.size() != e.own_count_) {
      sorted_unique(e.own(), sp.merged);
      sp.merged_at = generation_;
    }
    return sp.merged;
  }
  if (sp.merged_at != generation_) {
    AnswerList all(e.arity_);
    merge(e, all);
    sorted_unique(all, sp.merged);
    sp.merged_at = generation_;
  }
  return sp.merged;
}

std::size_t RuleMemo::joined(const Entry& caller, const void* site, const Entry& callee) const {
  auto it = joined_.find({&caller, site, &callee});
  return it == joined_.end() ? 0 : it->second;
}

void RuleMemo::set_joined(const Entry& caller, const void* site, const Entry& callee,
                          std::size_t count) {
  joined_[{&caller, site, &callee}] = count;
}

void RuleMemo::merge(const Entry& root, AnswerList& out) const {
  Walk w;
  walk(root, w);
  out.reserve(out.size() + w.tuples);
  auto add = [&out](std::span<const Value> u) { out.push_back(u); };
  emit(w, root.arity_, add);
}

void RuleMemo::walk(const Entry& root, Walk& w) const {
  // Walks the calls the links reach from `root`, each with the sources of root's positions in
  // its tuples; a (call, sources) pair is visited once, so cycles of links end. The sources
  // that occur are few (they follow from the links' positions), so each is numbered once and
  // a visit is a pair of a call and a number.
  const std::size_t n = root.arity_;
  std::map<std::vector<Source>, std::uint32_t>& source_ids = w.source_ids;
  std::vector<const std::vector<Source>*>& sources = w.sources;
  const auto source_id = [&](const std::vector<Source>& s) {
    auto it = source_ids.find(s);
    if (it == source_ids.end()) {
      it = source_ids.emplace(s, static_cast<std::uint32_t>(sources.size())).first;
      sources.push_back(&it->first);
    }
    return it->second;
  };
  using State = std::pair<const Entry*, std::uint32_t>;
  const auto hash_state = [](const State& s) { return hash_link(s.first, s.second); };
  LargeVector<State> states;
  // The first visit of a call in this walk is marked on the call itself (its walk and sources),
  // which the walk reads anyway; `seen` holds only the visits of a call with other sources.
  const std::uint32_t walk = next_walk();
  FlatIndex seen;
  const auto visit = [&](const State& step) {
    const Entry& e = *step.first;
    if (e.walk_ != walk) {
      e.walk_ = walk;
      e.walk_sources_ = step.second;
    } else if (e.walk_sources_ == step.second) {
      return;
    } else {
      const std::uint64_t h = hash_state(step);
      if (seen.find(h, [&](std::uint32_t i) { return states[i] == step; }) != FlatIndex::kNone) {
        return;
      }
      seen.insert(h, static_cast<std::uint32_t>(states.size()));
    }
    states.push_back(step);
  };

  std::vector<Source> start(n);
  for (std::size_t i = 0; i < n; ++i) start[i].pos = static_cast<std::uint32_t>(i);
  visit(State{&root, source_id(start)});
  std::vector<Source> next;
  // The walk first finds every (call, sources) pair and counts their tuples, then copies the
  // tuples into room made once: a list grown by doubling would copy them again and again and
  // touch twice the fresh memory.
  //
  // The calls lie all over memory: each is asked for a few visits before it is read. The calls
  // its links reach are read (to see whether the walk met them before) as soon as a call is
  // walked: they are asked for a couple of calls before.
  constexpr std::size_t kCallsAhead = 16, kLinksAhead = 8, kTargetsAhead = 4;
  LargeVector<Emit>& emits = w.emits;
  std::size_t& tuples = w.tuples;
  for (std::size_t at = 0; at < states.size(); ++at) {
    if (at + kCallsAhead < states.size()) __builtin_prefetch(states[at + kCallsAhead].first);
    if (at + kLinksAhead < states.size()) {
      const Entry& ahead = *states[at + kLinksAhead].first;
      if (ahead.links_ != kEnd) __builtin_prefetch(&links_[ahead.links_]);
    }
    if (at + kTargetsAhead < states.size()) {
      const Entry& ahead = *states[at + kTargetsAhead].first;
      for (std::uint32_t l = ahead.links_; l != kEnd; l = links_[l].next) {
        __builtin_prefetch(&links_[l].target->walk_);
      }
    }
    const Entry& e = *states[at].first;
    const std::vector<Source>& src = *sources[states[at].second];
    if (e.own_count_ != 0) {
      emits.push_back(Emit{e.own_, e.own_count_, e.arity_, states[at].second});
      tuples += e.own_count_;
    }
    for (std::uint32_t link = e.links_; link != kEnd; link = links_[link].next) {
      const Link& l = links_[link];
      const std::vector<std::uint32_t>& from = *positions_[l.positions];
      next = src;
      for (Source& s : next) {
        if (s.bound != nullptr) continue;
        // The calls on the way bind their bound arguments in all their answers (the invariant in
        // the header), so those positions take the call's value and need nothing from the target.
        if (e.binds(s.pos)) {
          s.bound = &*e.args()[s.pos];
          s.pos = 0;
        } else if (s.pos < from.size() && from[s.pos] != kBound) {
          s.pos = from[s.pos];
        } else {
          s.pos = kBound;  // never happens: every open argument has a position in the target
        }
      }
      // Mostly the sources stay as they were: no look-up then.
      visit(State{l.target, next == src ? states[at].second : source_id(next)});
    }
  }
}

}  // namespace velsar::query
