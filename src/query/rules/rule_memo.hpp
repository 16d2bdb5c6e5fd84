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
// Entries are node-based: a reference to an Entry (and to its key) stays valid for the whole run
// while other entries, answers and links are added. Not thread-safe: one run, one thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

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

// One answer of a rule: a Value per head variable. Sets of them are ordered by Value order.
using AnswerTuple = std::vector<core::Value>;
using AnswerSet = std::set<AnswerTuple>;

class RuleMemo {
 public:
  // In a link's positions: the source call binds this argument, so the target gives nothing here.
  static constexpr std::uint32_t kBound = ~std::uint32_t{0};

  class Entry {
   public:
    const CallKey& key() const { return *key_; }
    // The tuples added to this call directly, without those its links give.
    const AnswerSet& own() const { return own_; }
    // The own answers in the order they were added: answers [i, own_order().size()) are those
    // added since the order held i.
    const std::vector<const AnswerTuple*>& own_order() const { return order_; }
    std::size_t link_count() const { return links_.size(); }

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
    struct Link {
      const Entry* target;
      std::vector<std::uint32_t> from;  // per argument of the source: kBound or a target position
      friend auto operator<=>(const Link&, const Link&) = default;
    };

    const CallKey* key_ = nullptr;
    AnswerSet own_;
    std::vector<const AnswerTuple*> order_;  // into own_, whose nodes never move
    std::set<Link> links_;
    // Whether the call has an answer, own or linked: set as soon as it has one, and passed on
    // at once to the calls linking to it, so it is always exact.
    bool has_answers_ = false;
    std::vector<Entry*> linked_from_;  // the calls with a link to this one, once each
    // answers() of a call with links, and the memo generation it was built at.
    mutable AnswerSet merged_;
    mutable std::uint64_t merged_at_ = ~std::uint64_t{0};
  };

  RuleMemo() = default;
  RuleMemo(const RuleMemo&) = delete;
  RuleMemo& operator=(const RuleMemo&) = delete;

  // The record of `key`, created without answers when there is none.
  Entry& entry(const CallKey& key);
  // The record of `key`, or null.
  Entry* find(const CallKey& key);
  const Entry* find(const CallKey& key) const;
  std::size_t size() const { return entries_.size(); }

  // Adds `tuple` to the own answers of `e`. Returns whether it was new.
  bool add(Entry& e, AnswerTuple tuple);

  // Makes `from` include the answers of `target` (see the file comment); `positions` has one
  // entry per argument of `from`: kBound where from's key binds the argument, else a position of
  // target's tuples. Returns whether the link may add answers to `from`: it is new and `target`
  // has an answer now. A link to a call without answers adds nothing until that call gains one,
  // which is itself an addition.
  bool link(Entry& from, Entry& target, std::vector<std::uint32_t> positions);

  // Whether `e` has any answer, own or through its links.
  bool has_answers(const Entry& e) const { return e.has_answers_; }

  // The answers of `e`: its own set when it has no links, otherwise the union with what its
  // links give, built on demand and kept until the memo next changes. The reference is valid
  // until the next add or link.
  const AnswerSet& answers(const Entry& e);

  // How many of `callee`'s own answers (in own_order) the rule call `site` in a definition of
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
  void merge(const Entry& e, AnswerSet& out) const;
  // Records that `e` has an answer, and so every call whose links reach it.
  static void mark_answered(Entry& e);

  // Node-based, so entries stay where they are while others are added.
  std::unordered_map<CallKey, Entry, CallKeyHash> entries_;
  std::map<std::tuple<const Entry*, const void*, const Entry*>, std::size_t> joined_;
  // Counts additions of answers and links: a merged set built at the current count is current.
  std::uint64_t generation_ = 0;
  std::uint64_t pass_ = 1;  // entries start at pass 0, evaluated in none
};

}  // namespace velsar::query
