/*
 * Answers reads of a database held in this process. Each public operation starts a coroutine that
 * owns its arguments and a reference to the backend, and that moves a lambda onto the blocking
 * pool; the lambda calls the matching method ending in _now, which does the read on that thread.
 * Those methods turn the view selector into a database value and hand it to the query engine, the
 * pull engine, an index scan or the statistics. The parsed pull patterns are the one thing that
 * reads add to the backend and later reads reuse.
 */
#include "client/local_db_backend.hpp"

#include <array>
#include <utility>

#include "client/resolve_eid.hpp"
#include "db/datoms_prefix.hpp"
#include "db/indexes.hpp"
#include "query/parse/parser.hpp"
#include "query/pull/pull.hpp"
#include "query/run.hpp"
#include "query/values/boundary.hpp"
#include "runtime/runtime.hpp"

namespace velsar::client {
namespace {

using core::Edn;

// What a datom scan component names, by its place in the index's key.
enum class Place : std::uint8_t { Entity, Attribute, Value };

// Rows are picked by the numeric value of core::Index, so they must stay in the order of that
// enumeration. For Avet, the components [a v] meet Attribute at place 0 and Value at place 1, and
// the entity stays unset.
constexpr std::array<std::array<Place, 3>, 4> kPlaces = {{
    {Place::Entity, Place::Attribute, Place::Value},  // Eavt
    {Place::Attribute, Place::Entity, Place::Value},  // Aevt
    {Place::Attribute, Place::Value, Place::Entity},  // Avet
    {Place::Value, Place::Attribute, Place::Entity},  // Vaet
}};

// Returns a bare std::unexpected, which converts to a ClientResult of any value type, so reads
// with different results can all return it directly.
std::unexpected<ClientError> query_error(query::QueryError e) {
  return std::unexpected(ClientError::query(std::move(e)));
}

// Datoms and stats reads report a stop through this too, so a query error from them does not mean
// that a query ran.
std::unexpected<ClientError> stopped() { return query_error(query::QueryError::stopped()); }

// How many datoms a datoms read handles between two looks at its stop signal.
constexpr std::size_t kDatomsPerStopCheck = 4096;

// True at 0, 4096, 8192 and so on, if a stop was requested; at 4095 the remainder test fails and
// the token is not read. Callers must pass a count that grows by one per step, or the multiples
// may be skipped.
bool stop_due(std::size_t done, const std::stop_token& stop) {
  return done % kDatomsPerStopCheck == 0 && stop.stop_requested();
}

// The operations below each hold their own reference to the backend for as long as they live;
// the work runs on the blocking pool. The work lambdas are named locals moved into run_blocking
// (g++ 12 may destroy a lambda temporary of a co_await expression twice).

Pending<QueryOutput> query_op(std::shared_ptr<const LocalDbBackend> self, ViewSelector view,
                              Edn query, std::vector<Edn> inputs,
                              std::optional<std::uint64_t> fuel) {
  // The lambda refers to the coroutine's parameters, which live in its frame, so the work must be
  // awaited here and not detached. The inputs are captured as mutable because query_now moves them
  // out.
  auto work = [&](std::stop_token stop) {
    return self->query_now(view, query, inputs, fuel, std::move(stop));
  };
  co_return co_await runtime::run_blocking_stoppable(std::move(work));
}

Pending<Edn> pull_op(std::shared_ptr<const LocalDbBackend> self, ViewSelector view, Edn pattern,
                     Edn entity) {
  // Passing the pattern as Edn selects the pull_now overload that consults the kept patterns, not
  // the one that takes an entry already found.
  auto work = [&](std::stop_token stop) { return self->pull_now(view, pattern, entity, stop); };
  co_return co_await runtime::run_blocking_stoppable(std::move(work));
}

Pending<std::vector<DatomRow>> datoms_op(std::shared_ptr<const LocalDbBackend> self,
                                         ViewSelector view, core::Index index,
                                         std::vector<Edn> components, std::uint64_t limit) {
  auto work = [&](std::stop_token stop) {
    return self->datoms_now(view, index, components, limit, stop);
  };
  co_return co_await runtime::run_blocking_stoppable(std::move(work));
}

Pending<StatsReport> stats_op(std::shared_ptr<const LocalDbBackend> self, ViewSelector view) {
  auto work = [&](std::stop_token stop) { return self->stats_now(view, stop); };
  co_return co_await runtime::run_blocking_stoppable(std::move(work));
}

}  // namespace

// Reads t() only for the two basis tags and ms() only for the two instant tags, so a selector's
// payload is not touched under the wrong tag.
db::Db LocalDbBackend::resolve(ViewSelector view) const {
  switch (view.tag()) {
    case ViewSelector::Tag::Current:
      return db_;
    case ViewSelector::Tag::AsOf:
      return db_.as_of(view.t());
    case ViewSelector::Tag::Since:
      return db_.since(view.t());
    case ViewSelector::Tag::History:
      return db_.history();
    case ViewSelector::Tag::AsOfInstant:
      return db_.as_of_instant(view.ms());
    case ViewSelector::Tag::SinceInstant:
      return db_.since_instant(view.ms());
  }
  // Reached only if the tag is none of those listed; the read then sees the held value. A new tag
  // needs its own case above, or it would silently read as Current.
  return db_;
}

Pending<QueryOutput> LocalDbBackend::query(ViewSelector view, Edn query, std::vector<Edn> inputs,
                                           std::optional<std::uint64_t> fuel) const {
  // shared_from_this needs an object already owned by a shared_ptr, as make() provides; on any
  // other it throws std::bad_weak_ptr.
  return query_op(shared_from_this(), view, std::move(query), std::move(inputs), fuel);
}

// Consumes the inputs as it binds them: after a failure part way, the earlier ones are already
// moved from, so the same vector cannot be used for another try.
ClientResult<QueryOutput> LocalDbBackend::query_now(ViewSelector view, const Edn& query,
                                                    std::vector<Edn>& inputs,
                                                    std::optional<std::uint64_t> fuel,
                                                    std::stop_token stop) const {
  if (stop.stop_requested()) return stopped();
  auto source = std::make_shared<const db::Db>(resolve(view));
  auto parsed = query::parse_query(query);
  if (!parsed) return query_error(std::move(parsed.error()));

  std::vector<query::QInput> bound;
  bound.reserve(parsed->in.size());
  bool source_bound = false;
  std::size_t next = 0;
  // For :in $ ?a ?b with inputs [1 2], this binds the database, 1 and 2. With inputs [1], next
  // equals the size 1 when ?b is reached and the query fails before running; with [1 2 3], the 3
  // is never looked at.
  for (const query::InSpec& spec : parsed->in) {
    if (spec.kind() == query::InSpec::Kind::Db) {
      if (source_bound) {
        return query_error(
            query::QueryError::arity("the local fluent API binds a single database source"));
      }
      source_bound = true;
      bound.push_back(query::QInput::db(source));
    } else {
      if (next == inputs.size()) {
        return query_error(query::QueryError::arity("query needs more arguments"));
      }
      bound.push_back(query::QInput::edn(std::move(inputs[next++])));
    }
  }

  query::RunOptions options;
  options.fuel = fuel;
  options.stop = std::move(stop);
  auto ran = query::run(*parsed, bound, std::move(options));
  if (!ran) return query_error(std::move(ran.error()));
  // The cast carries the number over unchanged, so ShapeCode and the kinds of the find clause must
  // keep the same numbering.
  return QueryOutput{std::move(ran->result), static_cast<ShapeCode>(parsed->find.kind())};
}

Pending<Edn> LocalDbBackend::pull(ViewSelector view, Edn pattern, Edn entity) const {
  return pull_op(shared_from_this(), view, std::move(pattern), std::move(entity));
}

// The entity is resolved before the pattern is looked at, so when both are bad the caller gets the
// entity's error.
ClientResult<Edn> LocalDbBackend::pull_now(ViewSelector view, const Edn& pattern,
                                           const Edn& entity, std::stop_token stop) const {
  if (stop.stop_requested()) return stopped();
  const db::Db source = resolve(view);
  auto eid = resolve_eid(source, entity);
  if (!eid) return std::unexpected(std::move(eid.error()));
  // Parsed against the held value, whose idents and schema every view of it has.
  std::shared_ptr<const PullPatternCache::Entry> parsed;
  // A pattern of more than kMaxNodes nodes has no key. It is neither looked up nor kept, and
  // parsed stays null, which sends the raw pattern to query::pull below.
  if (const auto key = PullPatternCache::key_of(pattern)) {
    parsed = patterns_.find(pattern, *key);
    if (!parsed) {
      // Two reads may miss on the same pattern and both parse it; keep looks again under its lock
      // and gives the later one the entry already stored. A pattern that fails to parse is not
      // stored, so each try parses it again.
      auto kept = patterns_.keep(db_, pattern, *key);
      if (!kept) return query_error(std::move(kept.error()));
      parsed = std::move(*kept);
    }
  }
  // The local reference in parsed keeps the entry alive during the pull, even if other reads push
  // it out of the cache meanwhile.
  auto pulled = parsed ? query::pull_parsed(source, *parsed->parsed, *eid,
                                            query::default_row_limit(), 0, std::move(stop))
                       : query::pull(source, pattern, *eid, std::move(stop));
  if (!pulled) return query_error(std::move(pulled.error()));
  return std::move(*pulled);
}

// Skips the hash, the lookup and the parse. The entry is taken by plain reference, so the caller
// must hold its shared pointer until the call returns.
ClientResult<Edn> LocalDbBackend::pull_now(ViewSelector view, const PullPatternCache::Entry& pattern,
                                           const Edn& entity, std::stop_token stop) const {
  if (stop.stop_requested()) return stopped();
  const db::Db source = resolve(view);
  auto eid = resolve_eid(source, entity);
  if (!eid) return std::unexpected(std::move(eid.error()));
  auto pulled = query::pull_parsed(source, *pattern.parsed, *eid, query::default_row_limit(), 0,
                                   std::move(stop));
  if (!pulled) return query_error(std::move(pulled.error()));
  return std::move(*pulled);
}

Pending<std::vector<DatomRow>> LocalDbBackend::datoms(ViewSelector view, core::Index index,
                                                      std::vector<Edn> components,
                                                      std::uint64_t limit) const {
  return datoms_op(shared_from_this(), view, index, std::move(components), limit);
}

// Collects the whole scan first and converts it afterwards, so both lists are in memory together.
// A stop during the conversion discards the finished rows; no partial result is returned.
ClientResult<std::vector<DatomRow>> LocalDbBackend::datoms_now(
    ViewSelector view, core::Index index, const std::vector<Edn>& components,
    std::uint64_t limit, std::stop_token stop) const {
  const db::Db source = resolve(view);
  auto datoms = scan(source, index, components, limit, stop);
  if (!datoms) return std::unexpected(std::move(datoms.error()));
  std::vector<DatomRow> rows;
  rows.reserve(datoms->size());
  for (const core::Datom& d : *datoms) {
    if (stop_due(rows.size(), stop)) return stopped();
    rows.push_back(DatomRow{d.e, d.a, query::value_to_edn(source, d.v), d.tx, d.added});
  }
  return rows;
}

ClientResult<std::vector<core::Datom>> LocalDbBackend::scan(const db::Db& source,
                                                            core::Index index,
                                                            const std::vector<Edn>& components,
                                                            std::uint64_t limit,
                                                            const std::stop_token& stop) {
  if (stop.stop_requested()) return stopped();
  // Must come before the loop: a row of kPlaces has three entries, so a fourth component would
  // index past its end.
  if (components.size() > 3) return std::unexpected(ClientError::decode("at most three components"));

  std::optional<core::EntityId> entity;
  std::optional<core::EntityId> attribute;
  std::optional<core::Value> value;
  const auto& places = kPlaces[static_cast<std::size_t>(index)];
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Edn& c = components[i];
    switch (places[i]) {
      case Place::Entity: {
        auto eid = resolve_eid(source, c);
        if (!eid) return std::unexpected(std::move(eid.error()));
        entity = *eid;
        break;
      }
      case Place::Attribute: {
        if (c.is_keyword()) {
          attribute = source.idents().entid(c.as_keyword());
          if (!attribute) {
            return std::unexpected(
                ClientError::decode("unknown attribute " + core::to_string(c.as_keyword())));
          }
        } else {
          auto eid = resolve_eid(source, c);
          if (!eid) return std::unexpected(std::move(eid.error()));
          attribute = *eid;
        }
        break;
      }
      case Place::Value: {
        value = query::edn_to_value(&source, c);
        if (!value) return std::unexpected(ClientError::decode("bad value " + core::to_string(c)));
        // Only an attribute given before the value types it: a Vaet scan never coerces.
        if (attribute) {
          // If the schema has no definition for the attribute, the value stays as edn_to_value
          // made it. In Avet the attribute is known from place 0 when the value at place 1 is
          // handled, so it can be typed.
          if (auto definition = source.schema().get(*attribute)) {
            value = query::coerce_for_type(std::move(*value), definition->value_type);
          }
        }
        break;
      }
    }
  }

