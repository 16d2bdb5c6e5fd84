// RuleMemo: the answers found for each rule call of one query run, kept for the whole run.
//
// A call is named by its CallKey (the rule name and one optional Value per argument); its record
// (an Entry) holds the answer tuples found for it directly ("own" answers) and links to other
// calls whose answers it includes. A link from call F to call T with positions `from` says: for
// every answer t of T, F has the answer u with u[i] = F's argument i where F binds argument i,
// and u[i] = t[from[i]] where F leaves it open. A link stands for what a rule body ending in a
// call to T would join and record for F; it lets a call share another's answers instead of
// copying them, so a closure over a strongly connected group costs one record per call rather
// than one copy of the whole group per call.
//
// The answers of a call (answers()) are the union of its own tuples and of what its links give,
// followed transitively, as one ordered set without duplicates. Answers and links are only ever
// added during a run, so a call's answer set only grows.
//
// Invariant the links rely on: every answer of a call that is the target of a link agrees with
// the call's bound arguments at their positions. The rule evaluation only links to calls of rules
// whose definitions all have distinct head variables, whose answers hold the seed's values at the
// bound positions.
//
// The memo is laid out for runs with millions of calls, none of which costs an allocation of its
// own: a call's record holds its key's arguments in line and lies beside the records made just
// before and after it, found through a flat hash index; its own answers are held flat in runs of
// values the memo hands out; its links are chains through arrays the memo owns; and sets of
// answers that need an order are sorted arrays built on demand. A reference to an Entry (and to
// its key) stays valid for the whole run while other entries, answers and links are added. Not
// thread-safe: one run, one thread.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "query/eval/large_buffer.hpp"
#include "query/rules/flat_index.hpp"

namespace velsar::query {

// A rule call: the rule name and one optional Value per argument (absent for an open argument).
// Ordered by name bytewise, then by arguments lexicographically with an absent argument before
// any value; equal when the names and all arguments are equal under Value equality.
struct CallKey {
  std::string name;
  std::vector<std::optional<core::Value>> args;

  friend std::strong_ordering operator<=>(const CallKey&, const CallKey&) = default;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

// A call key seen where it is held, in a CallKey or in a call's record: valid as long as the
// holder is and is not changed.
struct CallKeyView {
  CallKeyView(const std::string& n, std::span<const std::optional<core::Value>> a)
      : name(n), args(a) {}
  // Implicit: wherever a key is read, a CallKey serves as well as a record's key.
  CallKeyView(const CallKey& key) : name(key.name), args(key.args) {}

  const std::string& name;
  std::span<const std::optional<core::Value>> args;

  // Equal as the CallKeys holding the same would be.
  friend bool operator==(CallKeyView a, CallKeyView b) {
    return a.name == b.name && std::equal(a.args.begin(), a.args.end(), b.args.begin(), b.args.end());
  }
};

// A hash of call keys that agrees with their equality, the same for a key and its views.
struct CallKeyHash {
  std::size_t operator()(CallKeyView key) const { return of_args(of_name(key.name), key.args); }
  // The hash in two steps, so that keys of one rule hash its name once: of_args(of_name(name),
  // args) is the hash of the key (name, args).
  static std::uint64_t of_name(std::string_view name);
  static std::size_t of_args(std::uint64_t name_hash,
                             std::span<const std::optional<core::Value>> args);
};

// One answer of a rule: a Value per head variable.
using AnswerTuple = std::vector<core::Value>;

// Answer tuples of one arity lying flat where another holds them: tuple i is the values
// [i * arity, (i + 1) * arity) from data(). Valid as long as the holder is and is not changed.
class AnswerView {
 public:
  AnswerView(const core::Value* data, std::size_t arity, std::size_t count)
      : data_(data), arity_(arity), count_(count) {}

