// A hash of values for hash tables keyed by them: equal values (Value equality: the same variant
// and payload bits, texts and bytes by content) hash alike. Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "core/value.hpp"

namespace velsar::query {

std::uint64_t hash_value(const core::Value& v);

}  // namespace velsar::query
