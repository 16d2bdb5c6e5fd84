// UTF-8 validation of untrusted bytes. Pure and thread-safe.
#pragma once

#include <string_view>

namespace velsar::core {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace velsar::core
