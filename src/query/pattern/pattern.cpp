#include "query/pattern/pattern.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datom_key.hpp"
#include "core/sortable.hpp"
#include "db/indexes.hpp"
#include "query/eval/large_buffer.hpp"
#include "query/functions/function_clause.hpp"
#include "query/pattern/key_test.hpp"
#include "query/pattern/match_emit.hpp"
#include "query/pattern/pattern_terms.hpp"
#include "query/pattern/scan_cursor.hpp"
#include "query/results/projection.hpp"

namespace velsar::query {

using core::EntityId;
using core::Value;
using core::ValueType;
using namespace patterns;

namespace {

// What a scan needs to know of its attribute, looked up once per attribute rather than once
// per row: whether Avet covers it, and whether its values may be texts or bytes (shared blocks
// worth prefetching). An unknown or absent attribute may hold anything.
class AttributeFacts {
 public:
  struct Facts {
    bool covered = false;
    bool value_may_be_shared = true;
  };

  explicit AttributeFacts(const db::Db& db) : db_(db) {}

  const Facts& of(std::optional<EntityId> attr) {
    if (!attr) return unknown_;
    if (last_ && *last_ == *attr) return facts_;
    last_ = attr;
    facts_.covered = db::avet_covered(db_.schema(), *attr);
    const core::Attribute* a = db_.schema().find(*attr);
    facts_.value_may_be_shared = a == nullptr || a->value_type == ValueType::Str ||
                                 a->value_type == ValueType::Bytes;
    return facts_;
  }

 private:
  const db::Db& db_;
  std::optional<EntityId> last_;
  Facts facts_;
  Facts unknown_;
};

}  // namespace

ScanChoice choose_scan(bool entity_known, bool attribute_known, bool value_known,
                       bool value_is_ref, bool covered) {
  using core::Index;
  if (entity_known) {
    bool a = attribute_known;
    return {Index::Eavt, true, a, a && value_known};
  }
  if (attribute_known) {
    if (!value_known) return {Index::Aevt, false, true, false};
    if (covered) return {Index::Avet, false, true, true};
    if (value_is_ref) return {Index::Vaet, false, true, true};
    return {Index::Aevt, false, true, false};
  }
  if (value_known && value_is_ref) return {Index::Vaet, false, false, true};
  return {Index::Eavt, false, false, false};
}

void append_scan_prefix(const ScanChoice& c, EntityId entity, EntityId attribute,
                        const Value& value, std::string& out) {
  core::append_key_prefix(c.index, c.use_entity ? &entity : nullptr,
                          c.use_attribute ? &attribute : nullptr, c.use_value ? &value : nullptr,
                          out);
}

namespace {

// The five compiled positions of a pattern, indexed by Position.
using CompiledPattern = std::array<CompiledTerm, 5>;

// The five positions of `pattern` compiled, in resolution order (A first: it decides how V is
// coerced), constants resolved once; the first error is the one the first row would meet.
QueryResult<CompiledPattern> compile_pattern(const ExecCtx& ctx, const db::Db& db,
                                             const Clause::Pattern& pattern) {
  static constexpr std::array<Position, 5> kOrder = {Position::A, Position::E, Position::V,
                                                     Position::Tx, Position::Added};
  const std::array<const Term*, 5> terms = {&pattern.e, &pattern.a, &pattern.v, &pattern.tx,
                                            &pattern.added};
  CompiledPattern compiled;
  for (Position p : kOrder) {
    auto i = static_cast<std::size_t>(p);
    compiled[i] = compile(ctx, db, *terms[i], p);
    if (!compiled[i].constant) return std::unexpected(std::move(compiled[i].constant.error()));
  }
  return compiled;
}

// Whether some constant position matches no datom, so that no row can match.
bool matches_nothing(const CompiledPattern& compiled) {
  return std::any_of(compiled.begin(), compiled.end(), [](const CompiledTerm& t) {
    return t.kind == Term::Kind::Const && t.constant->kind == Spec::Kind::Never;
  });
}

// The V coercion a constant attribute fixes for every row; none for a variable attribute.
std::optional<ValueType> fixed_coercion(const db::Db& db, const CompiledPattern& compiled) {
  if (compiled[1].kind == Term::Kind::Var) return std::nullopt;
  return coercion_for(db, known_id(resolve_compiled(compiled[1], Row(), std::nullopt)));
}

// The budget of one evaluation and the datoms it visited, kept in locals while scanning and
// stored back into the context when the scans end, whether they finish or run out. The budget
// is handed out in slices; the run's stop signal is read only when a slice is used up, so a
// datom visited costs what it cost without the signal, and a raised signal is seen within a
// slice's worth of datoms (well under a millisecond).
class FuelMeter {
 public:
  explicit FuelMeter(const ExecCtx& ctx) : reserve_(ctx.fuel), stop_(&ctx.stop) {}

  // One datom visited: false, counting nothing, when no fuel is left for it or the stop signal
  // is raised (error() tells which).
  bool spend() {
    if (slice_ == 0 && !refill()) return false;
    --slice_;
    ++scanned_;
    return true;
  }
  QueryError error() const {
    return stopped_ ? QueryError::stopped() : QueryError::fuel_exhausted();
  }
  // Whether the last spend failed on the stop signal.
  bool stopped() const { return stopped_; }
  // The datoms visited so far.
  std::uint64_t scanned() const { return scanned_; }
  void settle(ExecCtx& ctx) const {
    ctx.fuel = reserve_ + slice_;
    ctx.datoms_scanned += scanned_;
  }

