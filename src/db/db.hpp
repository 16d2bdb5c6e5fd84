// Db: an immutable database value - one database as of one basis transaction, seen through one
// view - with its four lazily built indexes and planner statistics.
//
// A Db is a handle to shared immutable state: copying one is a single atomic reference-count
// increment, and values are read from any number of threads at once. Nothing changes a Db in
// place; every operation returns a new value that shares as much as it can with the old one
// (the datom log and the transaction-instant maps are persistent), so older values stay valid and
// unchanged. The only mutation is the one-time filling of the two caches (index maps and planner
// statistics): the first reader that needs one builds it while concurrent readers of any value
// sharing that cache wait, and afterwards all read it without locking.
//
// Copies of a value, and values derived by with_view with a view of the same class (see
// ViewClass), share both caches. A value derived by a transaction starts with new caches; its
// index cache is filled at once, by carrying the old maps forward, when the old value's was built
// and its view is Current.
//
// Invariant of the log that the views rely on: every datom's transaction number lies in
// 1..basis_t. Under it AsOf(t >= basis_t) and Since(0) show exactly the current state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "core/idents.hpp"
#include "core/index.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/datoms_prefix.hpp"
#include "db/db_view.hpp"
#include "db/indexes.hpp"
#include "db/once_cell.hpp"
#include "db/planner_stats.hpp"
#include "db/snapshot_datoms.hpp"
#include "db/tx_instants.hpp"

namespace velsar::db {

// The built-in transaction-instant attribute: Instant, cardinality one, indexed.
inline constexpr core::EntityId kTxInstantAttr = 50;
core::Attribute tx_instant_attribute();
// :db/txInstant
core::Keyword tx_instant_ident();

// The summary counts of a view.
struct DbStats {
  std::uint64_t datom_count = 0;      // entries of the view's Eavt index
  std::uint64_t entity_count = 0;     // distinct entities among them
  std::uint64_t attribute_count = 0;  // attributes with at least one datom in the view

  friend bool operator==(const DbStats&, const DbStats&) = default;
};

class Db {
 public:
  // The empty value over `schema` (the built-in attribute 50 replaces whatever the schema held
  // under id 50): basis 0, empty log, empty idents (no ident for attribute 50), empty interner,
  // view Current, no instants.
  explicit Db(core::Schema schema = core::Schema());