  std::size_t arity() const { return arity_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const core::Value* data() const { return data_; }
  std::span<const core::Value> operator[](std::size_t i) const {
    return {data_ + i * arity_, arity_};
  }

 private:
  const core::Value* data_;
  std::size_t arity_;
  std::size_t count_;
};

// Answer tuples of one arity held flat: tuple i is the values [i * arity, (i + 1) * arity) of one
// array. A plain value; views it hands out are valid until it is next changed.
class AnswerList {
 public:
  explicit AnswerList(std::size_t arity = 0) : arity_(arity) {}
  // A copy of the tuples `view` shows; implicit, so that a list can be made of a call's own
  // answers where one is wanted.
  AnswerList(AnswerView view)
      : arity_(view.arity()),
        count_(view.size()),
        values_(view.data(), view.data() + view.arity() * view.size()) {}

  // Implicit: wherever tuples are only read, a list serves as well as a view.
  operator AnswerView() const { return {values_.data(), arity_, count_}; }
  std::size_t arity() const { return arity_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The values of all tuples, tuple after tuple.
  const core::Value* data() const { return values_.data(); }
  std::span<const core::Value> operator[](std::size_t i) const {
    return {values_.data() + i * arity_, arity_};
  }

  // REQUIRES: tuple.size() == arity().
  void push_back(std::span<const core::Value> tuple) {
    // Most calls have an answer or two: room for two at first, doubling after.
    if (values_.capacity() == 0) values_.reserve(2 * arity_);
    values_.insert(values_.end(), tuple.begin(), tuple.end());
    ++count_;
  }
  void clear() {
    values_.clear();
    count_ = 0;
  }
  // Makes room for `n` tuples in all, so that adding up to that many moves nothing.
  void reserve(std::size_t n) { values_.reserve(n * arity_); }

 private:
  std::size_t arity_;
  std::size_t count_ = 0;  // counted apart, for tuples of no values
  LargeVector<core::Value> values_;
};

class RuleMemo {
 public:
  // In a link's positions: the source call binds this argument, so the target gives nothing here.
  static constexpr std::uint32_t kBound = ~std::uint32_t{0};
  // In an Outcome's count: the outcome is not known yet.
  static constexpr std::uint32_t kUnknown = ~std::uint32_t{0};

  // What one definition of a call came to when its evaluation depends on nothing but the
  // call's key: kept by the rule evaluation after the first evaluation, so that later passes
  // account for it instead of doing it again (rules.hpp).
  struct Outcome {
    std::uint64_t scanned = 0;  // the datoms its scans visited
    std::uint32_t first = 0;    // its targets: the calls its last call linked to, in the order
    std::uint32_t count = kUnknown;  // reached, at [first, first + count) of the target array
    // Whether it has been set: a definition reaches fewer calls than kUnknown, which the target
    // array could not hold.
    bool known() const { return count != kUnknown; }
  };

  static constexpr std::uint32_t kEnd = ~std::uint32_t{0};

  // The record of one call. Its key's arguments lie in line, right after it, so that finding a
  // call reads one record; what only calls with many answers or links, or whose answers are
  // read as a set, use lies apart (RuleMemo::Spill). The record itself takes one cache line
  // (records start on one where their sizes allow), so that following links, adding answers and
  // walking read one line of a call, and finding it two with its arguments.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    CallKeyView key() const { return {*name_, {args(), arity_}}; }
    // The tuples added to this call directly, without those its links give, in the order they
    // were added: answers [i, own().size()) are those added since it held i. The view is valid
    // until the next add to this call.
    AnswerView own() const { return {own_, arity_, own_count_}; }
    // Whether the call links to another.
    bool has_links() const { return link_count_ != 0; }

   private:
    friend class RuleMemo;
    // REQUIRES: the record has room for args.size() optional values right after it.
    Entry(const std::string* name, std::span<const std::optional<core::Value>> args);
    ~Entry();

    const std::optional<core::Value>* args() const {
      return reinterpret_cast<const std::optional<core::Value>*>(this + 1);
    }
    // Whether the key binds argument `i`, read without reaching the arguments, for the first 32.
    bool binds(std::size_t i) const {
      if (i < 32) return i < arity_ && (bound_ >> i & 1) != 0;
      return i < arity_ && args()[i].has_value();
    }
    // The number of own answers the call has room for (RuleMemo::grow_own).
    std::uint32_t own_room() const {
      return own_room_log_ == 0 ? 0 : std::uint32_t{1} << own_room_log_;
    }