 private:
  static constexpr std::uint64_t kSlice = 4096;

  // REQUIRES: the slice is used up. Inlined, so that the meter of a scan stays in registers.
  bool refill() {
    if (reserve_ == 0) return false;
    if (stop_->stop_requested()) {
      stopped_ = true;
      return false;
    }
    slice_ = std::min(reserve_, kSlice);
    reserve_ -= slice_;
    return true;
  }

  std::uint64_t slice_ = 0;    // fuel for the datoms before the next look at the stop signal
  std::uint64_t reserve_;      // the rest of the budget
  std::uint64_t scanned_ = 0;
  const std::stop_token* stop_;
  bool stopped_ = false;
};

// How many rows ahead a scan in entity order asks for the row it will read.
constexpr std::size_t kRowsAhead = 8;

// What one row's scan came to.
enum class RowScan : std::uint8_t {
  Done,      // scanned; its matches are recorded
  NotTaken,  // not this path's kind of row: nothing done
  OutOfFuel  // stopped at a datom no fuel was left for, or by the stop signal
};

// The attribute-join fast path. The common join [?e :attr ?v] (or _ or a constant for V): a
// constant attribute, Tx and Added blank. For a row that binds ?e to an entity and leaves ?v
// unbound, the general resolution comes to a fixed plan: the Aevt run of (attribute, entity),
// or of (attribute, entity, value) for a constant, no key tests, ?v bound from each key. The plan
// is made once and only the entity changes from row to row.
class AttributeJoin {
 public:
  // The plan for `pattern`, or none when it is not such a join. Registers the join's binder.
  static std::optional<AttributeJoin> plan(const CompiledPattern& pattern,
                                           std::optional<ValueType> fixed_coerce,
                                           const db::IndexMaps& maps, AttributeFacts& facts,
                                           std::vector<Binder>& binders) {
    if (pattern[1].kind == Term::Kind::Var || pattern[0].kind != Term::Kind::Var ||
        !pattern[0].var || pattern[3].kind != Term::Kind::Blank ||
        pattern[4].kind != Term::Kind::Blank ||
        (pattern[2].var && pattern[2].var == pattern[0].var)) {
      return std::nullopt;
    }
    const std::optional<EntityId> attr =
        known_id(resolve_compiled(pattern[1], Row(), std::nullopt));
    if (!attr) return std::nullopt;
    // A constant value joins the prefix as the general path puts it there: coerced and brought
    // to the attribute's type; one that cannot be is left to the general path's filter.
    std::optional<Value> constant;
    if (pattern[2].kind == Term::Kind::Const) {
      constant = prefix_value(resolve_compiled(pattern[2], Row(), fixed_coerce).value, fixed_coerce);
      if (!constant) return std::nullopt;
    }
    AttributeJoin join(maps);
    join.entity_var_ = *pattern[0].var;
    join.value_var_ = pattern[2].var;
    core::encode_into(*attr, join.prefix_);
    core::encode_into(EntityId{0}, join.prefix_);
    if (constant) core::encode_into(*constant, join.prefix_);
    const bool binds = join.value_var_.has_value();
    Binder b{core::KeyLayout::of(core::Index::Aevt, maps.full_keys),
             {}, 0, binds, binds && facts.of(attr).value_may_be_shared, false};
    if (binds) b.frees[b.n_free++] = FreeVar{2, *join.value_var_, -1};
    join.binder_ = bind_with(binders, b);
    return join;
  }

  VarId entity_var() const { return entity_var_; }
  std::optional<VarId> value_var() const { return value_var_; }

  // Scans the run of `row`'s entity when the row takes the join, recording its matches.
  RowScan scan(const Row& row, std::uint32_t row_index, ScanCursor& cursor, FuelMeter& meter,
               const std::vector<Binder>& binders, KeyReader& reader,
               std::vector<Match>& matches) {
    const Value* e = row.get(entity_var_);
    const std::optional<EntityId> entity = e != nullptr ? entity_of(*e) : std::nullopt;
    if (!entity || (value_var_ && row.binds(*value_var_))) {
      joined_ = false;  // the general path moves the cursor elsewhere
      return RowScan::NotTaken;
    }
    return scan_entity(*entity, row_index, cursor, meter, binders, reader, matches);
  }

  // The entity `v` names for the join: a Ref, or a Long that is not negative.
  static std::optional<EntityId> entity_of(const Value& v) {
    if (v.is(ValueType::Ref)) return v.as_ref();
    if (v.is(ValueType::Long) && v.as_long() >= 0) return static_cast<EntityId>(v.as_long());
    return std::nullopt;
  }

  // Scans the run of `entity` for a row that takes the join (it binds the entity variable to
  // `entity` and leaves the value variable unbound), recording its matches. Inlined into the
  // loops over the rows, as the meter's registers want.
  [[gnu::always_inline]] RowScan scan_entity(EntityId entity, std::uint32_t row_index,
                                             ScanCursor& cursor, FuelMeter& meter,
                                             const std::vector<Binder>& binders,
                                             KeyReader& reader, std::vector<Match>& matches) {
    core::put_id(prefix_.data() + core::kKeyIdBytes, entity);
    // Prefixes of one join order as their entities do; one is a prefix of another only when
    // the two are equal.
    db::IndexMap::Iterator& it = cursor.seek_join(*map_, core::Index::Aevt, prefix_, !joined_,
                                                  last_entity_ == entity, last_entity_ < entity);
    joined_ = true;
    last_entity_ = entity;
    const PrefixTest in_prefix(prefix_);
    const Binder& binder = binders[binder_];
    FuelMeter local = meter;  // kept in registers while scanning, stored back on the way out
    for (; !it.at_end() && in_prefix(it.key()); ++it) {
      if (!local.spend()) {
        meter = local;
        return RowScan::OutOfFuel;
      }
      matches.push_back(reader.read(it.key().view(), &it.value(), row_index, binder_, binder));
    }
    meter = local;
    return RowScan::Done;
  }

