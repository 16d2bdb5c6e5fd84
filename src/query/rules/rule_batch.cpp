#include "query/rules/rule_batch.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/scope_exit.hpp"
#include "query/eval/eval.hpp"  // kClauseNestingText, kFallbackClauseNesting
#include "query/eval/large_buffer.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/pattern/matched_values.hpp"
#include "query/pattern/pattern.hpp"
#include "query/rules/rule_steps.hpp"
#include "query/sort/radix_sort.hpp"

namespace velsar::query::rule_steps {

using core::Value;

namespace {

using CallClass = RulePlans::CallClass;

// The most calls one scan takes: enough for the scan to walk the index in entity order with
// short steps, also when a closure over millions of entities reaches hundreds of thousands of
// them at one step; their rows are what a batch holds at once.
constexpr std::size_t kBatchCalls = 262144;

// How far ahead a walk over a batch's calls asks for their records, which lie all over memory.
constexpr std::size_t kRecordsAhead = 8;

// A data pattern a batched definition evaluates before its last call (or its head), or null.
const Clause::Pattern* batch_pattern(const RuleDef& def, const DefinitionPlan& plan) {
  const ClauseList& evaluated = plan.tail ? plan.tail->before : def.body;
  return evaluated.empty() ? nullptr : &std::get<Clause::Pattern>(evaluated.front().v);
}

// Whether the calls of `c` can be batched, taken by themselves: every definition's check
// passes, its evaluated clauses are at most one data pattern of a known source, its head
// variables are bound in every row (or its last call is linked without a bad argument), and
// `callees` receives the class of each last call.
bool batchable_alone(ExecCtx& ctx, const CallClass& c, std::vector<CallClass>& callees) {
  if (c.arity > RulePlans::kMaxArguments) return false;
  CallKey key;
  key.name = c.defs->front().name;
  for (std::size_t i = 0; i < c.arity; ++i) {
    key.args.push_back((c.bound >> i & 1) != 0 ? std::optional<Value>(Value::of_long(0))
                                              : std::nullopt);
  }
  for (const RuleDef& def : *c.defs) {
    if (!check_call(def, key)) return false;
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx, def, key, scratch);
    const ClauseList& evaluated = plan.tail ? plan.tail->before : def.body;
    if (!plan.patterns_only || evaluated.size() > 1) return false;
    VarIdSet bound;
    for (std::size_t i = 0; i < c.arity; ++i) {
      if (plan.head[i] && key.args[i]) bound.insert(*plan.head[i]);
    }
    if (const Clause::Pattern* p = batch_pattern(def, plan)) {
      if (!ctx.sources.contains(p->src)) return false;
      for (const Term* t : {&p->e, &p->a, &p->v, &p->tx, &p->added}) {
        if (const std::string* name = t->var()) {
          if (const std::optional<VarId> id = ctx.vars.find(*name)) bound.insert(*id);
        }
      }
    }
    if (plan.tail) {
      const TailCall& tail = *plan.tail;
      if (tail.bad_arg != nullptr || tail.args.size() > RulePlans::kMaxArguments) return false;
      std::uint64_t mask = 0;
      for (std::size_t j = 0; j < tail.args.size(); ++j) {
        const CallArg& a = tail.args[j];
        if (a.is_var ? a.var && bound.contains(*a.var) : a.constant.has_value()) {
          mask |= std::uint64_t{1} << j;
        }
      }
      callees.push_back(CallClass{tail.callee, tail.args.size(), mask});
    } else {
      for (const std::optional<VarId>& h : plan.head) {
        if (!h || !bound.contains(*h)) return false;
      }
    }
  }
  return true;
}


// The rows of a batch's scan, each a seed (tagged with the number of its call in the batch)
// extended by one match of the pattern: made rows, or, when every match binds one variable,
// the seeds and per match its seed and the value it binds (MatchedValues), which spares making
// a row per match. Both are read alike, row by row in the order the scan made them.
class BatchRows {
 public:
  BatchRows() = default;
  BatchRows(RowList rows, VarId tag) : rows_(std::move(rows)), tag_(tag) {}
  // REQUIRES: the seeds of `matched` are in the order of their calls in the batch, and bind the
  // same variables (those the calls of one class bind, and the tag).
  explicit BatchRows(MatchedValues matched) : matched_(std::move(matched)) {
    if (!matched_->inputs.empty()) {
      const std::span<const VarId> vars = matched_->inputs.front().vars();
      seed_vars_.assign(vars.begin(), vars.end());
    }
  }

