#include "db/db.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/sortable.hpp"

namespace velsar::db {

using core::Datom;
using core::EntityId;
using core::Index;

core::Attribute tx_instant_attribute() {
  core::Attribute a;
  a.id = kTxInstantAttr;
  a.value_type = core::ValueType::Instant;
  a.cardinality = core::Cardinality::One;
  a.unique = std::nullopt;
  a.is_component = false;
  a.indexed = true;
  a.no_history = false;
  return a;
}

core::Keyword tx_instant_ident() { return core::Keyword(std::string("db"), "txInstant"); }

namespace {

std::shared_ptr<const core::Schema> with_tx_instant(core::Schema schema) {
  schema.insert(tx_instant_attribute());
  return std::make_shared<const core::Schema>(std::move(schema));
}

// Hands the pages of freed memory back to the system. Building the index maps or the planner
// statistics frees temporaries as large as the view; the allocator would otherwise keep those
// pages for the process (below its threshold for separate mappings, which rises after each large
// free), and a replica's resident size would stay at the build's peak.
void release_free_pages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::shared_ptr<const core::Idents> named(core::Idents idents) {
  idents.insert(tx_instant_ident(), kTxInstantAttr);
  return std::make_shared<const core::Idents>(std::move(idents));
}

}  // namespace

void Db::fresh_caches(Rep& rep) {
  rep.indexes = std::make_shared<const OnceCell<IndexMaps>>();
  rep.stats = std::make_shared<const OnceCell<PlannerStats>>();
}

Db::Db(core::Schema schema) {
  auto rep = std::make_shared<Rep>();
  rep->schema = with_tx_instant(std::move(schema));
  rep->idents = std::make_shared<const core::Idents>();
  rep->interner = std::make_shared<const core::KeywordInterner>();
  rep->view = DbView::current();
  fresh_caches(*rep);
  rep_ = std::move(rep);
}

Db Db::from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                             core::KeywordInterner interner, std::span<SnapshotDatoms> runs) {
  auto rep = std::make_shared<Rep>();
  rep->basis_t = basis_t;
  rep->schema = with_tx_instant(std::move(schema));
  rep->idents = named(std::move(idents));
  rep->interner = std::make_shared<const core::KeywordInterner>(std::move(interner));
  rep->view = DbView::current();
  for (SnapshotDatoms& run : runs) {
    rep->recorded.append(std::make_move_iterator(run.datoms_.begin()),
                         std::make_move_iterator(run.datoms_.end()));
    for (const auto& [t, instant] : run.instants_) rep->instants.record(t, instant);
    run = SnapshotDatoms();
  }
  fresh_caches(*rep);
  return Db(std::move(rep));
}

Db Db::from_current_snapshot(std::uint64_t basis_t, core::Schema schema, core::Idents idents,
                             core::KeywordInterner interner, std::vector<Datom> datoms) {
  SnapshotDatoms run;
  run.reserve(datoms.size());
  for (Datom& d : datoms) run.push_back(std::move(d));
  return from_current_snapshot(basis_t, std::move(schema), std::move(idents), std::move(interner),
                               std::span<SnapshotDatoms>(&run, 1));
}

Db Db::with_naming(core::Idents idents, core::KeywordInterner interner) const {
  return with_naming(std::move(idents),
                     std::make_shared<const core::KeywordInterner>(std::move(interner)));
}

Db Db::with_naming(core::Idents idents,
                   std::shared_ptr<const core::KeywordInterner> interner) const {
  auto rep = std::make_shared<Rep>(*rep_);
  // Every constructor put attribute 50 in already; only a copy that lost it needs a new schema.
  const core::Attribute* current = rep->schema->find(kTxInstantAttr);
  if (current == nullptr || !(*current == tx_instant_attribute())) {
    rep->schema = with_tx_instant(*rep->schema);
  }
  rep->idents = named(std::move(idents));
  rep->interner = interner ? std::move(interner) : std::make_shared<const core::KeywordInterner>();
  return Db(std::move(rep));
}

Db Db::with_schema(core::Schema schema, core::Idents idents,
                   std::shared_ptr<const core::KeywordInterner> interner) const {
  Db named_db = with_naming(std::move(idents), std::move(interner));
  auto rep = std::make_shared<Rep>(*named_db.rep_);
  rep->schema = with_tx_instant(std::move(schema));
  if (!(*rep->schema == *rep_->schema)) fresh_caches(*rep);
  return Db(std::move(rep));
}

Db Db::transact(std::shared_ptr<const Rep> source, std::uint64_t t, std::vector<Datom> datoms,
                std::optional<std::int64_t> instant) {
  std::vector<DatomPtr> applied;
  applied.reserve(datoms.size());
  for (Datom& d : datoms) applied.push_back(DatomPtr::make(std::move(d)));

  auto rep = std::make_shared<Rep>(*source);
  rep->basis_t = t;
  fresh_caches(*rep);
  // Carrying forward is defined for the current state only; another view's maps select other
  // datoms (or use full keys), so such a value builds its maps afresh when read.
  const IndexMaps* built = source->indexes->get();
  std::optional<IndexMaps> maps;
  if (built != nullptr && source->view == DbView::current()) maps = *built;
  // The copies above share every node with the source. Letting go of it here frees the source
  // when this was its last handle; its nodes are then held by the copies alone, and the changes
  // below find them unique and change them in place rather than copying each path.
  source.reset();

  for (const DatomPtr& d : applied) rep->recorded.push_back(d);
  if (maps) {
    for (const DatomPtr& d : applied) {
      if (d->added) {
        insert_datom(*maps, d, *rep->schema, /*full_keys=*/false);
      } else {
        remove_fact(*maps, *d, *rep->schema);
      }
    }
    rep->indexes->set(std::move(*maps));
  }
  if (instant) rep->instants.record(t, *instant);
  return Db(std::move(rep));
}

