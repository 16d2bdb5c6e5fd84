/*
 * Hashes bytes with BLAKE3 in one pass, and checks an id by hashing again and comparing texts.
 */
#include "store/digest.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "blake3.h"
#include "core/hex.hpp"

namespace velsar::store {

BlobId digest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());

  // Two characters per byte turn the 32 hash bytes into the 64 of an id.
  return BlobId(
      core::hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
}

bool digest_matches(const BlobId& id, std::string_view bytes) {
  return digest(bytes).text() == id.text();
}

}  // namespace velsar::store