  std::size_t size() const { return matched_ ? matched_->size() : rows_.size(); }
  bool empty() const { return size() == 0; }

  // The call number row `r` carries.
  std::size_t call_of(std::size_t r) const {
    return matched_ ? matched_->rows[r]
                    : static_cast<std::size_t>(rows_[r].get(tag_)->as_long());
  }
  // What row `r` binds to `var`, or null.
  const Value* get(std::size_t r, VarId var) const {
    if (!matched_) return rows_[r].get(var);
    if (var == matched_->var) return &matched_->values[r];
    // A variable no seed binds is not looked for in the row's seed, which lies elsewhere.
    if (std::find(seed_vars_.begin(), seed_vars_.end(), var) == seed_vars_.end()) return nullptr;
    return matched_->inputs[matched_->rows[r]].get(var);
  }
  // Asks for the memory reading row `r` starts with.
  void prefetch(std::size_t r) const {
    if (matched_) {
      __builtin_prefetch(&matched_->values[r]);
      __builtin_prefetch(&matched_->rows[r]);  // its call number
      return;
    }
    const auto* row = reinterpret_cast<const char*>(&rows_[r]);
    __builtin_prefetch(row);
    __builtin_prefetch(row + sizeof(Row) - 1);
  }

 private:
  RowList rows_;
  VarId tag_ = 0;
  std::optional<MatchedValues> matched_;
  std::vector<VarId> seed_vars_;  // the variables every seed of matched_ binds
};

// One pass's batched evaluation of the calls a batched call leads to.
class BatchedPass {
 public:
  BatchedPass(ExecCtx& ctx, std::uint64_t pass)
      : ctx_(ctx), pass_(pass), tag_(static_cast<VarId>(ctx.vars.size())) {}

  // Adds `entry`, a call of the rule `defs`, to the calls to evaluate, unless it is in progress
  // or evaluated in the pass already.
  void enqueue(const std::vector<RuleDef>& defs, RuleMemo::Entry& entry) {
    enqueue(defs, entry, entry.key());
  }
  // enqueue with a key equal to the call's: one the caller has just made spares reading the
  // call's own copy.
  void enqueue(const std::vector<RuleDef>& defs, RuleMemo::Entry& entry, CallKeyView key) {
    if (entry.in_progress || entry.evaluated_in_pass == pass_) return;
    // A class outside the batched closure cannot arise (its classes follow from the plans),
    // but should one, its calls are left to the work list.
    if (key.args.size() > RulePlans::kMaxArguments) {
      left_.push_back(&entry);
      return;
    }
    const CallClass c{&defs, key.args.size(), bound_mask(key)};
    if (last_ >= groups_.size() || !(groups_[last_].c == c)) {
      last_ = 0;
      while (last_ < groups_.size() && !(groups_[last_].c == c)) ++last_;
      if (last_ == groups_.size()) {
        if (!batched(ctx_, c)) {
          left_.push_back(&entry);
          return;
        }
        groups_.push_back(Group{c, {}, 0});
      }
    }
    entry.evaluated_in_pass = pass_;
    groups_[last_].calls.push_back(&entry);
  }

