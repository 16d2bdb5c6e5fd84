// DbBackend: the read side of one database, reached only through the velsar::client::Db values
// that hold it.
//
// Five operations, in this order: db_name, query, pull, datoms, stats. Each but db_name takes
// the view to read first and returns a Pending operation (client_error.hpp): the call itself does
// no work, the operation owns copies of its arguments and a reference to the backend, and may
// be awaited on any worker of the run time.
//
// Thread safety: backends are immutable once made; any number of operations may run at once on
// one backend. Implementations guard whatever they share themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/client_error.hpp"
#include "client/records.hpp"
#include "client/view_selector.hpp"
#include "core/edn.hpp"
#include "core/index.hpp"

namespace velsar::client {

class DbBackend {
 public:
  virtual ~DbBackend() = default;

  // The database name; valid as long as the backend. Never fails.
  virtual std::string_view db_name() const = 0;
  // Runs `query` with `inputs` (in :in order) under `fuel` (absent: no limit).
  virtual Pending<QueryOutput> query(ViewSelector view, core::Edn query,
                                     std::vector<core::Edn> inputs,
                                     std::optional<std::uint64_t> fuel) const = 0;
  // The map `pattern` selects of the entity at `entity` (an entity position).
  virtual Pending<core::Edn> pull(ViewSelector view, core::Edn pattern, core::Edn entity) const = 0;
  // The datoms of `index` whose leading key components are `components`, in index order, at
  // most `limit` of them (0: all).
  virtual Pending<std::vector<DatomRow>> datoms(ViewSelector view, core::Index index,
                                                std::vector<core::Edn> components,
                                                std::uint64_t limit) const = 0;
  virtual Pending<StatsReport> stats(ViewSelector view) const = 0;

  // Whether the reads do their work on the run time's blocking pool (in process, waiting for
  // nothing else), so that a task which only awaits one is best placed there
  // (runtime::Placement::blocking_pool): the read then runs in place on the task's thread. False
  // for reads that wait on the network.
  virtual bool reads_on_blocking_pool() const { return false; }
};

}  // namespace velsar::client
