#include "store/blob_id.hpp"

namespace velsar::store {

bool is_hex_text(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

std::optional<BlobId> BlobId::from_hex(std::string_view text) {
  if (text.size() != kLength || !is_hex_text(text)) return std::nullopt;
  return BlobId(std::string(text));
}

}  // namespace velsar::store