  // Evaluates the calls enqueued and those they lead to.
  QueryResult<void> run() {
    for (;;) {
      std::size_t g = 0;
      while (g < groups_.size() && groups_[g].next == groups_[g].calls.size()) ++g;
      if (g == groups_.size()) return {};
      const CallClass c = groups_[g].c;
      const std::size_t first = groups_[g].next;
      const std::size_t n = std::min(kBatchCalls, groups_[g].calls.size() - first);
      groups_[g].next += n;
      // Enqueueing below may move the group's calls.
      calls_.assign(groups_[g].calls.begin() + static_cast<std::ptrdiff_t>(first),
                    groups_[g].calls.begin() + static_cast<std::ptrdiff_t>(first + n));
      scans_.clear();
      for (std::size_t i = 0; i < c.defs->size(); ++i) {
        if (auto done = run_definition(c, i); !done) return done;
      }
    }
  }

  // Calls reached that are not of a batched class, still to evaluate in the pass.
  const std::vector<RuleMemo::Entry*>& left() const { return left_; }

 private:
  struct Group {
    CallClass c;
    LargeVector<RuleMemo::Entry*> calls;  // all the pass reaches, at most one per call
    std::size_t next;  // calls before it are done
  };

  // Definition `i` for calls_: replayed for the calls that evaluated it before, evaluated for
  // the others.
  QueryResult<void> run_definition(const CallClass& c, std::size_t i) {
    const RuleDef& def = (*c.defs)[i];
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx_, def, calls_.front()->key(), scratch);
    fresh_.clear();
    for (std::size_t k = 0; k < calls_.size(); ++k) {
      // The calls lie all over memory: each is asked for a few calls ahead.
      if (k + kRecordsAhead < calls_.size()) __builtin_prefetch(calls_[k + kRecordsAhead]);
      RuleMemo::Entry* call = calls_[k];
      const RuleMemo::Outcome& outcome = ctx_.memo.outcome(*call, i, c.defs->size());
      if (!outcome.known()) {
        fresh_.push_back(call);
        continue;
      }
      if (auto charged = charge_scanned(ctx_, outcome.scanned); !charged) return charged;
      for (RuleMemo::Entry* target : ctx_.memo.targets(outcome)) {
        enqueue(*plan.tail->callee, *target);
      }
    }
    return evaluate(c, i, def, plan, fresh_);
  }

  // Evaluates definition `i` (`def`, `plan`) for `calls`, which have not evaluated it before.
  QueryResult<void> evaluate(const CallClass& c, std::size_t i, const RuleDef& def,
                             const DefinitionPlan& plan, std::span<RuleMemo::Entry* const> calls) {
    if (calls.empty()) return {};
    if (const Scanned* same = scanned_alike(c, def, plan, calls)) {
      // The scans would visit what the earlier definition's did: charged as they would be.
      std::uint64_t datoms = 0;
      for (std::uint64_t v : same->visited) datoms += v;
      if (auto charged = charge_scanned(ctx_, datoms); !charged) return charged;
      return apply(c, i, def, plan, calls, same->rows, same->visited, head_as_, args_as_);
    }
    const std::uint64_t fuel = ctx_.fuel, scanned = ctx_.datoms_scanned;
    auto rows = scan(def, plan, calls);
    if (!rows) {
      if (calls.size() == 1) return std::unexpected(std::move(rows.error()));
      ctx_.fuel = fuel;
      ctx_.datoms_scanned = scanned;
      const std::vector<RuleMemo::Entry*> each(calls.begin(), calls.end());
      for (RuleMemo::Entry* call : each) {
        if (auto done = evaluate(c, i, def, plan, {&call, 1}); !done) return done;
      }
      return {};
    }
    auto applied = apply(c, i, def, plan, calls, *rows, visited_, plan.head,
                         plan.tail ? plan.tail->args : std::vector<CallArg>{});
    if (applied && calls.size() > 1) {
      if (const Clause::Pattern* p = batch_pattern(def, plan)) {
        scans_.push_back(Scanned{p, &plan, std::move(*rows), visited_,
                                 std::vector<RuleMemo::Entry*>(calls.begin(), calls.end())});
      }
    }
    return applied;
  }

