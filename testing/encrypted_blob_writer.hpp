// A writer of encrypted blobs, the one thing the system reads but never writes: fixtures and
// stand-ins encrypt plain blobs with it so that the decrypting side can be tested against real
// AES-256-GCM-SIV output. Test keys are built here too.
//
// Plain functions without shared state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypt/encrypted_blob.hpp"
#include "crypt/secret_key.hpp"

namespace velsar::standin {

using BlobNonce = std::array<std::uint8_t, crypt::kBlobNonceSize>;

// The encrypted blob of `plain`: header with `epoch`, length and `nonce`, then the ciphertext and
// tag of `plain` under `key` with the header's first 21 bytes as additional data.
std::string encrypt_blob(const crypt::SecretKey& key, std::uint32_t epoch, const BlobNonce& nonce,
                         std::string_view plain);

// As above with a fresh random nonce.
std::string encrypt_blob(const crypt::SecretKey& key, std::uint32_t epoch, std::string_view plain);

// A key made from `seed`: its bytes are seed, seed + 1, ... (mod 256). Distinct seeds below 256
// give distinct keys.
crypt::SecretKey test_key(std::uint8_t seed);

}  // namespace velsar::standin
