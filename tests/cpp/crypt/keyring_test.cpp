// The key-source interface as the system calls it: through a shared reference, from a coroutine,
// with arguments that the awaitable owns. The key source here is a small one of the test's own
// that unwraps AES key-wrapped (RFC 3394) storage keys with libgcrypt.
#include <gtest/gtest.h>
#include <gcrypt.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string.h>

#include "crypt/gcrypt_init.hpp"
#include "crypt/keyring.hpp"

namespace {

using velsar::crypt::KeyError;
using velsar::crypt::KeyId;
using velsar::crypt::Keyring;
using velsar::crypt::SecretKey;

KeyId id(std::string text) { return KeyId::create(std::move(text)).value(); }

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// Storage keys wrapped under key-encryption keys by RFC 3394 key wrap; one key-encryption key per
// (id, epoch).
class WrapKeyring final : public Keyring {
 public:
  void add(const std::string& kek, std::uint32_t epoch, std::array<std::uint8_t, 32> material) {
    keks_[{kek, epoch}] = material;
  }

  std::string wrap(const std::string& kek, std::uint32_t epoch,
                   const std::array<std::uint8_t, 32>& plain) const {
    velsar::crypt::detail::ensure_gcrypt();
    const auto& k = keks_.at({kek, epoch});
    gcry_cipher_hd_t hd;
    gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_AESWRAP, 0);
    gcry_cipher_setkey(hd, k.data(), k.size());
    std::string out(40, '\0');
    EXPECT_EQ(gcry_cipher_encrypt(hd, out.data(), out.size(), plain.data(), plain.size()), 0u);
    gcry_cipher_close(hd);
    return out;
  }

  asio::awaitable<std::expected<SecretKey, KeyError>> unwrap_key(
      KeyId kek_id, std::uint32_t kek_epoch, std::string wrapped_key) override {
    auto found = keks_.find({kek_id.text(), kek_epoch});
    if (found == keks_.end()) co_return std::unexpected(KeyError::no_material(kek_id, kek_epoch));
    if (wrapped_key.size() != 40) co_return std::unexpected(KeyError::not_a_256_bit_key());
    velsar::crypt::detail::ensure_gcrypt();
    gcry_cipher_hd_t hd;
    gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_AESWRAP, 0);
    gcry_cipher_setkey(hd, found->second.data(), found->second.size());
    std::array<std::uint8_t, 32> plain;
    const auto err =
        gcry_cipher_decrypt(hd, plain.data(), plain.size(), wrapped_key.data(), wrapped_key.size());
    gcry_cipher_close(hd);
    if (err != 0) co_return std::unexpected(KeyError::not_a_256_bit_key());
    SecretKey key(plain);
    explicit_bzero(plain.data(), plain.size());
    co_return key;
  }

 private:
  std::map<std::pair<std::string, std::uint32_t>, std::array<std::uint8_t, 32>> keks_;
};

std::expected<SecretKey, KeyError> unwrap(const std::shared_ptr<Keyring>& keyring,
                                          asio::io_context& io, std::string kek,
                                          std::uint32_t epoch, std::string wrapped) {
  // The awaitable is made here, from temporaries that are gone before it first runs.
  auto pending = keyring->unwrap_key(id(kek), epoch, std::move(wrapped));
  // The caller awaits the key inside a coroutine of its own; co_spawn needs a result that has an
  // empty state, which the optional gives.
  auto caller = [](asio::awaitable<std::expected<SecretKey, KeyError>> op)
      -> asio::awaitable<std::optional<std::expected<SecretKey, KeyError>>> {
    co_return co_await std::move(op);
  };
  auto future = asio::co_spawn(io, caller(std::move(pending)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*future.get());
}

TEST(Keyring, UnwrapsThroughTheInterface) {
  auto ring = std::make_shared<WrapKeyring>();
  ring->add("kek-a", 1, filled(0x01));
  ring->add("kek-a", 2, filled(0x02));
  const std::string wrapped = ring->wrap("kek-a", 2, filled(0x77));
  std::shared_ptr<Keyring> keyring = ring;
  asio::io_context io;

  auto key = unwrap(keyring, io, "kek-a", 2, wrapped);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->bytes()[0], 0x77);

  struct Case {
    const char* name;
    std::string kek;
    std::uint32_t epoch;
    std::string wrapped;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown epoch", "kek-a", 3, wrapped, "key kek-a has no material for epoch 3"},
      {"unknown key", "kek-b", 2, wrapped, "key kek-b has no material for epoch 2"},
      {"wrong epoch's key", "kek-a", 1, wrapped, "wrapped key did not contain a 256-bit key"},
      {"short wrapped key", "kek-a", 2, wrapped.substr(1),
       "wrapped key did not contain a 256-bit key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = unwrap(keyring, io, c.kek, c.epoch, c.wrapped);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

}  // namespace