  // The rows of a definition's scan over the calls of a batch, kept while the batch lasts.
  struct Scanned {
    const Clause::Pattern* pattern;
    const DefinitionPlan* plan;
    BatchRows rows;
    std::vector<std::uint64_t> visited;
    std::vector<RuleMemo::Entry*> calls;
  };

  // A scan of the batch that gives the rows `def` would make for `calls` (its pattern the same
  // but for the names of its variables, which the seeds bind alike), or null. When there is one,
  // head_as_ and args_as_ are `plan`'s head variables and tail arguments as that scan's rows
  // name them.
  const Scanned* scanned_alike(const CallClass& c, const RuleDef& def, const DefinitionPlan& plan,
                               std::span<RuleMemo::Entry* const> calls) {
    const Clause::Pattern* mine = batch_pattern(def, plan);
    if (mine == nullptr) return nullptr;
    for (const Scanned& s : scans_) {
      if (!std::equal(calls.begin(), calls.end(), s.calls.begin(), s.calls.end())) continue;
      std::map<VarId, VarId> as;  // this definition's variables to those of the scan's rows
      std::map<VarId, VarId> back;
      bool same = mine->src == s.pattern->src;
      const auto name = [&](std::optional<VarId> a, std::optional<VarId> b) {
        if (!a || !b) return same = same && !a && !b;
        const auto [at, fresh] = as.try_emplace(*a, *b);
        const auto [bt, bfresh] = back.try_emplace(*b, *a);
        return same = same && at->second == *b && bt->second == *a;
      };
      for (std::size_t p = 0; same && p < c.arity; ++p) {
        if ((c.bound >> p & 1) != 0) name(plan.head[p], s.plan->head[p]);
      }
      const std::array<const Term*, 5> a = {&mine->e, &mine->a, &mine->v, &mine->tx, &mine->added};
      const std::array<const Term*, 5> b = {&s.pattern->e, &s.pattern->a, &s.pattern->v,
                                            &s.pattern->tx, &s.pattern->added};
      for (std::size_t t = 0; same && t < 5; ++t) {
        if (a[t]->kind() != b[t]->kind()) {
          same = false;
        } else if (const std::string* va = a[t]->var()) {
          const std::optional<VarId> ia = ctx_.vars.find(*va), ib = ctx_.vars.find(*b[t]->var());
          if (!ia || !ib) same = false;
          name(ia, ib);
        } else if (const core::Edn* ca = a[t]->constant()) {
          same = *ca == *b[t]->constant();
        }
      }
      if (!same) continue;
      const auto renamed = [&](std::optional<VarId> v) -> std::optional<VarId> {
        if (!v) return std::nullopt;
        auto it = as.find(*v);
        return it == as.end() ? std::nullopt : std::optional<VarId>(it->second);
      };
      head_as_.clear();
      for (const std::optional<VarId>& h : plan.head) head_as_.push_back(renamed(h));
      args_as_.clear();
      if (plan.tail) {
        for (CallArg arg : plan.tail->args) {
          arg.var = renamed(arg.var);
          args_as_.push_back(std::move(arg));
        }
      }
      return &s;
    }
    return nullptr;
  }

  // Records the rows' answers or links their last calls, with the head variables `head` and the
  // last call's arguments `args` as the rows name them; `visited` gives each call's datoms.
  QueryResult<void> apply(const CallClass& c, std::size_t i, const RuleDef& def,
                          const DefinitionPlan& plan, std::span<RuleMemo::Entry* const> calls,
                          const BatchRows& rows, const std::vector<std::uint64_t>& visited,
                          const std::vector<std::optional<VarId>>& head,
                          const std::vector<CallArg>& args) {
    return plan.tail ? link_rows(c, i, plan, calls, rows, visited, args)
                     : record_rows(c, i, def, calls, rows, visited, head);
  }

