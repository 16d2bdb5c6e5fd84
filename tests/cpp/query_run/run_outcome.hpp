// What a query run over one database gives, as differential tests compare it: the printed
// result or the error's message, and the datoms the run scanned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query::support {

struct Outcome {
  std::string text;  // the printed result, or "error: " and the error's message
  std::uint64_t scanned = 0;
};

// Query text `q` run over `db` with `options`; a query that does not parse fails the test.
inline Outcome run_text(std::shared_ptr<const db::Db> db, const std::string& q,
                        RunOptions options) {
  auto parsed = parse_query(velsar::test::edn(q.c_str()));
  EXPECT_TRUE(parsed) << q;
  if (!parsed) return {};
  std::vector<QInput> inputs{QInput::db(std::move(db))};
  auto r = run(*parsed, inputs, std::move(options));
  if (!r) return {"error: " + r.error().message(), 0};
  return {printed(r->result), r->datoms_scanned};
}

}  // namespace velsar::query::support