    const std::string* name_;  // the memo's copy
    // The own answers: own_count_ tuples at own_, in room for own_room() (RuleMemo::grow_own).
    core::Value* own_ = nullptr;
    std::uint32_t arity_;
    std::uint32_t own_count_ = 0;
    // The call's links and the calls linking to it are chains through the memo's arrays
    // (RuleMemo::links_, RuleMemo::linked_from_), newest first, so that a call costs no
    // allocation of its own for them.
    std::uint32_t links_ = kEnd;
    std::uint32_t linked_from_ = kEnd;  // the calls with a link to this one, mostly once each
    std::uint32_t outcomes_ = kEnd;     // the first of its definitions' slots in outcomes_
    std::uint32_t spill_ = kEnd;        // its RuleMemo::Spill, once it needs one
    // The last walk of merge() that reached the call (RuleMemo::walks_), and the sources it
    // first reached it with.
    mutable std::uint32_t walk_ = 0;
    mutable std::uint32_t walk_sources_ = 0;
    std::uint32_t bound_ = 0;  // bit i: the key binds argument i, for the first 32
    // The number of links, up to kLinkCountMost: link() needs to know only whether there are
    // fewer than a few.
    std::uint16_t link_count_ = 0;
    // Room for own answers: none at 0, else 2 to the power of this (RuleMemo::grow_own).
    std::uint8_t own_room_log_ = 0;
    // Whether the call has an answer, own or linked: set as soon as it has one, and passed on
    // at once to the calls linking to it, so it is always exact.
    bool has_answers_ : 1 = false;
    // Whether some call linking to this one had no answer when it linked. Until one did, every
    // caller has answers (they only ever gain them), and so has every call reaching back to
    // them: a first answer here has nothing to pass on, and the way back is not read at all.
    bool unanswered_callers_ : 1 = false;

   public:
    // Evaluation state of the call, kept here so that the rule evaluation finds it without a
    // search: whether the call is being evaluated (on the call stack), and the last pass (see
    // RuleMemo::begin_pass) that evaluated it.
    bool in_progress : 1 = false;
    std::uint64_t evaluated_in_pass = 0;
  };
  static constexpr std::uint16_t kLinkCountMost = 0xffff;

  RuleMemo() = default;
  ~RuleMemo();
  RuleMemo(const RuleMemo&) = delete;
  RuleMemo& operator=(const RuleMemo&) = delete;

  // The record of `key`, created without answers when there is none.
  Entry& entry(CallKeyView key);
  // The record of `key`; when there is none, one created without answers if the memo holds
  // fewer than `most` records, else null. One search, where find and entry would make two.
  Entry* entry_within(CallKeyView key, std::size_t most);
  // entry_within for a key whose CallKeyHash is `hash`.
  Entry* entry_within(CallKeyView key, std::uint64_t hash, std::size_t most);
  // Asks for the memory a search for a key of CallKeyHash `hash` begins with, ahead of the
  // search (to be made a few searches later).
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }
  // Asks for the record a search for `hash` would look at first, once the memory prefetch()
  // asked for has arrived (a few searches before it is made).
  void prefetch_entry(std::uint64_t hash) const {
    const std::uint32_t at = index_.first_candidate(hash);
    if (at == FlatIndex::kNone) return;
    // The search reads the record's start and its arguments, which mostly lie on the next line.
    const Entry& e = entry_at(at);
    __builtin_prefetch(&e);
    __builtin_prefetch(e.args());
  }
  // Asks for what a first answer of `e` would make mark_answered read beyond the record: the
  // first way back to a call linking to `e` now, and (once that has arrived, a few rows later)
  // the call it names. Both read the record of `e` (and prefetch_caller the way back): they
  // pay off when what they read was asked for earlier.
  void prefetch_way_back(const Entry& e) const {
    if (!e.has_answers_ && e.unanswered_callers_) __builtin_prefetch(&linked_from_[e.linked_from_]);
  }
  void prefetch_caller(const Entry& e) const {
    if (!e.has_answers_ && e.unanswered_callers_) {
      __builtin_prefetch(linked_from_[e.linked_from_].from);
    }
  }
  // The record of `key`, or null.
  Entry* find(CallKeyView key);
  const Entry* find(CallKeyView key) const;
  std::size_t size() const { return count_; }

