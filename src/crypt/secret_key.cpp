/*
 * Keeps key bytes in a heap block held by a unique_ptr whose deleter zeroes it, shows it to the
 * hook if one is set, then frees it. The hook is one atomic shared by all keys.
 */
#include "crypt/secret_key.hpp"

#include <atomic>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace velsar::crypt {

namespace {

std::atomic<SecretKeyReleaseHook> g_release_hook{nullptr};

}  // namespace

struct SecretKey::Block {
  std::uint8_t bytes[kSecretKeySize];
};

SecretKey::SecretKey(std::span<const std::uint8_t, kSecretKeySize> bytes)
    : block_(new Block) {
  std::memcpy(block_->bytes, bytes.data(), kSecretKeySize);
}

std::span<const std::uint8_t, kSecretKeySize> SecretKey::bytes() const noexcept {
  return std::span<const std::uint8_t, kSecretKeySize>(block_->bytes, kSecretKeySize);
}

// unique_ptr skips its deleter for a null pointer, so a moved-from key never gets here and block
// needs no null check.
void SecretKey::Wipe::operator()(Block* block) const noexcept {
  explicit_bzero(block->bytes, kSecretKeySize);
  // Loading the hook once into a local means a concurrent reset to nullptr cannot fall between the
  // test and the call.
  if (auto hook = g_release_hook.load(std::memory_order_acquire)) {
    hook(std::span<const std::uint8_t, kSecretKeySize>(block->bytes, kSecretKeySize));
  }
  delete block;
}

void set_secret_key_release_hook(SecretKeyReleaseHook hook) noexcept {
  g_release_hook.store(hook, std::memory_order_release);
}

}  // namespace velsar::crypt
