// DbView: which datoms a database value shows.
//
//   Current    the current state: every assertion not retracted later
//   AsOf(t)    the state as it was after transaction t
//   Since(t)   the part of the current state asserted after transaction t
//   History    every recorded assertion and retraction, except those of no-history attributes
//
// A plain value, freely copied and shared between threads.
#pragma once

#include <cstdint>
#include <string>

namespace velsar::db {

class DbView {
 public:
  enum class Kind : std::uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3 };

  constexpr DbView() = default;
  static constexpr DbView current() { return DbView(Kind::Current, 0); }
  static constexpr DbView as_of(std::uint64_t t) { return DbView(Kind::AsOf, t); }
  static constexpr DbView since(std::uint64_t t) { return DbView(Kind::Since, t); }
  static constexpr DbView history() { return DbView(Kind::History, 0); }

  constexpr Kind kind() const { return kind_; }
  // The transaction number of AsOf and Since; 0 for the others.
  constexpr std::uint64_t t() const { return t_; }

  // Same variant, and the same t for AsOf and Since.
  friend constexpr bool operator==(DbView, DbView) = default;

 private:
  constexpr DbView(Kind kind, std::uint64_t t) : kind_(kind), t_(t) {}

  Kind kind_ = Kind::Current;
  std::uint64_t t_ = 0;  // always 0 for Current and History, so == compares views exactly
};

// Current, AsOf(5), Since(5), History.
std::string debug(DbView view);

// The datoms a view selects from a value whose basis is `basis_t`. Two views of the same class
// select the same datoms (given that every logged transaction lies in 1..basis_t), so values
// derived from one another with views of one class share their built indexes and statistics.
struct ViewClass {
  enum class Kind : std::uint8_t {
    CurrentState = 0,  // Current, AsOf(t >= basis), Since(0)
    StateAsOf = 1,     // AsOf(t < basis): the state after transaction t
    ChangesSince = 2,  // Since(t > 0): the current facts asserted after transaction t
    History = 3,
  };
  Kind kind = Kind::CurrentState;
  std::uint64_t t = 0;  // 0 unless StateAsOf or ChangesSince

  friend constexpr bool operator==(ViewClass, ViewClass) = default;
};

constexpr ViewClass classify(DbView view, std::uint64_t basis_t) {
  switch (view.kind()) {
    case DbView::Kind::Current:
      break;
    case DbView::Kind::AsOf:
      if (view.t() < basis_t) return {ViewClass::Kind::StateAsOf, view.t()};
      break;
    case DbView::Kind::Since:
      if (view.t() != 0) return {ViewClass::Kind::ChangesSince, view.t()};
      break;
    case DbView::Kind::History:
      return {ViewClass::Kind::History, 0};
  }
  return {ViewClass::Kind::CurrentState, 0};
}

}  // namespace velsar::db
