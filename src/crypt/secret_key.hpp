// SecretKey: exactly 32 bytes of AES-256 key material.
//
// The bytes live in one heap block that the key owns alone. Moving a key hands the block over
// without copying the bytes, so no stray copy is left behind in a moved-from object; the block
// is overwritten with zeros (explicit_bzero, which the compiler may not drop) before it is freed,
// both when the key is destroyed and when it is replaced by assignment. A key cannot be copied
// and has no printed, debug or comparison form: key material reaches nothing but the cipher.
//
// Thread safety: a key is never changed after construction, so const access from several threads
// is safe; moving or assigning needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velsar::crypt {

inline constexpr std::size_t kSecretKeySize = 32;

class SecretKey {
 public:
  // Copies `bytes` into the key's own block. The caller remains responsible for wiping its copy.
  explicit SecretKey(std::span<const std::uint8_t, kSecretKeySize> bytes);
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept = default;
  // Wipes this key's block, then takes over the block of `other`.
  SecretKey& operator=(SecretKey&& other) noexcept = default;
  ~SecretKey() = default;

  // The key material, valid while this key is alive and not moved from.
  // REQUIRES: this key has not been moved from.
  std::span<const std::uint8_t, kSecretKeySize> bytes() const noexcept;

 private:
  struct Block;
  struct Wipe {
    void operator()(Block* block) const noexcept;
  };
  std::unique_ptr<Block, Wipe> block_;
};

// A hook for tests: when set, it is called with every key block right after the block has been
// overwritten and before it is freed, so a test can see that no key byte survives release. It
// only ever sees wiped blocks. Set it before keys are released on other threads; nullptr
// removes it.
using SecretKeyReleaseHook = void (*)(std::span<const std::uint8_t, kSecretKeySize> wiped);
void set_secret_key_release_hook(SecretKeyReleaseHook hook) noexcept;

}  // namespace velsar::crypt