  std::vector<core::Datom> datoms;
  // The parts are passed by role, not in the order given, and those not supplied are still empty;
  // with no components at all, none of them narrows the scan.
  for (const core::Datom& d : source.datoms_prefix(index, db::key_prefix(index, entity, attribute, value))) {
    // Tested before the datom is added, so a limit of 2 ends the loop on meeting a third. It also
    // precedes the stop check: a scan that has filled a limit of 4096 returns its datoms even if a
    // stop has just been requested.
    if (limit != 0 && datoms.size() >= limit) break;
    if (stop_due(datoms.size(), stop)) return stopped();
    datoms.push_back(d);
  }
  return datoms;
}

Pending<StatsReport> LocalDbBackend::stats(ViewSelector view) const {
  return stats_op(shared_from_this(), view);
}

ClientResult<StatsReport> LocalDbBackend::stats_now(ViewSelector view,
                                                    std::stop_token stop) const {
  // The counts come from statistics shared by every read of the value and built once, which are
  // not left half built: a stop is honoured only before they are asked for.
  if (stop.stop_requested()) return stopped();
  const db::Db source = resolve(view);
  const db::DbStats counts = source.stats();
  // Filled by position, so the order here must follow the fields of StatsReport.
  return StatsReport{source.basis_t(), counts.datom_count, counts.entity_count,
                     counts.attribute_count};
}

}  // namespace velsar::client
