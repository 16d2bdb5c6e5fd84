/*
 * Renders call results as text by building on their shape: core::debug prints one value,
 * debug_values brackets a list of them, and debug wraps the text in the name of the result's kind.
 */
#include "query/functions/call_result.hpp"

namespace velsar::query {

std::string debug_values(std::span<const core::Value> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::debug(values[i]);
  }
  out += ']';
  return out;
}

std::string debug(const CallResult& r) {
  switch (r.kind()) {
    case CallResultKind::Test:
      return r.as_test() ? "Test(true)" : "Test(false)";
    case CallResultKind::Scalar:
      return "Scalar(" + core::debug(r.as_scalar()) + ")";
    case CallResultKind::Coll:
      return "Coll(" + debug_values(r.as_coll()) + ")";
    case CallResultKind::Rel: {
      // The outer brackets are written here and the inner ones by debug_values, so an empty
      // relation prints as Rel([]).
      std::string out = "Rel([";
      const auto& tuples = r.as_rel();
      for (std::size_t i = 0; i < tuples.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_values(tuples[i]);
      }
      out += "])";
      return out;
    }
  }
  return {};
}

}  // namespace velsar::query