  // Adds `tuple` to the own answers of `e`. Returns whether it was new.
  // REQUIRES: tuple.size() is the number of arguments of e's key.
  bool add(Entry& e, std::span<const core::Value> tuple);

  // The number standing for link positions `positions` in this memo; the same positions give
  // the same number.
  std::uint32_t positions_id(const std::vector<std::uint32_t>& positions);

  // Makes `from` include the answers of `target` (see the file comment); `positions` (a
  // positions_id) has one entry per argument of `from`: kBound where from's key binds the
  // argument, else a position of target's tuples. Returns whether the link may add answers to
  // `from`: it is new and `target` has an answer now. A link to a call without answers adds
  // nothing until that call gains one, which is itself an addition.
  bool link(Entry& from, Entry& target, std::uint32_t positions);
  bool link(Entry& from, Entry& target, const std::vector<std::uint32_t>& positions) {
    return link(from, target, positions_id(positions));
  }

  // The outcome of definition `def` (of `defs`) of the call `e`: unknown until set.
  // REQUIRES: def < defs, and `defs` is the same for every call of e's rule. The reference is
  // valid until the next outcome() of a call not asked before.
  Outcome& outcome(Entry& e, std::size_t def, std::size_t defs);
  // Sets `out` known with `scanned` and `targets`.
  void set_outcome(Outcome& out, std::uint64_t scanned, std::span<Entry* const> targets);
  std::span<Entry* const> targets(const Outcome& out) const {
    return {outcome_targets_.data() + out.first, out.count};
  }

  // Whether `e` has any answer, own or through its links.
  bool has_answers(const Entry& e) const { return e.has_answers_; }

  // The answers of `e` in tuple order, without duplicates: its own with what its links give,
  // built on demand and kept until the memo next changes. The reference is valid until the next
  // add or link.
  const AnswerList& answers(const Entry& e);

  // The answers of `e` as its own tuples and its links give them, unsorted and perhaps some
  // more than once: calls room(n), n at least the number of tuples that follow, then sink(tuple)
  // for each (the tuple valid during the call); unless n > `most`, when it calls neither and
  // returns false. For a reader to which the order and repeats make no difference, it spares
  // the sorting and the copies answers() makes. Changes nothing answers() depends on.
  template <class Room, class Sink>
  bool each_answer(const Entry& e, std::size_t most, Room&& room, Sink&& sink) const {
    if (!e.has_links()) {
      if (e.own_count_ > most) return false;
      room(std::size_t{e.own_count_});
      const AnswerView own = e.own();
      for (std::size_t i = 0; i < own.size(); ++i) sink(own[i]);
      return true;
    }
    Walk w;
    walk(e, w);
    if (w.tuples > most) return false;
    room(w.tuples);
    emit(w, e.arity_, sink);
    return true;
  }

  // How many of `callee`'s own answers (in own() order) the rule call `site` in a definition of
  // `caller` has joined so far: 0 at first. The rule evaluation records it only for sites whose
  // joins, and whatever follows them, add the same answers whenever they are repeated, so
  // joining the earlier answers again could add nothing.
  std::size_t joined(const Entry& caller, const void* site, const Entry& callee) const;
  void set_joined(const Entry& caller, const void* site, const Entry& callee, std::size_t count);