 private:
  explicit AttributeJoin(const db::IndexMaps& maps) : map_(&maps[core::Index::Aevt]) {}

  const db::IndexMap* map_;
  VarId entity_var_ = 0;
  std::optional<VarId> value_var_;
  std::string prefix_;  // attribute, entity (rewritten for each row), a constant value
  BinderId binder_ = 0;
  bool joined_ = false;  // a join row placed the cursor last, at last_entity_
  EntityId last_entity_ = 0;
};

// The general path: each row's five positions resolved, the index and prefix chosen from what
// they fix, and every key of the prefix tested. The buffers are reused from row to row.
class GeneralScan {
 public:
  GeneralScan(const db::Db& db, const CompiledPattern& pattern,
              std::optional<ValueType> fixed_coerce, AttributeFacts& facts)
      : db_(db),
        maps_(db.indexes()),
        pattern_(pattern),
        attr_is_var_(pattern[1].kind == Term::Kind::Var),
        fixed_coerce_(fixed_coerce),
        facts_(facts) {}

  // Whether every row scanned here was bound by one binder.
  bool one_binder() const { return one_binder_; }

  RowScan scan(const Row& row, std::uint32_t row_index, ScanCursor& cursor, FuelMeter& meter,
               std::vector<Binder>& binders, KeyReader& reader, std::vector<Match>& matches) {
    specs_[1] = resolve_compiled(pattern_[1], row, std::nullopt);
    std::optional<EntityId> attr = known_id(specs_[1]);
    std::optional<ValueType> coerce = attr_is_var_ ? coercion_for(db_, attr) : fixed_coerce_;
    specs_[0] = resolve_compiled(pattern_[0], row, std::nullopt);
    specs_[2] = resolve_compiled(pattern_[2], row, coerce);
    specs_[3] = resolve_compiled(pattern_[3], row, std::nullopt);
    specs_[4] = resolve_compiled(pattern_[4], row, std::nullopt);

    std::size_t n_free = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      if (specs_[i].kind != Spec::Kind::Free || !specs_[i].var) continue;
      int first = -1;
      for (std::size_t j = 0; j < n_free; ++j) {
        if (frees_[j].var == *specs_[i].var) {
          first = static_cast<int>(frees_[j].pos);
          break;
        }
      }
      frees_[n_free++] = FreeVar{i, *specs_[i].var, first};
    }

    std::optional<EntityId> entity = known_id(specs_[0]);
    // The value takes part in choosing the index only in the form it may have in a prefix.
    const std::optional<Value> in_prefix_value =
        specs_[2].kind == Spec::Kind::Bound ? prefix_value(specs_[2].value, coerce) : std::nullopt;
    const bool value_known = in_prefix_value.has_value();
    const bool value_is_ref = value_known && in_prefix_value->is(ValueType::Ref);
    const AttributeFacts::Facts& about = facts_.of(attr);
    const bool covered = attr && value_known && !entity && about.covered;
    ScanChoice choice = choose_scan(entity.has_value(), attr.has_value(), value_known,
                                    value_is_ref, covered);
    // With both the entity and the attribute fixed, the Aevt run of (attribute, entity) holds
    // the same datoms in the same order as the Eavt run of (entity, attribute); it is read
    // instead because the runs of one attribute lie side by side there, so a join over
    // ascending entities walks forward through a small part of the index.
    if (choice.index == core::Index::Eavt && choice.use_entity && choice.use_attribute) {
      choice.index = core::Index::Aevt;
    }
    prefix_.clear();
    append_scan_prefix(choice, entity.value_or(0), attr.value_or(0),
                       value_known ? *in_prefix_value : specs_[2].value, prefix_);

    test_.never = !test_.prepare(choice, specs_, maps_.full_keys, entity, attr, n_free,
                                 std::span<const FreeVar>(frees_.data(), n_free),
                                 about.value_may_be_shared);
    // A bound attribute is read from the datom: matches keep no more of the key than its entity
    // and value.
    const bool binds_attribute =
        std::any_of(frees_.begin(), frees_.begin() + static_cast<std::ptrdiff_t>(n_free),
                    [](const FreeVar& f) { return f.pos == 1 && f.first < 0; });
    Binder binder{test_.shape, frees_, n_free, test_.binds_value,
                  test_.prefetch || binds_attribute, test_.reads_datom || binds_attribute};
    const BinderId binder_index = bind_with(binders, binder);
    one_binder_ = one_binder_ && (!last_binder_ || *last_binder_ == binder_index);
    last_binder_ = binder_index;
    const Binder& bound = binders[binder_index];

