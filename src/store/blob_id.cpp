/*
 * Length is compared first, so text of the wrong size is refused unscanned; accepted text is
 * copied with its letter case kept.
 */
#include "store/blob_id.hpp"

#include <algorithm>

#include "core/hex.hpp"

namespace velsar::store {

bool is_hex_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return core::hex_digit_value(c).has_value(); });
}

std::optional<BlobId> BlobId::from_hex(std::string_view text) {
  if (text.size() != kLength || !is_hex_text(text)) return std::nullopt;
  return BlobId(std::string(text));
}

}  // namespace velsar::store
