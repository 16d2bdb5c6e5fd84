// The direct-storage backends this build opens.
#pragma once

#include <array>
#include <string_view>

namespace velsar::ffi {

// In order: "filesystem", "postgres".
constexpr std::array<std::string_view, 2> compiled_storage_backends() {
  return {"filesystem", "postgres"};
}

}  // namespace velsar::ffi