    const db::IndexMap& map = maps_[choice.index];
    db::IndexMap::Iterator& it = cursor.seek(map, choice.index, prefix_);
    const PrefixTest in_prefix(prefix_);
    const bool never = test_.never;
    const bool check_datom = test_.check_datom;
    // The usual key test, one value and nothing else (a constant V outside the prefix), is
    // done here; other tests go through key_matches.
    const bool one_value = !test_.entity && !test_.attribute && test_.n_venc == 1;
    const bool tests_key = !one_value && test_.tests_key();
    const std::string_view value =
        one_value ? std::string_view(test_.venc[0]) : std::string_view();
    const std::size_t value_at = test_.shape.value_at();
    FuelMeter local = meter;  // kept in registers while scanning, stored back on the way out
    for (; !it.at_end(); ++it) {
      const std::string_view key = it.key().view();
      if (!in_prefix(key)) break;
      if (!local.spend()) {
        meter = local;
        return RowScan::OutOfFuel;
      }
      if (never) continue;
      if (one_value) {
        if (key.size() < value_at + value.size() ||
            !same_bytes(key.data() + value_at, value.data(), value.size())) {
          continue;
        }
      } else if (tests_key && !test_.key_matches(key)) {
        continue;
      }
      if (check_datom && !datom_matches(*it.value(), specs_, frees_, n_free)) continue;
      matches.push_back(reader.read(key, &it.value(), row_index, binder_index, bound));
    }
    meter = local;
    return RowScan::Done;
  }

 private:
  const db::Db& db_;
  const db::IndexMaps& maps_;
  const CompiledPattern& pattern_;
  const bool attr_is_var_;
  const std::optional<ValueType> fixed_coerce_;
  AttributeFacts& facts_;
  std::string prefix_;
  std::array<Spec, 5> specs_;
  std::array<FreeVar, 5> frees_;
  KeyTest test_;
  std::optional<BinderId> last_binder_;  // of the last row scanned here
  bool one_binder_ = true;                // every row scanned here was bound by it
};

}  // namespace

QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, RowList rows,
                                  RowTest* filter, PatternOrder* made, bool rows_ascend,
                                  std::vector<std::uint64_t>* visited,
                                  std::optional<VarId> rows_by_entity, TupleWriter* into,
                                  bool rows_alike, DeferredRows* defer) {
  PatternOrder made_here;
  const bool order_asked = made != nullptr;
  if (made == nullptr) made = &made_here;
  // What holds of the paths that return before any row is scanned.
  *made = PatternOrder{.one_each = true, .ascending = false, .bound_alike = true, .by_entity = {}};
  auto src = ctx.sources.find(pattern.src);
  if (src == ctx.sources.end()) return std::unexpected(QueryError::unknown_source(pattern.src));
  if (visited != nullptr) visited->assign(rows.size(), 0);
  if (rows.empty()) return RowList{};
  const db::Db& db = *src->second;

  auto compiled_or = compile_pattern(ctx, db, pattern);
  if (!compiled_or) return std::unexpected(std::move(compiled_or.error()));
  const CompiledPattern& compiled = *compiled_or;
  if (matches_nothing(compiled)) return RowList{};
  const std::optional<ValueType> fixed_coerce = fixed_coercion(db, compiled);

  // Rows are scanned in ascending order of the entity they bind (see entity_order), so the
  // scans of a join move forward through the index and each search starts near the last one.
  // Ascending rows whose first and last both start with the entity bound to a Ref come that way
  // already: row order compares that entry first, by variable, variant and then id, so every
  // row between starts the same way, with ids that never descend.
  const bool entity_var = compiled[0].kind == Term::Kind::Var && compiled[0].var;
  const auto starts_with_entity = [&](const Row& row) {
    return !row.empty() && row.vars()[0] == *compiled[0].var &&
           row.values()[0].is(ValueType::Ref);
  };
  const bool in_entity_order =
      entity_var && ((rows_by_entity && *rows_by_entity == *compiled[0].var) ||
                     (rows_ascend && starts_with_entity(rows.front()) &&
                      starts_with_entity(rows.back())));
  const std::vector<std::uint32_t> order = entity_var && !in_entity_order
                                               ? entity_order(rows, *compiled[0].var)
                                               : std::vector<std::uint32_t>{};
  // Whether the rows are scanned in input order, which ascends by the entity every row binds:
  // entity_order finds no other order for rows already so, and rows that bind no entity come
  // last, so all do when the last does.
  const auto binds_entity = [&](const Row& row) {
    const Value* v = row.get(*compiled[0].var);
    return v != nullptr &&
           (v->is(ValueType::Ref) || (v->is(ValueType::Long) && v->as_long() >= 0));
  };
  const bool scanned_by_entity =
      entity_var && (in_entity_order || (order.empty() && binds_entity(rows.back())));

  ScanCursor cursor;
  AttributeFacts facts(db);
  FuelMeter meter(ctx);
  // The scans only find the matches; the rows are built afterwards, once all the datoms to
  // read are known, so that reading them can be asked for well ahead (see emit_matches).
  std::vector<Match> matches;
  // A join mostly finds one match a row: room for that is made once (it is smaller than the
  // rows already held), instead of the list being copied as it grows. A lone row (a query's
  // first pattern) mostly meets as many datoms as the planner's statistics expect, when they
  // are at hand: room for those, which the database holds already.
  std::size_t room = rows.size();
  if (rows.size() == 1 && db.stats_built()) {
    const Row& only = rows.front();
    if (const std::optional<EntityId> attr =
            known_id(resolve_compiled(compiled[1], only, std::nullopt))) {
      const bool entity_bound =
          resolve_compiled(compiled[0], only, std::nullopt).kind == Spec::Kind::Bound;
      const bool value_bound =
          resolve_compiled(compiled[2], only, fixed_coerce).kind == Spec::Kind::Bound;
      room = db.planner_stats().estimate(entity_bound, attr, value_bound);
    }
  }
  reserve_large(matches, room);
  std::vector<Binder> binders;
  std::optional<AttributeJoin> join =
      AttributeJoin::plan(compiled, fixed_coerce, db.indexes(), facts, binders);
  GeneralScan general(db, compiled, fixed_coerce, facts);
  KeyReader reader;
  bool joined = false, scanned_generally = false;  // which paths scanned some row

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t row_index = static_cast<std::uint32_t>(order.empty() ? k : order[k]);
    // In entity order the rows lie all over the list: each is asked for a few scans ahead.
    if (!order.empty() && k + kRowsAhead < rows.size()) {
      const char* ahead = reinterpret_cast<const char*>(&rows[order[k + kRowsAhead]]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(Row) - 1);
    }
    const Row& row = rows[row_index];
    const std::uint64_t scanned_before = meter.scanned();
    RowScan scanned = join ? join->scan(row, row_index, cursor, meter, binders, reader, matches)
                           : RowScan::NotTaken;
    if (scanned == RowScan::NotTaken) {
      scanned = general.scan(row, row_index, cursor, meter, binders, reader, matches);
      scanned_generally = true;
    } else {
      joined = true;
    }
    if (scanned == RowScan::OutOfFuel) {
      meter.settle(ctx);
      return std::unexpected(meter.error());
    }
    if (visited != nullptr) (*visited)[row_index] = meter.scanned() - scanned_before;
    // Each match becomes one row: the rows are charged once per scan, not per datom.
    if (auto charged = ctx.charge_rows(matches.size()); !charged) {
      meter.settle(ctx);
      return std::unexpected(std::move(charged.error()));
    }
  }
  meter.settle(ctx);
  // The matches were bound alike when all came from the join, or all from the general path
  // with one binder.
  const bool bound_alike =
      !(joined && scanned_generally) && (!scanned_generally || general.one_binder());
  if (into != nullptr && filter == nullptr && bound_alike) {
    // The charge the clause driver makes for the rows of every clause comes before what
    // projecting them reports.
    if (auto charged = ctx.charge_rows(matches.size()); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    if (auto projected =
            project_matches(matches, binders, reader, rows, rows_alike, *into, ctx.stop)) {
      if (!*projected) return std::unexpected(std::move(projected->error()));
      return RowList{};
    }
  }
  RowList out;
  std::optional<PatternOrder> deferred_order;
  if (defer != nullptr && filter == nullptr && into == nullptr && bound_alike &&
      !matches.empty()) {
    deferred_order = order_asked ? order_of_matches(matches, binders, reader) : PatternOrder{};
  }
  if (deferred_order) {
    *made = *deferred_order;
    *defer = DeferredRows(std::make_unique<DeferredRows::State>(DeferredRows::State{
        std::move(rows), std::move(matches), std::move(binders), std::move(reader)}));
  } else {
    out = emit_matches(matches, binders, reader, rows, filter, ctx.stop, *made);
  }
  made->bound_alike = bound_alike;
  // Matches come grouped by row in scan order, and the rows made from them keep that order (a
  // row's matches bind no new value to its entity, which it binds already).
  if (scanned_by_entity) made->by_entity = *compiled[0].var;
  return out;
}

