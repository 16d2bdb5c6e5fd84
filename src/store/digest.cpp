#include "store/digest.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "blake3.h"

namespace velsar::store {

BlobId digest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(BlobId::kLength, '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    text[2 * i] = kHex[out[i] >> 4];
    text[2 * i + 1] = kHex[out[i] & 0x0F];
  }
  return BlobId(std::move(text));
}

bool digest_matches(const BlobId& id, std::string_view bytes) {
  return digest(bytes).text() == id.text();
}

}  // namespace velsar::store