Db Db::apply_transaction(std::uint64_t t, std::vector<Datom> datoms) const& {
  return transact(rep_, t, std::move(datoms), std::nullopt);
}

Db Db::apply_transaction(std::uint64_t t, std::vector<Datom> datoms) && {
  return transact(std::move(rep_), t, std::move(datoms), std::nullopt);
}

std::int64_t Db::choose_instant(std::uint64_t t, std::int64_t instant,
                                std::vector<Datom>& datoms) {
  const EntityId txe = core::tx_entity_id(t);
  // The instant the data itself gives: the last assertion of an instant on the transaction's
  // entity, unless a later retraction of that same instant cancels it.
  bool given = false;
  std::int64_t remembered = 0;
  for (const Datom& d : datoms) {
    if (!d.v.is(core::ValueType::Instant) || d.e != txe || d.a != kTxInstantAttr) continue;
    if (d.added) {
      given = true;
      remembered = d.v.as_instant();
    } else if (given && d.v.as_instant() == remembered) {
      given = false;
    }
  }
  if (given) return remembered;
  datoms.push_back(Datom{txe, kTxInstantAttr, core::Value::of_instant(instant), txe, true});
  return instant;
}

Db Db::with_transaction_at(std::uint64_t t, std::int64_t instant,
                           std::vector<Datom> datoms) const& {
  const std::int64_t chosen = choose_instant(t, instant, datoms);
  return transact(rep_, t, std::move(datoms), chosen);
}

Db Db::with_transaction_at(std::uint64_t t, std::int64_t instant, std::vector<Datom> datoms) && {
  const std::int64_t chosen = choose_instant(t, instant, datoms);
  return transact(std::move(rep_), t, std::move(datoms), chosen);
}

Db Db::as_of_instant(std::int64_t ms) const {
  return with_view(DbView::as_of(rep_->instants.t_at_or_before(ms)));
}

Db Db::since_instant(std::int64_t ms) const {
  return with_view(DbView::since(rep_->instants.t_at_or_before(ms)));
}

Db Db::with_view(DbView view) const {
  if (view == rep_->view) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->view = view;
  if (classify(view, rep_->basis_t) != classify(rep_->view, rep_->basis_t)) fresh_caches(*rep);
  return Db(std::move(rep));
}

const IndexMaps& Db::indexes() const {
  return rep_->indexes->get_or_init([this] {
    // Values sharing this cache have the same basis and views of one class; building by the
    // class (not the particular view) makes the contents the same whichever of them builds.
    IndexMaps maps =
        build_indexes(rep_->recorded, *rep_->schema, classify(rep_->view, rep_->basis_t));
    release_free_pages();
    return maps;
  });
}

const PlannerStats& Db::planner_stats() const {
  return rep_->stats->get_or_init([this] {
    PlannerStats stats = PlannerStats::build(indexes());
    release_free_pages();
    return stats;
  });
}

DbStats Db::stats() const {
  const PlannerStats& s = planner_stats();
  return DbStats{s.total_datoms, s.entity_count, static_cast<std::uint64_t>(s.per_attr.size())};
}

DatomsPrefix Db::datoms_prefix(Index index, std::string_view prefix) const {
  return DatomsPrefix(indexes()[index], prefix);
}

std::optional<EntityId> Db::lookup(EntityId attribute, const core::Value& v) const {
  const IndexMaps& maps = indexes();
  std::string prefix;
  core::encode_into(attribute, prefix);
  if (avet_covered(*rep_->schema, attribute)) {
    core::encode_into(v, prefix);
    auto it = maps[Index::Avet].lower_bound(std::string_view(prefix));
    if (it != IndexMap::Iterator() && it.key().view().starts_with(prefix)) return it.value()->e;
    return std::nullopt;
  }
  for (DatomsPrefix scan(maps[Index::Aevt], prefix); !scan.done(); scan.advance()) {
    if (scan.datom().v == v) return scan.datom().e;
  }
  return std::nullopt;
}

std::vector<core::Value> Db::values(EntityId entity, EntityId attribute) const {
  std::string prefix;
  core::encode_into(entity, prefix);
  core::encode_into(attribute, prefix);
  std::vector<core::Value> out;
  out.reserve(4);
  for (DatomsPrefix scan(indexes()[Index::Eavt], prefix); !scan.done(); scan.advance()) {
    out.push_back(scan.datom().v);
  }
  return out;
}

std::string debug(const Db& db) {
  const Db::Rep& r = *db.rep_;
  std::string out = "Db { basis_t: " + std::to_string(r.basis_t);
  out += ", schema: " + core::debug(*r.schema);
  out += ", recorded: " + debug(r.recorded, [](const DatomPtr& d) { return core::debug(*d); });
  out += ", idents: " + debug(*r.idents);
  out += ", interner: " + debug(*r.interner);
  out += ", view: " + debug(r.view);
  out += ", instants: " + debug(r.instants);
  out += r.indexes->get() ? ", indexes: OnceCell(<built>)" : ", indexes: OnceCell(<unbuilt>)";
  if (const PlannerStats* s = r.stats->get()) {
    out += ", stats: OnceCell(" + debug(*s) + ")";
  } else {
    out += ", stats: OnceCell(<unbuilt>)";
  }
  out += " }";
  return out;
}

}  // namespace velsar::db
