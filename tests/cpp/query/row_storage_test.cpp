// A row against a map of its bindings: binds in any order, past the inline room and back through
// copies, moves, assignments, takes and clears, the row always holds what the map holds.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "query/eval/row.hpp"

namespace velsar::query {
namespace {

using core::Value;
using Model = std::map<VarId, Value>;

// Texts as well as numbers, so that copies and releases of shared payloads are exercised.
Value some_value(std::mt19937_64& rng) {
  const std::uint64_t n = rng() % 50;
  return rng() % 2 == 0 ? Value::of_long(static_cast<std::int64_t>(n))
                        : Value::of_str("text-" + std::to_string(n));
}

void expect_holds(const Row& row, const Model& model, VarId most) {
  ASSERT_EQ(row.size(), model.size());
  ASSERT_EQ(row.vars().size(), model.size());
  ASSERT_EQ(row.values().size(), model.size());
  std::size_t i = 0;
  for (const auto& [var, value] : model) {
    EXPECT_EQ(row.vars()[i], var);
    EXPECT_EQ(row.values()[i], value);
    const Row::Entry e = row.entries()[i];
    EXPECT_EQ(e.var, var);
    EXPECT_EQ(e.value, value);
    ++i;
  }
  for (VarId v = 0; v <= most; ++v) {
    const Value* got = row.get(v);
    const auto want = model.find(v);
    ASSERT_EQ(got != nullptr, want != model.end()) << "var " << v;
    if (got != nullptr) {
      EXPECT_EQ(*got, want->second) << "var " << v;
    }
  }
}

TEST(RowStorage, HoldsWhatAMapOfItsBindingsHolds) {
  constexpr VarId kMost = 11;  // up to three times the inline room
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    Row row;
    Model model;
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 10) {
        case 0: {  // a copy holds the same and leaves the original as it was
          Row copy(row);
          expect_holds(copy, model, kMost);
          break;
        }
        case 1: {  // a move takes everything; the moved-from row is empty and usable
          Row moved(std::move(row));
          expect_holds(row, Model{}, kMost);  // NOLINT: a moved-from row is empty
          row = std::move(moved);
          break;
        }
        case 2: {  // copy assignment over a row that holds something else
          Row other;
          const auto width = static_cast<VarId>(rng() % 8);
          for (VarId v = 0; v < width; ++v) other.bind(v, some_value(rng));
          other = row;
          expect_holds(other, model, kMost);
          break;
        }
        case 3:
          if (rng() % 4 == 0) {
            row.clear();
            model.clear();
          }
          break;
        default: {
          const auto var = static_cast<VarId>(rng() % (kMost + 1));
          Value value = some_value(rng);
          model.insert_or_assign(var, value);
          row.bind(var, std::move(value));
        }
      }
      expect_holds(row, model, kMost);
      if (::testing::Test::HasFailure()) return;
    }
    // Taking every value on the way to clearing keeps the vars and the variants.
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Value taken = row.take(i);
      EXPECT_EQ(taken, std::next(model.begin(), static_cast<std::ptrdiff_t>(i))->second);
      EXPECT_EQ(row.values()[i].type(), taken.type());
    }
    row.clear();
    expect_holds(row, Model{}, kMost);
  }
}

}  // namespace
}  // namespace velsar::query
