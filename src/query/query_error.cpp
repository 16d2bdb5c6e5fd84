/*
 * Builds the display text of a QueryError by picking a fixed phrase for its kind and appending the
 * payload which that kind carries.
 */
#include "query/query_error.hpp"

namespace velsar::query {

std::string QueryError::message() const {
  // The switch names each kind and has no default, so a compiler that warns about unhandled
  // enumerators can point here when a kind is added.
  switch (kind_) {
    case QueryErrorKind::Parse:
      return "query parse error: " + text_;
    case QueryErrorKind::EdnParse:
      return "EDN parse error at offset " + std::to_string(offset_) + ": " + text_;
    case QueryErrorKind::UnknownIdent:
      return "unknown ident " + core::to_string(keyword_);
    case QueryErrorKind::UnknownSource:
      return "unknown database source " + text_;
    case QueryErrorKind::Unbound:
      return "unbound variable " + text_;
    case QueryErrorKind::Arity:
      return "arity error: " + text_;
    case QueryErrorKind::Type:
      return "type error: " + text_;
    case QueryErrorKind::Unsupported:
      return "unsupported: " + text_;
    case QueryErrorKind::FuelExhausted:
      return "query fuel exhausted";
    case QueryErrorKind::Stopped:
      return "query stopped";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "query error";
}

}  // namespace velsar::query
