// digest: the content address of bytes, and the digest check every blob read makes.
//
// The hash is BLAKE3 (the standard unkeyed hash, 32-byte output) from the official C
// implementation, which picks its fastest SIMD back end at run time. Pure functions; safe to call
// from any thread at once.
#pragma once

#include <string_view>

#include "store/blob_id.hpp"

namespace velsar::store {

// The BLAKE3 hash of `bytes` as 64 lower-case hexadecimal characters, most significant nibble of
// each byte first.
BlobId digest(std::string_view bytes);

// The digest check: true only when digest(bytes) equals `id` as texts (so an id written in upper
// case never matches).
bool digest_matches(const BlobId& id, std::string_view bytes);

}  // namespace velsar::store
