#include "query/rules/rule_memo.hpp"

#include <functional>
#include <utility>

#include "query/values/value_hash.hpp"

namespace velsar::query {

using core::Value;

std::size_t CallKeyHash::operator()(const CallKey& key) const {
  std::uint64_t h = std::hash<std::string>{}(key.name);
  for (const std::optional<Value>& arg : key.args) {
    h = (h ^ (arg ? hash_value(*arg) : 0x5bd1e995u)) * 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

RuleMemo::Entry& RuleMemo::entry(const CallKey& key) {
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) it->second.key_ = &it->first;
  return it->second;
}

RuleMemo::Entry* RuleMemo::find(const CallKey& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const RuleMemo::Entry* RuleMemo::find(const CallKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool RuleMemo::add(Entry& e, AnswerTuple tuple) {
  auto [it, fresh] = e.own_.insert(std::move(tuple));
  if (!fresh) return false;
  e.order_.push_back(&*it);
  ++generation_;
  mark_answered(e);
  return true;
}

bool RuleMemo::link(Entry& from, Entry& target, std::vector<std::uint32_t> positions) {
  if (!from.links_.insert(Entry::Link{&target, std::move(positions)}).second) return false;
  ++generation_;
  // Several links between the same two calls (other positions) need one way back only.
  if (target.linked_from_.empty() || target.linked_from_.back() != &from) {
    target.linked_from_.push_back(&from);
  }
  if (!target.has_answers_) return false;
  mark_answered(from);
  return true;
}

void RuleMemo::mark_answered(Entry& e) {
  // Each call is marked once in a run, so all marking costs one step per link.
  if (e.has_answers_) return;
  e.has_answers_ = true;
  std::vector<Entry*> todo = {&e};
  while (!todo.empty()) {
    Entry* at = todo.back();
    todo.pop_back();
    for (Entry* up : at->linked_from_) {
      if (!up->has_answers_) {
        up->has_answers_ = true;
        todo.push_back(up);
      }
    }
  }
}

const AnswerSet& RuleMemo::answers(const Entry& e) {
  if (e.links_.empty()) return e.own_;
  if (e.merged_at_ != generation_) {
    e.merged_.clear();
    merge(e, e.merged_);
    e.merged_at_ = generation_;
  }
  return e.merged_;
}

std::size_t RuleMemo::joined(const Entry& caller, const void* site, const Entry& callee) const {
  auto it = joined_.find({&caller, site, &callee});
  return it == joined_.end() ? 0 : it->second;
}

void RuleMemo::set_joined(const Entry& caller, const void* site, const Entry& callee,
                          std::size_t count) {
  joined_[{&caller, site, &callee}] = count;
}

namespace {

// Where the value at one position of the answers being built comes from while the links are
// followed: a value a call on the way binds, or a position of the current call's tuples.
struct Source {
  const Value* bound = nullptr;
  std::uint32_t pos = 0;
  friend auto operator<=>(const Source&, const Source&) = default;
};

}  // namespace

void RuleMemo::merge(const Entry& root, AnswerSet& out) const {
  // Walks the calls the links reach from `root`, each with the sources of root's positions in
  // its tuples; a (call, sources) pair is visited once, so cycles of links end.
  using State = std::pair<const Entry*, std::vector<Source>>;
  const std::size_t n = root.key_->args.size();
  State start{&root, std::vector<Source>(n)};
  for (std::size_t i = 0; i < n; ++i) start.second[i].pos = static_cast<std::uint32_t>(i);
  std::set<State> seen = {start};
  std::vector<State> todo = {std::move(start)};
  while (!todo.empty()) {
    State at = std::move(todo.back());
    todo.pop_back();
    const Entry& e = *at.first;
    const std::vector<Source>& src = at.second;
    for (const AnswerTuple& t : e.own_) {
      AnswerTuple u;
      u.reserve(n);
      for (const Source& s : src) {
        if (s.bound == nullptr && s.pos >= t.size()) break;
        u.push_back(s.bound ? *s.bound : t[s.pos]);
      }
      // Every tuple of a call has one value per argument of its key; a shorter one cannot occur.
      if (u.size() == n) out.insert(std::move(u));
    }
    for (const Entry::Link& l : e.links_) {
      std::vector<Source> next = src;
      for (Source& s : next) {
        if (s.bound != nullptr) continue;
        // The calls on the way bind their bound arguments in all their answers (the invariant in
        // the header), so those positions take the call's value and need nothing from the target.
        if (s.pos < e.key_->args.size() && e.key_->args[s.pos]) {
          s.bound = &*e.key_->args[s.pos];
          s.pos = 0;
        } else if (s.pos < l.from.size() && l.from[s.pos] != kBound) {
          s.pos = l.from[s.pos];
        } else {
          s.pos = kBound;  // never happens: every open argument has a position in the target
        }
      }
      State step{l.target, std::move(next)};
      if (seen.insert(step).second) todo.push_back(std::move(step));
    }
  }
}

}  // namespace velsar::query