  // While a definition of the call `e` is being evaluated: the one rule call of its body whose
  // joins may skip the answers they joined before (see joined), or null. Set by the rule
  // evaluation around each definition it evaluates (null when it is done), kept beside the
  // records since few calls are evaluated at once.
  const void* delta_site(const Entry& e) const {
    for (auto it = delta_sites_.rbegin(); it != delta_sites_.rend(); ++it) {
      if (it->first == &e) return it->second;
    }
    return nullptr;
  }
  void set_delta_site(const Entry& e, const void* site);

  // Starts a new pass of an outermost call: no entry counts as evaluated in it yet. Returns the
  // pass number, never 0.
  std::uint64_t begin_pass() { return ++pass_; }
  std::uint64_t pass() const { return pass_; }

 private:
  // What a call needs once it has many answers or links, or once its answers are read as a set.
  struct Spill {
    FlatIndex own_index;   // over the own answers, once there are more than a few
    FlatIndex link_index;  // over the numbers of the call's links, once there are more than a few
    // answers(): the sorted set, and the memo generation it was built at (a call without links
    // needs it rebuilt only when its own answers grew).
    AnswerList merged;
    std::uint64_t merged_at = ~std::uint64_t{0};
  };
  Spill& spill(const Entry& e);

  void merge(const Entry& e, AnswerList& out) const;

  // Where the value at one position of the answers being built comes from while the links are
  // followed: a value a call on the way binds, or a position of the current call's tuples.
  struct Source {
    const core::Value* bound = nullptr;
    std::uint32_t pos = 0;
    friend auto operator<=>(const Source&, const Source&) = default;
  };
  // The own tuples one visit of the walk gives, noted on the way so that copying them reads no
  // call again.
  struct Emit {
    const core::Value* own;
    std::uint32_t count;
    std::uint32_t arity;  // the call's, which need not be the root's
    std::uint32_t sources;
  };
  // What a walk of the links from a call found: the calls' own tuples to give, each with the
  // sources of the root's positions in them, and how many tuples they hold in all.
  struct Walk {
    std::map<std::vector<Source>, std::uint32_t> source_ids;
    std::vector<const std::vector<Source>*> sources;  // by number
    LargeVector<Emit> emits;
    std::size_t tuples = 0;
  };
  void walk(const Entry& root, Walk& w) const;
  // Gives sink(tuple) each tuple of `w` as a tuple of its root, of `arity` values.
  template <class Sink>
  void emit(const Walk& w, std::size_t arity, Sink& sink) const {
    std::vector<core::Value> u(arity);
    constexpr std::size_t kTuplesAhead = 16;
    for (std::size_t at = 0; at < w.emits.size(); ++at) {
      if (at + kTuplesAhead < w.emits.size()) __builtin_prefetch(w.emits[at + kTuplesAhead].own);
      const Emit& emit = w.emits[at];
      const std::vector<Source>& src = *w.sources[emit.sources];
      const AnswerView own(emit.own, emit.arity, emit.count);
      for (std::size_t t = 0; t < own.size(); ++t) {
        const std::span<const core::Value> tuple = own[t];
        std::size_t filled = 0;
        for (const Source& s : src) {
          if (s.bound == nullptr && s.pos >= tuple.size()) break;
          u[filled++] = s.bound ? *s.bound : tuple[s.pos];
        }
        // Every tuple of a call has one value per argument of its key; a shorter one cannot
        // occur.
        if (filled == arity) sink(std::span<const core::Value>(u));
      }
    }
  }
  // Records that `e` has an answer, and so every call whose links reach it.
  void mark_answered(Entry& e);
  // Gives `e` room for at least one more own answer.
  void grow_own(Entry& e);
  // Uninitialised room for `n` values, valid as long as the memo.
  core::Value* value_room(std::size_t n);

  struct Link {
    const Entry* target;
    std::uint32_t positions;  // a positions_ number: per argument, kBound or a position
    std::uint32_t next;       // the source's next link, or kEnd
  };
  struct LinkedFrom {
    Entry* from;
    std::uint32_t next;  // the target's next caller, or kEnd
  };

