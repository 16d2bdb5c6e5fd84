/*
 * Turns a view into text, adding the transaction number only for the kinds that carry one.
 */
#include "db/db_view.hpp"

namespace velsar::db {

std::string debug(DbView view) {
  switch (view.kind()) {
    case DbView::Kind::Current:
      return "Current";
    case DbView::Kind::AsOf:
      return "AsOf(" + std::to_string(view.t()) + ")";
    case DbView::Kind::Since:
      return "Since(" + std::to_string(view.t()) + ")";
    case DbView::Kind::History:
      return "History";
  }
  // Reached only if the kind matches no enumerator.
  return "?";
}

}  // namespace velsar::db