  // The rows of the definition's pattern over the seeds of `calls`, each seed tagged with its
  // call's number in `calls`; visited_ receives the datoms each call's scan visited. Fails as
  // the clause driver does for the pattern alone.
  QueryResult<BatchRows> scan(const RuleDef& def, const DefinitionPlan& plan,
                              std::span<RuleMemo::Entry* const> calls) {
    RowList seeds;
    reserve_large(seeds, calls.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (k + kRecordsAhead < calls.size()) {
        __builtin_prefetch(calls[k + kRecordsAhead]);
        __builtin_prefetch(calls[k + kRecordsAhead] + 1);  // the key's arguments, in line
      }
      seeds.push_back(seed_row(plan.head, calls[k]->key()));
      seeds.back().bind(tag_, Value::of_long(static_cast<std::int64_t>(k)));
    }
    const Clause::Pattern* pattern = batch_pattern(def, plan);
    if (pattern == nullptr) {
      visited_.assign(calls.size(), 0);
      return BatchRows(std::move(seeds), tag_);
    }
    if (!may_nest_deeper(ctx_.clause_nesting, kFallbackClauseNesting)) {
      return std::unexpected(QueryError::unsupported(kClauseNestingText));
    }
    ++ctx_.clause_nesting;
    const core::ScopeExit leave([this] { --ctx_.clause_nesting; });
    // The order of the rows is not asked for: rows whose matches bind one variable are left
    // unmade, and read as the seeds and the values the matches bind.
    DeferredRows deferred;
    auto made = eval_pattern(ctx_, *pattern, std::move(seeds), nullptr, nullptr, false,
                             &visited_, std::nullopt, nullptr, false, &deferred);
    if (!made) return std::unexpected(std::move(made.error()));
    BatchRows rows;
    if (!deferred.held()) {
      rows = BatchRows(std::move(*made), tag_);
    } else if (std::optional<MatchedValues> matched = take_matched_values(deferred)) {
      rows = BatchRows(std::move(*matched));
    } else {
      rows = BatchRows(deferred.make(), tag_);
    }
    if (auto charged = ctx_.charge_rows(rows.size()); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    return rows;
  }

  QueryResult<void> record_rows(const CallClass& c, std::size_t i, const RuleDef& def,
                                std::span<RuleMemo::Entry* const> calls, const BatchRows& rows,
                                const std::vector<std::uint64_t>& visited,
                                const std::vector<std::optional<VarId>>& head) {
    AnswerTuple tuple;
    tuple.reserve(head.size());
    // The rows come in the order of the index, their calls in no order: each row's call is
    // asked for a few rows ahead, and what its first answer leads to (the call linking to it)
    // a little later, once the call has arrived.
    constexpr std::size_t kCallAhead = 8, kWayBackAhead = 5, kCallerAhead = 2;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r + kCallAhead < rows.size()) __builtin_prefetch(calls[rows.call_of(r + kCallAhead)]);
      if (r + kWayBackAhead < rows.size()) {
        ctx_.memo.prefetch_way_back(*calls[rows.call_of(r + kWayBackAhead)]);
      }
      if (r + kCallerAhead < rows.size()) {
        ctx_.memo.prefetch_caller(*calls[rows.call_of(r + kCallerAhead)]);
      }
      auto recorded =
          record_values(ctx_, def, head, *calls[rows.call_of(r)],
                        [&](VarId var) { return rows.get(r, var); }, tuple);
      if (!recorded) return recorded;
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (k + kRecordsAhead < calls.size()) __builtin_prefetch(calls[k + kRecordsAhead]);
      ctx_.memo.set_outcome(ctx_.memo.outcome(*calls[k], i, c.defs->size()), visited[k], {});
    }
    return {};
  }

  QueryResult<void> link_rows(const CallClass& c, std::size_t i, const DefinitionPlan& plan,
                              std::span<RuleMemo::Entry* const> calls, const BatchRows& rows,
                              const std::vector<std::uint64_t>& visited,
                              const std::vector<CallArg>& args) {
    const TailCall& tail = *plan.tail;
    if (!rows.empty() && tail.bad_arg != nullptr) {
      return std::unexpected(bad_argument(*tail.bad_arg));
    }
    // Each call's targets, in the order its rows reached them: counted per call, then placed.
    targets_.resize(rows.size());
    counts_.assign(calls.size() + 1, 0);
    // The rows are taken in the order of the calls they make (order_by_target): the calls new
    // to the memo are then made, and laid out, in the order in which the next batch's scan
    // will meet them.
    order_by_target(rows, args);
    const auto row_at = [&](std::size_t p) -> std::size_t {
      return order_.empty() ? p : order_[p];
    };
    // The calls lie all over memory: each row's key is made and hashed and its search asked for
    // well ahead, and the record it will meet a little ahead. The keys made ahead wait in a ring
    // until their rows come.
    constexpr std::size_t kRowAhead = 32, kHashAhead = 16, kRecordAhead = 6,
                          kRing = kHashAhead + 1;
    hashes_.resize(rows.size());
    ahead_.resize(kRing);
    for (CallKey& key : ahead_) key.name = tail.call->name;
    const std::uint64_t name_hash = CallKeyHash::of_name(tail.call->name);
    const auto hash_ahead = [&](std::size_t p) {
      CallKey& key = ahead_[p % kRing];
      const std::size_t r = row_at(p);
      fill_key_args_from(key, args, [&](VarId var) { return rows.get(r, var); });
      hashes_[p] = CallKeyHash::of_args(name_hash, key.args);
      ctx_.memo.prefetch(hashes_[p]);
    };
    // First the calls the rows make, found or made in the order of order_by_target.
    for (std::size_t p = 0; p < std::min(kHashAhead, rows.size()); ++p) hash_ahead(p);
    for (std::size_t p = 0; p < rows.size(); ++p) {
      if (!order_.empty() && p + kRowAhead < rows.size()) {
        // Taken out of their order, the rows are asked for too, ahead of their keys.
        rows.prefetch(order_[p + kRowAhead]);
      }
      if (p + kHashAhead < rows.size()) hash_ahead(p + kHashAhead);
      if (p + kRecordAhead < rows.size()) ctx_.memo.prefetch_entry(hashes_[p + kRecordAhead]);
      const std::size_t r = row_at(p);
      const CallKey& key = ahead_[p % kRing];
      auto target = call_entry(ctx_, key, hashes_[p]);
      if (!target) return std::unexpected(std::move(target.error()));
      enqueue(*tail.callee, **target, key);
      targets_[r] = {rows.call_of(r), *target};
    }
    // Then the links, in the order of the rows: a call's rows come together, and so its links
    // lie together for the walks that follow them.
    constexpr std::size_t kLinkAhead = 8;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r + kLinkAhead < rows.size()) {
        __builtin_prefetch(calls[targets_[r + kLinkAhead].first]);
        __builtin_prefetch(targets_[r + kLinkAhead].second);
      }
      const auto [k, target] = targets_[r];
      if (ctx_.memo.link(*calls[k], *target, tail.positions)) ctx_.changed = true;
      ++counts_[k + 1];
    }
    for (std::size_t k = 0; k < calls.size(); ++k) counts_[k + 1] += counts_[k];
    placed_.resize(rows.size());
    std::vector<std::size_t> at(counts_.begin(), counts_.end() - 1);
    for (const auto& [k, target] : targets_) placed_[at[k]++] = target;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (k + kRecordsAhead < calls.size()) __builtin_prefetch(calls[k + kRecordsAhead]);
      ctx_.memo.set_outcome(
          ctx_.memo.outcome(*calls[k], i, c.defs->size()), visited[k],
          std::span<RuleMemo::Entry* const>(placed_.data() + counts_[k], counts_[k + 1] - counts_[k]));
    }
    return {};
  }

  // Sets order_ to the rows in the order of the first argument of the last call that they bind
  // (`args` as the rows name them), ties in row order; empty when they come that way already or
  // bind none. A batch's calls are scanned in the order of their bound entity, so calls made in
  // that order lie in memory as the next batch reads them: its seeds need no sort, and its rows
  // reach their calls' records one after another instead of all over memory. The order in which
  // a batch links its rows changes nothing it adds, scans or charges (rule_batch.hpp).
  void order_by_target(const BatchRows& rows, const std::vector<CallArg>& args) {
    order_.clear();
    const auto arg = std::find_if(args.begin(), args.end(),
                                  [](const CallArg& a) { return a.var.has_value(); });
    if (arg == args.end() || rows.size() < 2) return;
    records_.clear();
    reserve_large(records_, rows.size());
    radix::VaryingBits varying;
    bool ascending = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Value* v = rows.get(r, *arg->var);
      const std::uint64_t key = v == nullptr ? ~std::uint64_t{0} : radix::leading_key(*v);
      if (!records_.empty() && key < records_.back().key[0]) ascending = false;
      records_.push_back({{key}, static_cast<std::uint32_t>(r)});
      varying.add(key);
    }
    if (ascending) return;
    const std::uint64_t bits[1] = {varying.bits()};
    radix::sort_keys(records_, 1, bits);  // stable: ties keep row order
    order_.reserve(records_.size());
    for (const radix::PackedRecord& rec : records_) order_.push_back(rec.index);
  }

  ExecCtx& ctx_;
  const std::uint64_t pass_;
  const VarId tag_;  // past every variable of the run: rows order it last
  std::vector<Group> groups_;
  std::size_t last_ = 0;  // the group enqueued to last
  std::vector<RuleMemo::Entry*> left_;
  // Room reused from batch to batch; what holds one item per row of a batch may be large.
  std::vector<RuleMemo::Entry*> calls_, fresh_;
  LargeVector<RuleMemo::Entry*> placed_;
  std::vector<std::uint64_t> visited_;
  LargeVector<std::pair<std::size_t, RuleMemo::Entry*>> targets_;
  std::vector<std::size_t> counts_;
  std::vector<Scanned> scans_;  // the scans of the batch in progress
  LargeVector<std::uint64_t> hashes_;
  std::vector<radix::PackedRecord> records_;
  LargeVector<std::uint32_t> order_;  // the rows in the order link_rows takes them
  std::vector<CallKey> ahead_;  // keys made ahead of their rows, in a ring
  std::vector<std::optional<VarId>> head_as_;
  std::vector<CallArg> args_as_;
};

}  // namespace

