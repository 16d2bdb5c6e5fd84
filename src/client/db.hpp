// velsar::client::Db: a handle on one view of one database: a ViewSelector and a shared
// reference to the DbBackend that answers for it.
//
// Copying one copies the selector and takes another reference to the same backend; nothing of
// the database is copied. A Db never changes: a different view is a different Db over the same
// backend (with_view). Each read passes the handle's own view to the backend and returns the
// backend's result or error unchanged; the returned operation holds its own reference to the
// backend, so it may outlive the handle.
//
// Thread safety: immutable; share and use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/db_backend.hpp"

namespace velsar::client {

class Db {
 public:
  // REQUIRES: backend is not null.
  Db(ViewSelector view, std::shared_ptr<const DbBackend> backend)
      : view_(view), backend_(std::move(backend)) {}

  ViewSelector view() const { return view_; }
  const std::shared_ptr<const DbBackend>& backend() const { return backend_; }
  // The same backend seen through `view`.
  Db with_view(ViewSelector view) const { return Db(view, backend_); }

  std::string_view db_name() const { return backend_->db_name(); }

  Pending<QueryOutput> query_edn_with_fuel(core::Edn query, std::vector<core::Edn> inputs,
                                           std::optional<std::uint64_t> fuel) const {
    return backend_->query(view_, std::move(query), std::move(inputs), fuel);
  }
  Pending<core::Edn> pull_edn(core::Edn pattern, core::Edn entity) const {
    return backend_->pull(view_, std::move(pattern), std::move(entity));
  }
  Pending<std::vector<DatomRow>> datoms(core::Index index, std::vector<core::Edn> components,
                                        std::uint64_t limit) const {
    return backend_->datoms(view_, index, std::move(components), limit);
  }
  Pending<StatsReport> stats() const { return backend_->stats(view_); }

 private:
  ViewSelector view_;
  std::shared_ptr<const DbBackend> backend_;
};

}  // namespace velsar::client