  // The value of a loaded snapshot: the datoms of `runs`, run after run, each in its order, become
  // the log; the schema gets attribute 50 and `idents` the ident :db/txInstant -> 50; every
  // tx-instant datom (an added Instant of attribute 50 whose entity equals its transaction, a
  // transaction entity id) records its instant, in log order. View Current. The runs' datoms are
  // taken over (not copied); the runs are left empty.
  static Db from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                                  core::KeywordInterner interner, std::span<SnapshotDatoms> runs);
  // The same with `datoms` in the order the snapshot delivers them as the one run.
  static Db from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                                  core::KeywordInterner interner, std::vector<core::Datom> datoms);

  // This value with new naming: attribute 50 is put into the schema again and :db/txInstant -> 50
  // into `idents`. Everything else, the caches included, is kept: index keys hold ids, not names.
  Db with_naming(core::Idents idents, core::KeywordInterner interner) const;
  Db with_naming(core::Idents idents, std::shared_ptr<const core::KeywordInterner> interner) const;

  // This value with a new schema and naming, as a handshake installs them. Attribute 50 is put
  // into the schema and :db/txInstant -> 50 into `idents`. When the resulting schema differs
  // from this value's, the two caches are dropped (coverage may have changed); otherwise they are
  // kept.
  Db with_schema(core::Schema schema, core::Idents idents,
                 std::shared_ptr<const core::KeywordInterner> interner) const;

  // The value after transaction t. The instant that the data gives (a live assertion, in order,
  // of [tx_entity_id(t), 50, Instant(ms)]) wins; otherwise `instant` is used and the datom
  // [tx_entity_id(t), 50, Instant(instant), tx_entity_id(t), added] is applied after `datoms`.
  // Records the chosen instant for t. Never fails; the datoms are not checked.
  Db with_transaction_at(std::uint64_t t, std::int64_t instant,
                         std::vector<core::Datom> datoms) const&;
  // The same, consuming this value: the result is the one the form above gives, but when this
  // handle was the last one to the value (no copy, derived view or scan still shares its log,
  // index maps or instants) the nodes that only it held are changed in place instead of being
  // copied and then freed, which makes a stream of small transactions several times cheaper.
  // Values that others still hold are never changed. Afterwards this handle is moved-from: only
  // assigning to it and destroying it are valid (also when an allocation failure propagates).
  Db with_transaction_at(std::uint64_t t, std::int64_t instant, std::vector<core::Datom> datoms) &&;

  // The common step of with_transaction_at: basis_t becomes t, `datoms` are appended to the log,
  // the caches are new. When this value's view is Current and its index maps are built, they are
  // carried forward datom by datom (O(log n) each) instead of being rebuilt, giving exactly the
  // maps a fresh build of the new log gives. O(k log n) for k datoms. The consuming form changes
  // in place what only this handle held, as with_transaction_at's does.
  Db apply_transaction(std::uint64_t t, std::vector<core::Datom> datoms) const&;
  Db apply_transaction(std::uint64_t t, std::vector<core::Datom> datoms) &&;

  // Views. Each returns this value seen through the named view; the view replaces this value's
  // own. Caches are shared when the new view selects the same datoms (see ViewClass), else new.
  Db as_of(std::uint64_t t) const { return with_view(DbView::as_of(t)); }
  Db since(std::uint64_t t) const { return with_view(DbView::since(t)); }
  Db history() const { return with_view(DbView::history()); }
  // AsOf / Since the transaction whose recorded instant is the latest at or before `ms` (0 when
  // none is).
  Db as_of_instant(std::int64_t ms) const;
  Db since_instant(std::int64_t ms) const;
  // The common step of the views above. With this value's own view: a copy, same caches.
  Db with_view(DbView view) const;

  // Plain fields; references stay valid as long as this value or a copy of it lives.
  std::uint64_t basis_t() const { return rep_->basis_t; }
  const core::Schema& schema() const { return *rep_->schema; }
  const core::Idents& idents() const { return *rep_->idents; }
  const core::KeywordInterner& interner() const { return *rep_->interner; }
  // The interner shared with this value, for a value built from it with other naming.
  const std::shared_ptr<const core::KeywordInterner>& shared_interner() const {
    return rep_->interner;
  }
  DbView view() const { return rep_->view; }
  const TxInstants& instants() const { return rep_->instants; }
  // The log: every datom applied, in order.
  const DatomLog& recorded() const { return rep_->recorded; }

  // Reading. Each builds the view's index maps first if nobody has.

  // The datoms of `index` whose keys begin with `prefix` (see key_prefix), ascending, lazily.
  // The scan keeps its own copy of the prefix and the maps alive.
  DatomsPrefix datoms_prefix(core::Index index, std::string_view prefix) const;
  // The entity with the smallest id that holds `v` for `attribute`, or none: one positioned read
  // of Avet when the attribute is covered, else a scan of the attribute's Aevt range.
  std::optional<core::EntityId> lookup(core::EntityId attribute, const core::Value& v) const;
  // The values of `attribute` on `entity`, in Eavt key order (the order of values).
  std::vector<core::Value> values(core::EntityId entity, core::EntityId attribute) const;

  // The view's index maps. The reference stays valid as long as this value or a copy sharing its
  // cache lives.
  const IndexMaps& indexes() const;
  // Whether the index maps are built; never waits for a build in progress.
  bool indexes_built() const noexcept { return rep_->indexes->get() != nullptr; }

  // The view's planner statistics, built on first use (after the index maps). The reference
  // stays valid as long as this value or a copy sharing its cache lives.
  const PlannerStats& planner_stats() const;
  bool stats_built() const noexcept { return rep_->stats->get() != nullptr; }
  // Datoms, entities and attributes with datoms, of the view.
  DbStats stats() const;

  // True when both values read the same index cache (and so the same statistics cache).
  bool shares_caches_with(const Db& other) const noexcept {
    return rep_->indexes == other.rep_->indexes;
  }

  friend std::string debug(const Db& db);

 private:
  struct Rep {
    std::uint64_t basis_t = 0;
    std::shared_ptr<const core::Schema> schema;
    DatomLog recorded;
    std::shared_ptr<const core::Idents> idents;
    std::shared_ptr<const core::KeywordInterner> interner;
    DbView view;
    TxInstants instants;
    std::shared_ptr<const OnceCell<IndexMaps>> indexes;
    std::shared_ptr<const OnceCell<PlannerStats>> stats;
  };

  explicit Db(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static void fresh_caches(Rep& rep);
  // apply_transaction of the value `source`, recording `instant` for t when given. Lets go of
  // `source` before changing anything, so that what no other handle holds is changed in place.
  static Db transact(std::shared_ptr<const Rep> source, std::uint64_t t,
                     std::vector<core::Datom> datoms, std::optional<std::int64_t> instant);
  // The instant with_transaction_at records for t; appends the tx-instant datom to `datoms` when
  // the data gives no instant of its own.
  static std::int64_t choose_instant(std::uint64_t t, std::int64_t instant,
                                     std::vector<core::Datom>& datoms);

  std::shared_ptr<const Rep> rep_;
};

// Db { basis_t: 3, schema: Schema { ... }, recorded: [Datom { ... }, ...], idents: Idents { ... },
// interner: KeywordInterner { ... }, view: Current, instants: TxInstants { ... },
// indexes: OnceCell(<unbuilt>), stats: OnceCell(<unbuilt>) }. Diagnostics only.
std::string debug(const Db& db);

}  // namespace velsar::db