bool batched(ExecCtx& ctx, const CallClass& c) {
  if (const std::optional<bool> known = ctx.rule_plans.batched(c)) return *known;
  std::vector<CallClass> reached = {c}, callees;
  bool all = true;
  for (std::size_t i = 0; all && i < reached.size(); ++i) {
    callees.clear();
    all = batchable_alone(ctx, reached[i], callees);
    for (const CallClass& callee : callees) {
      if (std::find(reached.begin(), reached.end(), callee) == reached.end()) {
        reached.push_back(callee);
      }
    }
  }
  // Every class `c` reaches reaches no more than it does.
  if (all) {
    for (const CallClass& r : reached) ctx.rule_plans.set_batched(r, true);
  } else {
    ctx.rule_plans.set_batched(c, false);
  }
  return all;
}

QueryResult<bool> run_batched(ExecCtx& ctx, const std::vector<RuleDef>& defs,
                              RuleMemo::Entry& root, CallStack& stack) {
  BatchedPass batch(ctx, ctx.memo.pass());
  batch.enqueue(defs, root);
  if (auto done = batch.run(); !done) return std::unexpected(std::move(done.error()));
  for (RuleMemo::Entry* e : batch.left()) stack.frames.push_back({e});
  return batch.left().empty();
}

}  // namespace velsar::query::rule_steps
