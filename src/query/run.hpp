// The query run: evaluates one parsed Query against its inputs and returns the result as one
// Edn value, together with the number of datoms the evaluation scanned.
//
// A run binds the :in specifications to the inputs (databases become named sources; other
// inputs become rows of variable bindings; a rule-set input is parsed into rules), evaluates the
// :where clauses, projects the rows onto the find and :with variables as a set of tuples, groups
// and aggregates them, converts each cell to Edn (running pulls for pull cells), sorts the rows
// by Edn order and shapes them by the find spec.
//
// A run is synchronous and single-threaded and owns everything it builds; the databases of its
// inputs are only read, and may be read by other runs at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

#include "core/edn.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// One input of a run: a database value or an Edn value.
struct QInput {
  enum class Kind : std::uint8_t { Db = 0, Edn = 1 };

  std::variant<std::shared_ptr<const db::Db>, core::Edn> v;

  static QInput db(std::shared_ptr<const db::Db> database) { return QInput{std::move(database)}; }
  static QInput edn(core::Edn value) { return QInput{std::move(value)}; }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // REQUIRES: the matching kind.
  const std::shared_ptr<const db::Db>& as_db() const { return std::get<0>(v); }
  const core::Edn& as_edn() const { return std::get<1>(v); }
};

// Db(Db { basis_t: 3, view: Current, .. }) or Edn(<the printed form>).
std::string debug(const QInput& input);

struct RunOptions {
  // The evaluation budget; absent means unlimited.
  std::optional<std::uint64_t> fuel = std::nullopt;
  // The user-function hook, consulted for function names that are not built in.
  std::shared_ptr<const FunctionHook> functions = nullptr;
  // The most rows one clause may produce and entries one pull result may hold; absent means
  // default_row_limit(). Past it the run fails with Unsupported "query holds more than {} rows"
  // (or "pull result holds more than {} entries").
  std::optional<std::uint64_t> row_limit = std::nullopt;
  // The run's stop signal, raised by a caller that no longer wants the result: the run then
  // fails with QueryError::stopped() at its next charge (datoms visited, rule passes, rows made,
  // pull entries), within a few milliseconds, and frees what it built. None by default.
  std::stop_token stop = {};
};

struct RunResult {
  core::Edn result;
  std::uint64_t datoms_scanned = 0;
};

// Runs `query` over `inputs`, one per :in entry and in the same order. The result is
// shaped by the find spec: a Vector of row Vectors (relation), a Vector of first cells
// (collection), the first row as a Vector or Nil (tuple), the first cell or Nil (scalar); rows
// ascend in Edn order. Fails with the first error met: Arity "query takes {} inputs, got {}",
// the input binding errors, the errors of parse_rules, input_value, the clause evaluator
// (FuelExhausted and Stopped included), the aggregates and pull; Unbound for a find or :with
// variable a row
// does not bind; UnknownSource "$" when rows must be converted without a database; Type "pull
// requires an entity-valued variable".
QueryResult<RunResult> run(const Query& query, std::span<const QInput> inputs,
                           RunOptions options = {});

}  // namespace velsar::query
