// LocalDbBackend: the DbBackend over one immutable database value, answering in process with the
// query engine and the value's indexes, without any network call.
//
// Made only by LocalPeer::snapshot_db and shared by reference counting. Every read starts by
// resolving its ViewSelector against the held value (whose view is Current, so views never
// combine) and then works on that resolved value alone. The reads run on the run time's
// blocking pool (threads with 64 MiB stacks), never on its asynchronous workers, so a long query
// or a deep pull holds up neither the subscription loop nor other tasks; each read completes when
// first awaited and waits for nothing else.
//
// A read whose awaiting task is cancelled is stopped: its stop signal (the token of
// runtime::run_blocking_stoppable) is read where the engine pays for its work and every few
// thousand datoms of a datoms read, so it ends within milliseconds with
// ClientError::query(QueryError::stopped()) and frees what it built. A read that was queued
// behind others when cancelled does not start. Statistics and indexes shared by every read of
// the value are always built whole.
//
// A pull parses its pattern against the held value once: the backend keeps the patterns it has
// parsed by their content (PullPatternCache), and a pull with an equal pattern, in any view,
// reuses the parsed form.
//
// Thread safety: immutable but for the kept patterns, which guard themselves; any number of
// reads may run at once. The held value's lazily built indexes and statistics are built once and
// shared by every Current read of every backend made from the same value.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "client/db_backend.hpp"
#include "client/pull_pattern_cache.hpp"
#include "db/db.hpp"

namespace velsar::client {

class LocalDbBackend final : public DbBackend,
                             public std::enable_shared_from_this<LocalDbBackend> {
 public:
  // Use make(); the value's view should be Current.
  LocalDbBackend(db::Db db, std::string database) : db_(std::move(db)), database_(std::move(database)) {}
  static std::shared_ptr<const LocalDbBackend> make(db::Db db, std::string database) {
    return std::make_shared<const LocalDbBackend>(std::move(db), std::move(database));
  }

  std::string_view db_name() const override { return database_; }

  // Parses `query`; binds its :in specifications in order: every source ($ or $name) to the
  // resolved value (a second one fails with the arity error "the local fluent API binds a single
  // database source"), every other one to the next input (none left: arity error "query needs
  // more arguments"); inputs left over are dropped; an empty :in gets no inputs. Then runs it
  // with `fuel` and no user functions. Every failure is ClientError::Query.
  Pending<QueryOutput> query(ViewSelector view, core::Edn query, std::vector<core::Edn> inputs,
                             std::optional<std::uint64_t> fuel) const override;
  // Resolves `entity` with resolve_eid (its error unchanged), then pulls; a pull failure is
  // ClientError::Query.
  Pending<core::Edn> pull(ViewSelector view, core::Edn pattern, core::Edn entity) const override;
  // Components by their place in the index (Eavt: entity attribute value; Aevt: attribute
  // entity value; Avet: attribute value entity; Vaet: value attribute entity): an entity through
  // resolve_eid; an attribute as an ident keyword ("unknown attribute {}") or else through
  // resolve_eid; a value through edn_to_value ("bad value {}"), brought to the type of an
  // attribute given before it. More than three: "at most three components". Values come back
  // through value_to_edn. Failures are ClientError::Decode.
  Pending<std::vector<DatomRow>> datoms(ViewSelector view, core::Index index,
                                        std::vector<core::Edn> components,
                                        std::uint64_t limit) const override;
  // The three counts of the resolved view, with the held value's basis (a view keeps it).
  Pending<StatsReport> stats(ViewSelector view) const override;
  bool reads_on_blocking_pool() const override { return true; }

  // The value a read with `view` sees: a clone of the held value for Current, else the held
  // value seen through the view. Never fails.
  db::Db resolve(ViewSelector view) const;
  const db::Db& value() const { return db_; }

  // The reads themselves, done at once on the calling thread, which must have a large stack (the
  // operations above run them on the blocking pool). `inputs` may be moved from. Once `stop` is
  // raised, a read fails with ClientError::query(QueryError::stopped()).
  ClientResult<QueryOutput> query_now(ViewSelector view, const core::Edn& query,
                                      std::vector<core::Edn>& inputs,
                                      std::optional<std::uint64_t> fuel,
                                      std::stop_token stop = {}) const;
  ClientResult<core::Edn> pull_now(ViewSelector view, const core::Edn& pattern,
                                   const core::Edn& entity, std::stop_token stop = {}) const;
  // Every parse this backend keeps (kept by earlier pulls), the newest first
  // (PullPatternCache::snapshot).
  const PullPatternCache& kept_patterns() const { return patterns_; }
  // pull_now with a parsed form that this backend keeps (kept_patterns): the result and errors of
  // pull_now with the pattern it was found for. REQUIRES: `pattern` was kept by this backend.
  ClientResult<core::Edn> pull_now(ViewSelector view, const PullPatternCache::Entry& pattern,
                                   const core::Edn& entity, std::stop_token stop = {}) const;
  ClientResult<std::vector<DatomRow>> datoms_now(ViewSelector view, core::Index index,
                                                 const std::vector<core::Edn>& components,
                                                 std::uint64_t limit,
                                                 std::stop_token stop = {}) const;
  // A stop is honoured only before the statistics are asked for (they are built whole).
  ClientResult<StatsReport> stats_now(ViewSelector view, std::stop_token stop = {}) const;

  // The datoms a datoms read of `source` (an already resolved value) returns, before their values
  // become EDN: the same components, limit, order and errors as datoms_now.
  static ClientResult<std::vector<core::Datom>> scan(const db::Db& source, core::Index index,
                                                     const std::vector<core::Edn>& components,
                                                     std::uint64_t limit,
                                                     const std::stop_token& stop = {});

 private:
  const db::Db db_;
  const std::string database_;
  PullPatternCache patterns_;  // parsed against db_, which never changes
};

}  // namespace velsar::client
