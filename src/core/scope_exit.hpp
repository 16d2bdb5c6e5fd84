// ScopeExit: runs a callable when the scope it guards is left, on every way out (return or
// exception). For undoing a step the scope made on shared state: a depth counted up, a frame
// pushed. The callable must not throw.
//
// Belongs to the thread that made it; neither copied nor moved.
#pragma once

#include <utility>

namespace velsar::core {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(noexcept(F(std::move(f)))) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace velsar::core