  // The records lie one after another in blocks of kBlock bytes made as needed (a record too
  // large for one has a block of its own): a record never moves, and records made one after
  // another lie side by side in memory (a walk of the calls reached from one call mostly meets
  // them in the order they were made). A record is numbered by where it lies, in steps of
  // kStep bytes: block * kStepsPerBlock + offset / kStep.
  static constexpr std::size_t kStep = 8;
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  static constexpr std::size_t kStepsPerBlock = kBlock / kStep;
  struct Block {
    std::byte* bytes;  // in one of slabs_
    std::size_t used = 0;
  };
  static std::size_t record_size(std::size_t arity) {
    return sizeof(Entry) + arity * sizeof(std::optional<core::Value>);
  }
  Entry& entry_at(std::uint32_t number) const {
    std::byte* at = blocks_[number / kStepsPerBlock].bytes + number % kStepsPerBlock * kStep;
    return *std::launder(reinterpret_cast<Entry*>(at));
  }
  // Calls f(entry) for each record, in the order they were made.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const Block& b : blocks_) {
      for (std::size_t at = 0; at < b.used;) {
        Entry& e = *std::launder(reinterpret_cast<Entry*>(b.bytes + at));
        at += record_size(e.arity_);
        f(e);
      }
    }
  }
  // A new walk's number.
  std::uint32_t next_walk() const;
  // Room for a record of `size` bytes; sets `number` to its number.
  void* record_room(std::size_t size, std::uint32_t& number);
  // Room for a block of `bytes` bytes, valid as long as the memo.
  std::byte* block_room(std::size_t bytes);
  // The memo's copy of the rule name `name`.
  const std::string* name_of(const std::string& name);

  std::vector<Block> blocks_;
  // The memory of the blocks of records and of own answers: slabs made as needed, each twice
  // the one before up to kSlabMost, cut into blocks one after another. A run with few calls
  // makes one small slab; a run with millions makes slabs large enough to be advised for huge
  // pages, which its searches, links and walks read all over.
  static constexpr std::size_t kSlabMost = std::size_t{16} << 20;
  static constexpr std::size_t kLine = 64;  // a cache line's bytes
  std::vector<std::unique_ptr<std::byte[]>> slabs_;
  std::size_t slab_size_ = 0;  // the last slab's
  std::byte* slab_next_ = nullptr;
  std::size_t slab_left_ = 0;  // bytes after slab_next_
  std::size_t count_ = 0;
  // Whether a key or an answer holds a value that releases something when destroyed; until one
  // does, destroying the records would do nothing and is skipped.
  bool holds_shared_ = false;
  FlatIndex index_;  // over the records, by CallKeyHash
  std::set<std::string, std::less<>> names_;
  const std::string* last_name_ = nullptr;
  // The own answers of the calls, in runs that are left behind when a call outgrows its run.
  std::size_t value_block_left_ = 0;  // values that fit after value_next_
  core::Value* value_next_ = nullptr;
  std::deque<Spill> spills_;
  // Grown by doubling to one element or a few per call.
  LargeVector<Link> links_;
  LargeVector<LinkedFrom> linked_from_;
  LargeVector<Outcome> outcomes_;
  LargeVector<Entry*> outcome_targets_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> position_ids_;
  std::vector<const std::vector<std::uint32_t>*> positions_;  // keys of position_ids_, by number
  std::map<std::tuple<const Entry*, const void*, const Entry*>, std::size_t> joined_;
  std::vector<std::pair<const Entry*, const void*>> delta_sites_;  // the calls that have one
  std::vector<Entry*> marking_;  // mark_answered's room, kept from call to call
  // Counts additions of answers and links: a merged set built at the current count is current.
  std::uint64_t generation_ = 0;
  // The number of the last walk (merge(), each_answer()), from 1; when the numbers run out, the
  // records forget their walks and numbering starts again.
  mutable std::uint32_t walks_ = 0;
  std::uint64_t pass_ = 1;  // entries start at pass 0, evaluated in none
};

}  // namespace velsar::query
