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
// The memo is laid out for runs with millions of calls: entries sit side by side in chunks and
// are found through a flat hash index, a call's own answers are held flat (one array of values),
// its links are chains through arrays the memo owns, and sets of answers that need an order are
// sorted arrays built on demand. A reference to an Entry (and to its key) stays valid for the
// whole run while other entries, answers and links are added. Not thread-safe: one run, one
// thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/value.hpp"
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

// A hash of call keys that agrees with their equality.
struct CallKeyHash {
  std::size_t operator()(const CallKey& key) const;
};

// One answer of a rule: a Value per head variable.
using AnswerTuple = std::vector<core::Value>;

// Answer tuples of one arity held flat: tuple i is the values [i * arity, (i + 1) * arity) of one
// array. A plain value; views it hands out are valid until it is next changed.
class AnswerList {
 public:
  explicit AnswerList(std::size_t arity = 0) : arity_(arity) {}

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

 private:
  std::size_t arity_;
  std::size_t count_ = 0;  // counted apart, for tuples of no values
  std::vector<core::Value> values_;
};

class RuleMemo {
 public:
  // In a link's positions: the source call binds this argument, so the target gives nothing here.
  static constexpr std::uint32_t kBound = ~std::uint32_t{0};

  // What one definition of a call came to when its evaluation depends on nothing but the
  // call's key: kept by the rule evaluation after the first evaluation, so that later passes
  // account for it instead of doing it again (rules.hpp).
  struct Outcome {
    bool known = false;
    std::uint64_t scanned = 0;  // the datoms its scans visited
    std::size_t first = 0;      // its targets: the calls its last call linked to, in the order
    std::size_t count = 0;      // reached, at [first, first + count) of the memo's target array
  };

  static constexpr std::uint32_t kEnd = ~std::uint32_t{0};
  static constexpr std::size_t kNoOutcomes = ~std::size_t{0};

  class Entry {
   public:
    explicit Entry(CallKey key)
        : key_(std::move(key)), own_(key_.args.size()), merged_(key_.args.size()) {
      for (std::size_t i = 0; i < key_.args.size() && i < 64; ++i) {
        if (key_.args[i]) bound_ |= std::uint64_t{1} << i;
      }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const CallKey& key() const { return key_; }
    // The tuples added to this call directly, without those its links give, in the order they
    // were added: answers [i, own().size()) are those added since it held i.
    const AnswerList& own() const { return own_; }
    std::size_t link_count() const { return link_count_; }

    // Evaluation state of the call, kept here so that the rule evaluation finds it without a
    // search: whether the call is being evaluated (on the call stack), and the last pass (see
    // RuleMemo::begin_pass) that evaluated it.
    bool in_progress = false;
    std::uint64_t evaluated_in_pass = 0;
    // While a definition of the call is being evaluated: the one rule call of its body whose
    // joins may skip the answers they joined before (see RuleMemo::joined), or null.
    const void* delta_site = nullptr;

   private:
    friend class RuleMemo;
    // Whether the key binds argument `i`, read without reaching the key's arguments, which lie
    // elsewhere, for the first 64.
    bool binds(std::size_t i) const {
      if (i < 64) return i < key_.args.size() && (bound_ >> i & 1) != 0;
      return i < key_.args.size() && key_.args[i].has_value();
    }

    // What most calls use lies first, together; the indexes and the merged set, which only
    // calls with many answers or links, or whose answers are read, use, lie after it.
    CallKey key_;
    AnswerList own_;
    // The call's links and the calls linking to it are chains through the memo's arrays
    // (RuleMemo::links_, RuleMemo::linked_from_), newest first, so that a call costs no
    // allocation of its own for them.
    std::uint32_t links_ = kEnd;
    std::uint32_t link_count_ = 0;
    std::uint32_t linked_from_ = kEnd;  // the calls with a link to this one, once each
    // Whether the call has an answer, own or linked: set as soon as it has one, and passed on
    // at once to the calls linking to it, so it is always exact.
    bool has_answers_ = false;
    std::size_t outcomes_ = kNoOutcomes;  // the first of its definitions' slots in outcomes_
    std::uint64_t bound_ = 0;  // bit i: the key binds argument i, for the first 64
    // The last walk of merge() that reached the call, and the sources it first reached it with.
    mutable std::uint64_t walk_ = 0;
    mutable std::uint32_t walk_sources_ = 0;
    FlatIndex own_index_;  // over own_, once it holds more than a few tuples
    FlatIndex link_index_;  // over the numbers of this call's links, once there are more than a few
    // answers(): the sorted set, and the memo generation it was built at (a call without links
    // needs it rebuilt only when its own answers grew).
    mutable AnswerList merged_;
    mutable std::uint64_t merged_at_ = ~std::uint64_t{0};
  };

