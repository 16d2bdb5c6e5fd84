// Decryption throughput of encrypted blobs of 64 KiB and 1 MiB: decrypt_blob (header checks, a
// fresh output string, one cipher handle per blob) against the same AES-256-GCM-SIV calls made on
// libgcrypt directly into a buffer allocated once. Reported as plaintext bytes per second; the
// ratio of the two is the cost of the blob reader around the cipher.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypt/encrypted_blob.hpp"
#include "crypt/gcrypt_init.hpp"
#include "testing/encrypted_blob_writer.hpp"

namespace {

using velsar::crypt::kBlobAadSize;
using velsar::crypt::kBlobHeaderSize;
using velsar::crypt::kBlobNonceOffset;
using velsar::crypt::kBlobNonceSize;
using velsar::crypt::kBlobTagSize;

std::string plain_blob(std::size_t size) {
  std::string plain(size, '\0');
  std::uint64_t seed = 7;
  for (auto& c : plain) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return plain;
}

void BM_DecryptBlob(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto key = velsar::standin::test_key(1);
  const std::string blob = velsar::standin::encrypt_blob(key, 1, plain_blob(size));
  for (auto _ : state) {
    auto plain = velsar::crypt::decrypt_blob(key, blob);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_LibgcryptDirect(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto key = velsar::standin::test_key(1);
  const std::string blob = velsar::standin::encrypt_blob(key, 1, plain_blob(size));
  std::string out(size, '\0');
  velsar::crypt::detail::ensure_gcrypt();
  for (auto _ : state) {
    gcry_cipher_hd_t hd;
    if (gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) std::abort();
    gcry_cipher_setkey(hd, key.bytes().data(), key.bytes().size());
    gcry_cipher_setiv(hd, blob.data() + kBlobNonceOffset, kBlobNonceSize);
    gcry_cipher_authenticate(hd, blob.data(), kBlobAadSize);
    gcry_cipher_set_decryption_tag(hd, blob.data() + kBlobHeaderSize + size, kBlobTagSize);
    if (gcry_cipher_decrypt(hd, out.data(), size, blob.data() + kBlobHeaderSize, size) != 0) {
      std::abort();
    }
    gcry_cipher_close(hd);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_DecryptBlob)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_LibgcryptDirect)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
