// Small helpers for writing payload bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "tests/cpp/support/bytes.hpp"

namespace velsar::protocol::test {

using velsar::test::bytes;
using velsar::test::hex;

// The varint of 2^64 - 1.
inline const std::string kMaxVarint =
    bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

}  // namespace velsar::protocol::test