  RuleMemo() = default;
  ~RuleMemo();
  RuleMemo(const RuleMemo&) = delete;
  RuleMemo& operator=(const RuleMemo&) = delete;

  // The record of `key`, created without answers when there is none.
  Entry& entry(const CallKey& key);
  // The record of `key`; when there is none, one created without answers if the memo holds
  // fewer than `most` records, else null. One search, where find and entry would make two.
  Entry* entry_within(const CallKey& key, std::size_t most);
  // entry_within for a key whose CallKeyHash is `hash`.
  Entry* entry_within(const CallKey& key, std::uint64_t hash, std::size_t most);
  // Asks for the memory a search for a key of CallKeyHash `hash` begins with, ahead of the
  // search (to be made a few searches later).
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }
  // Asks for the record a search for `hash` would look at first, once the memory prefetch()
  // asked for has arrived (a few searches before it is made).
  void prefetch_entry(std::uint64_t hash) const {
    const std::uint32_t at = index_.first_candidate(hash);
    if (at != FlatIndex::kNone) __builtin_prefetch(&entry_at(at));
  }
  // The record of `key`, or null.
  Entry* find(const CallKey& key);
  const Entry* find(const CallKey& key) const;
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

  // How many of `callee`'s own answers (in own() order) the rule call `site` in a definition of
  // `caller` has joined so far: 0 at first. The rule evaluation records it only for sites whose
  // joins, and whatever follows them, add the same answers whenever they are repeated, so
  // joining the earlier answers again could add nothing.
  std::size_t joined(const Entry& caller, const void* site, const Entry& callee) const;
  void set_joined(const Entry& caller, const void* site, const Entry& callee, std::size_t count);

  // Starts a new pass of an outermost call: no entry counts as evaluated in it yet. Returns the
  // pass number, never 0.
  std::uint64_t begin_pass() { return ++pass_; }
  std::uint64_t pass() const { return pass_; }

 private:
  void merge(const Entry& e, AnswerList& out) const;
  // Records that `e` has an answer, and so every call whose links reach it.
  void mark_answered(Entry& e);

  struct Link {
    const Entry* target;
    std::uint32_t positions;  // a positions_ number: per argument, kBound or a position
    std::uint32_t next;       // the source's next link, or kEnd
  };
  struct LinkedFrom {
    Entry* from;
    std::uint32_t next;  // the target's next caller, or kEnd
  };

  // The entries, numbered in the order they were made, in chunks of kChunk made as needed: an
  // entry never moves, and entries made one after another lie side by side in memory (a walk of
  // the calls reached from one call mostly meets them in the order they were made).
  static constexpr std::size_t kChunk = 64;
  struct alignas(Entry) Chunk {
    unsigned char bytes[kChunk * sizeof(Entry)];
  };
  Entry& entry_at(std::size_t i) const {
    unsigned char* at = chunks_[i / kChunk]->bytes + (i % kChunk) * sizeof(Entry);
    return *std::launder(reinterpret_cast<Entry*>(at));
  }
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t count_ = 0;
  FlatIndex index_;  // over the entries, by CallKeyHash
  std::vector<Link> links_;
  std::vector<LinkedFrom> linked_from_;
  std::vector<Outcome> outcomes_;
  std::vector<Entry*> outcome_targets_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> position_ids_;
  std::vector<const std::vector<std::uint32_t>*> positions_;  // keys of position_ids_, by number
  std::map<std::tuple<const Entry*, const void*, const Entry*>, std::size_t> joined_;
  std::vector<Entry*> marking_;  // mark_answered's room, kept from call to call
  // Counts additions of answers and links: a merged set built at the current count is current.
  std::uint64_t generation_ = 0;
  mutable std::uint64_t walks_ = 0;  // the walks merge() has made, numbering them from 1
  std::uint64_t pass_ = 1;  // entries start at pass 0, evaluated in none
};

}  // namespace velsar::query
