// Reading a published snapshot's index through the peer storage stack: the keys of an index root
// (a manifest and its segments, or a single segment) and their conversion into datoms.
//
// Plain functions; thread-safe.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/decode_error.hpp"

namespace velsar::peer {

// The datoms that `keys` (full EAVT datom keys) describe, in the same order, or the first key's
// DecodeError. The datoms do not refer to `keys`.
std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys);

}  // namespace velsar::peer