namespace {

// The deferred rows' join: eval_pattern over the rows `rows` stands for, when the pattern is an
// attribute join that every one of those rows takes, scanned in the rows' own order (they
// ascend by the entity already), with the output projected. None, having changed nothing, when
// it is not so.
std::optional<QueryResult<RowList>> join_deferred(ExecCtx& ctx, const Clause::Pattern& pattern,
                                                  DeferredRows::State& rows, bool rows_ascend,
                                                  std::optional<VarId> rows_by_entity,
                                                  TupleWriter& into) {
  auto src = ctx.sources.find(pattern.src);
  if (src == ctx.sources.end() || rows.matches.empty() || !same_vars(rows.inputs)) {
    return std::nullopt;
  }
  const db::Db& db = *src->second;
  // Errors and constants that match nothing are eval_pattern's to report.
  auto compiled = compile_pattern(ctx, db, pattern);
  if (!compiled || matches_nothing(*compiled)) return std::nullopt;
  const std::optional<ValueType> fixed_coerce = fixed_coercion(db, *compiled);
  AttributeFacts facts(db);
  std::vector<Binder> binders;
  std::optional<AttributeJoin> join =
      AttributeJoin::plan(*compiled, fixed_coerce, db.indexes(), facts, binders);
  if (!join) return std::nullopt;

  // Every deferred row binds the variables of its input row and those its match binds.
  const Match& front = rows.matches.front();
  const Binder& before = rows.binders[front.binder];
  const std::span<const VarId> input_vars = rows.inputs[front.row].vars();
  const auto input_binds = [&](VarId var) {
    return std::binary_search(input_vars.begin(), input_vars.end(), var);
  };
  std::optional<Position> entity_at;  // where the match binds the entity variable
  for (std::size_t j = 0; j < before.n_free; ++j) {
    if (before.frees[j].first < 0 && before.frees[j].var == join->entity_var()) {
      entity_at = static_cast<Position>(before.frees[j].pos);
    }
  }
  if (entity_at != Position::E) return std::nullopt;  // then keys give it as an entity id
  if (const std::optional<VarId> value = join->value_var()) {
    if (input_binds(*value)) return std::nullopt;
    for (std::size_t j = 0; j < before.n_free; ++j) {
      if (before.frees[j].var == *value) return std::nullopt;
    }
  }
  // eval_pattern scans rows in their own order when they ascend by the entity already: as the
  // clause driver says, or as ascending rows whose first entry binds it (the entity variable
  // comes before every other variable of the rows) to a Ref, which an E binding is.
  const bool entity_first =
      (input_vars.empty() || input_vars.front() > join->entity_var()) &&
      std::all_of(before.frees.begin(),
                  before.frees.begin() + static_cast<std::ptrdiff_t>(before.n_free),
                  [&](const FreeVar& f) { return f.var >= join->entity_var(); });
  if (rows_by_entity != join->entity_var() && !(rows_ascend && entity_first)) {
    return std::nullopt;
  }

  ScanCursor cursor;
  FuelMeter meter(ctx);
  std::vector<Match> matches;
  reserve_large(matches, rows.matches.size());
  KeyReader reader;
  for (std::size_t k = 0; k < rows.matches.size(); ++k) {
    const auto row_index = static_cast<std::uint32_t>(k);
    if (join->scan_entity(rows.matches[k].entity, row_index, cursor, meter, binders, reader,
                          matches) == RowScan::OutOfFuel) {
      meter.settle(ctx);
      return std::unexpected(meter.error());
    }
    if (auto charged = ctx.charge_rows(matches.size()); !charged) {
      meter.settle(ctx);
      return std::unexpected(std::move(charged.error()));
    }
  }
  meter.settle(ctx);
  if (auto charged = ctx.charge_rows(matches.size()); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  if (auto projected = project_deferred(matches, binders, reader, rows, into, ctx.stop);
      !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  return RowList{};
}

// An attribute pattern [?e :attr ?v] of a merged pair: its attribute, and the variables of its
// entity and value.
struct MergedSide {
  EntityId attribute = 0;
  VarId entity = 0;
  VarId value = 0;
};

// `pattern` as one side of a merged pair: a constant attribute naming an entity, a variable in E
// and another in V, Tx and Added blank. None for any other pattern.
std::optional<MergedSide> merged_side(const CompiledPattern& p) {
  if (p[0].kind != Term::Kind::Var || !p[0].var || p[1].kind != Term::Kind::Const ||
      p[2].kind != Term::Kind::Var || !p[2].var || *p[2].var == *p[0].var ||
      p[3].kind != Term::Kind::Blank || p[4].kind != Term::Kind::Blank) {
    return std::nullopt;
  }
  const std::optional<EntityId> attr = known_id(resolve_compiled(p[1], Row(), std::nullopt));
  if (!attr) return std::nullopt;
  return MergedSide{*attr, *p[0].var, *p[2].var};
}

// The value a matched Aevt key binds to V: `word` (made by the caller from the match with
// word_value) when it is one word, else where the reader or the datom holds it.
const Value* merged_value(const Match& m, const KeyReader& reader, const Value& word) {
  switch (m.value) {
    case KeyValue::Text: return &reader.text(m);
    case KeyValue::None: return &(*m.datom)->v;
    case KeyValue::Word: break;
  }
  return &word;
}

// The one-word value `m` binds to V, or none. Each row makes its own, built where it lies:
// assigning one made elsewhere would store it in parts and load it back whole.
Value word_value(const Match& m) {
  return m.value == KeyValue::Word ? of_word(m.value_type, m.word) : Value();
}

// Where a folded tuple's cell comes from.
enum class MergedCell : std::uint8_t { Entity, First, Second };

enum class MergeEnd : std::uint8_t {
  Done,      // every pair folded
  UsualPath, // the fuel or the row bound ran out, or the writer gave the fold up
  Stopped    // by the stop signal
};

// The bytes of `key` that hold its first two ids (an Aevt key's attribute and entity): those it
// holds in line when they are all there (always, but in a leak-checking build), else its bytes.
// REQUIRES: `key` is an Aevt key.
std::string_view two_ids(const db::IndexKey& key) {
  if constexpr (db::IndexKey::kHeadBytes >= 2 * core::kKeyIdBytes) return key.head();
  const std::string_view head = key.head();
  return head.size() >= 2 * core::kKeyIdBytes ? head : key.view();
}

// The runs of one attribute's entities in Aevt, read for ascending entities, as a merge reads
// the second of its runs: the cursor steps forward from the last run read to the next one asked
// for, which mostly lies just after it, and searches the tree when it is more than a few keys
// on; the run of an entity asked for again is read again from its start, which is kept only
// when the caller says the entity may be asked for again. Refers to the map, which must outlive
// it.
class AttributeRuns {
 public:
  AttributeRuns(const db::IndexMap& aevt, EntityId attribute) : aevt_(aevt), attribute_(attribute) {
    core::encode_into(attribute, prefix_);
    core::encode_into(EntityId{0}, prefix_);
  }

  // At the first key of `entity`'s run, or where it would be; the caller reads the run by
  // stepping the iterator while in_run says so. `again`: `entity` may be asked for next time
  // too. REQUIRES: `entity` is not below the one asked for before.
  db::IndexMap::Iterator& seek(EntityId entity, bool again) {
    core::put_id(prefix_.data() + core::kKeyIdBytes, entity);
    if (!placed_) {
      aevt_.seek(it_, prefix_);
      placed_ = true;
    } else if (entity == last_) {
      it_ = start_;
    } else {
      int steps = 0;
      while (!it_.at_end() && below(it_.key(), entity)) {
        if (++steps > kMaxSteps) {
          aevt_.seek(it_, prefix_);
          break;
        }
        ++it_;
      }
    }
    last_ = entity;
    if (again) start_ = it_;
    return it_;
  }

  // Whether `key` lies in the run of the entity last asked for.
  bool in_run(const db::IndexKey& key) const {
    const std::string_view ids = two_ids(key);
    return core::read_u64_be(ids.data()) == attribute_ &&
           core::read_u64_be(ids.data() + core::kKeyIdBytes) == last_;
  }

 private:
  // Keys stepped over before a tree search.
  static constexpr int kMaxSteps = 16;

  // Whether `key`, at or after the attribute's first run, lies before the run of `entity`.
  bool below(const db::IndexKey& key, EntityId entity) const {
    const std::string_view ids = two_ids(key);
    return core::read_u64_be(ids.data()) == attribute_ &&
           core::read_u64_be(ids.data() + core::kKeyIdBytes) < entity;
  }

  const db::IndexMap& aevt_;
  EntityId attribute_;
  std::string prefix_;  // the attribute and the entity last asked for
  db::IndexMap::Iterator it_;
  db::IndexMap::Iterator start_;  // where the run of last_ starts, when kept
  bool placed_ = false;
  EntityId last_ = 0;
};

// Merges the Aevt runs of `first` and `second` in entity order and folds each pair of a key of
// the first run and a key of the second with the same entity into `into`, its cells as
// `sources` says, charging `meter` one unit per key visited as the usual path visits them
// (the first run's keys, and for each of those the run of its entity in the second). Inlined
// whole, so that the loop keeps its state in registers.
[[gnu::flatten]] MergeEnd merge_runs(const db::IndexMap& aevt, EntityId first, EntityId second,
                                     std::span<const MergedCell> sources,
                                     std::uint64_t row_limit, FuelMeter& meter,
                                     TupleWriter& into) {
  const core::KeyLayout shape = core::KeyLayout::of(core::Index::Aevt, false);
  const Binder binder{shape, {}, 0, true, false, false};
  std::string prefix1;
  core::encode_into(first, prefix1);
  const PrefixTest in_first(prefix1);
  db::IndexMap::Iterator it;
  aevt.seek(it, prefix1);
  AttributeRuns runs2(aevt, second);
  KeyReader reader1, reader2;
  FuelMeter local = meter;
  std::uint64_t first_rows = 0, joined_rows = 0;
  std::array<const Value*, 3> bound{};
  std::vector<const Value*> cells(sources.size());
  MergeEnd end = MergeEnd::Done;
  // When the tuples are grouped by one run's value alone, equal values are one group: the
  // groups of the texts of that run met so far, by their number in its reader.
  bool by_text = false;                       // grouped by one run's value alone
  MergedCell grouped_by = MergedCell::Entity;  // that run, when by_text
  for (std::size_t c = 0; c < sources.size(); ++c) {
    if (!into.key_column(c)) continue;
    if (sources[c] == MergedCell::Entity || (by_text && grouped_by != sources[c])) {
      by_text = false;
      break;
    }
    by_text = true;
    grouped_by = sources[c];
  }
  bool grouped = false;
  for (std::size_t c = 0; c < sources.size(); ++c) grouped |= into.key_column(c);
  constexpr std::size_t kNoGroup = ~std::size_t{0};
  std::vector<std::size_t> group_of_text;
  bool group_made = false;  // ungrouped: the one group is made
  // A pair whose group is known and whose folded cells are Longs read from the keys is folded
  // as numbers, without cells, when the lead column is the entity (which the merge gives in
  // ascending order) and every fold reads a value.
  bool as_numbers = sources[into.lead_column()] == MergedCell::Entity;
  std::vector<MergedCell> folded_from(into.fold_count());
  for (std::size_t j = 0; j < folded_from.size(); ++j) {
    folded_from[j] = sources[into.fold_column(j)];
    if (folded_from[j] == MergedCell::Entity) as_numbers = false;
  }
  std::vector<std::int64_t> longs(folded_from.size());
  for (; !it.at_end() && in_first(it.key()); ++it) {
    if (!local.spend()) {
      end = local.stopped() ? MergeEnd::Stopped : MergeEnd::UsualPath;
      break;
    }
    if (++first_rows > row_limit) {
      end = MergeEnd::UsualPath;
      break;
    }
    const Match m1 = reader1.read(it.key().view(), &it.value(), 0, 0, binder);
    const EntityId entity = m1.entity;
    // The first run's next key may name the entity again (several values), and always may
    // when it lies in another leaf.
    const bool again = it.left_in_leaf() == 0 ||
                       shape.entity(two_ids(it.key_in_leaf(1))) == entity;
    db::IndexMap::Iterator& it2 = runs2.seek(entity, again);
    if (it2.at_end() || !runs2.in_run(it2.key())) continue;
    for (; !it2.at_end() && runs2.in_run(it2.key()); ++it2) {
      if (!local.spend()) {
        end = local.stopped() ? MergeEnd::Stopped : MergeEnd::UsualPath;
        break;
      }
      if (++joined_rows > row_limit) {
        end = MergeEnd::UsualPath;
        break;
      }
      const Match m2 = reader2.read(it2.key().view(), &it2.value(), 0, 0, binder);
      if (!into.folding()) into.start_folding();
      // A text met before (by its number in its run's reader) names its group.
      const Match& key = grouped_by == MergedCell::First ? m1 : m2;
      std::size_t g = kNoGroup;
      if (by_text) {
        if (key.value == KeyValue::Text && key.word < group_of_text.size()) {
          g = group_of_text[key.word];
        }
      } else if (!grouped && group_made) {
        g = 0;
      }
      if (as_numbers && g != kNoGroup) {
        bool all_longs = true;
        for (std::size_t j = 0; j < folded_from.size(); ++j) {
          const Match& m = folded_from[j] == MergedCell::First ? m1 : m2;
          all_longs &= m.value == KeyValue::Word && m.value_type == ValueType::Long;
          longs[j] = static_cast<std::int64_t>(m.word);
        }
        if (all_longs) {
          // The lead is the entity: a Ref, whose key is its id.
          if (!into.fold_longs_into(g, ValueType::Ref, entity, longs.data())) {
            end = MergeEnd::UsualPath;  // given up: the usual path writes the tuples unfolded
            break;
          }
          continue;
        }
      }
      const Value entity_cell = Value::of_ref(entity);
      const Value first_word = word_value(m1);
      const Value second_word = word_value(m2);
      bound[0] = &entity_cell;
      bound[1] = merged_value(m1, reader1, first_word);
      bound[2] = merged_value(m2, reader2, second_word);
      for (std::size_t c = 0; c < sources.size(); ++c) {
        cells[c] = bound[static_cast<std::size_t>(sources[c])];
      }
      if (g != kNoGroup) {
        into.fold_into(g, cells.data());
      } else if (const std::optional<std::size_t> made = into.fold(cells.data())) {
        if (by_text && key.value == KeyValue::Text) {
          if (key.word >= group_of_text.size()) group_of_text.resize(key.word + 1, kNoGroup);
          group_of_text[key.word] = *made;
        }
        group_made = true;
      }
      if (!into.folding()) {
        end = MergeEnd::UsualPath;  // given up: the usual path writes the tuples unfolded
        break;
      }
    }
    if (end != MergeEnd::Done) break;
  }
  meter = local;
  return end;
}

}  // namespace

std::optional<QueryResult<void>> fold_entity_pair(ExecCtx& ctx, const Clause::Pattern& first,
                                                  const Clause::Pattern& second,
                                                  TupleWriter& into) {
  if (!into.may_fold() || first.src != second.src) return std::nullopt;
  auto src = ctx.sources.find(first.src);
  if (src == ctx.sources.end()) return std::nullopt;
  const db::Db& db = *src->second;
  // Errors and constants that match nothing are the usual path's to report.
  auto compiled1 = compile_pattern(ctx, db, first);
  if (!compiled1 || matches_nothing(*compiled1)) return std::nullopt;
  auto compiled2 = compile_pattern(ctx, db, second);
  if (!compiled2 || matches_nothing(*compiled2)) return std::nullopt;
  const std::optional<MergedSide> one = merged_side(*compiled1);
  const std::optional<MergedSide> two = merged_side(*compiled2);
  if (!one || !two || one->entity != two->entity || one->value == two->value ||
      two->value == one->entity) {
    return std::nullopt;
  }
  const db::IndexMaps& maps = db.indexes();
  // Under full keys (the history view) one fact may have several keys, which the usual path
  // may take apart or together depending on its rows' order.
  if (maps.full_keys) return std::nullopt;
  // Every column is the entity or one of the two values.
  std::vector<MergedCell> sources(into.width());
  for (std::size_t i = 0; i < into.width(); ++i) {
    const std::optional<VarId> var = into.column_var(i);
    if (var == one->entity) {
      sources[i] = MergedCell::Entity;
    } else if (var == one->value) {
      sources[i] = MergedCell::First;
    } else if (var == two->value) {
      sources[i] = MergedCell::Second;
    } else {
      return std::nullopt;
    }
  }

  FuelMeter meter(ctx);
  switch (merge_runs(maps[core::Index::Aevt], one->attribute, two->attribute, sources,
                     ctx.row_limit, meter, into)) {
    case MergeEnd::Done:
      meter.settle(ctx);
      return QueryResult<void>{};
    case MergeEnd::Stopped:
      meter.settle(ctx);
      return QueryResult<void>(std::unexpected(QueryError::stopped()));
    case MergeEnd::UsualPath:
      break;
  }
  // The usual path scans the first run whole before the joined runs, and charges its rows in
  // between: a budget or bound passed here is its to report, from the start (the run has not
  // changed yet, and the writer is made as new).
  into.restart();
  return std::nullopt;
}

QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, DeferredRows rows,
                                  PatternOrder* made, bool rows_ascend,
                                  std::optional<VarId> rows_by_entity, TupleWriter& into,
                                  bool rows_alike) {
  if (rows.held()) {
    if (auto joined =
            join_deferred(ctx, pattern, *rows.state(), rows_ascend, rows_by_entity, into)) {
      // What eval_pattern tells of rows it projects.
      if (made != nullptr) {
        *made = PatternOrder{
            .one_each = true, .ascending = false, .bound_alike = true, .by_entity = {}};
      }
      return std::move(*joined);
    }
  }
  RowList made_rows = rows.held() ? rows.make() : RowList{};
  return eval_pattern(ctx, pattern, std::move(made_rows), nullptr, made, rows_ascend, nullptr,
                      rows_by_entity, &into, rows_alike);
}

}  // namespace velsar::query
