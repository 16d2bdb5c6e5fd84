// The key-source interface as the system calls it: through a shared reference, from a coroutine,
// with arguments that the awaitable owns. The key source is the stand-in that tests of encrypted
// databases use, which unwraps RFC 3394 wrapped storage keys.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/keyring.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/stand_in_keyring.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

using velsar::crypt::KeyError;
using velsar::crypt::KeyId;
using velsar::crypt::Keyring;
using velsar::crypt::SecretKey;
using velsar::standin::test_key;

KeyId id(std::string text) { return KeyId::create(std::move(text)).value(); }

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
  auto future = velsar::runtime::support::spawn_future(io.get_executor(), caller(std::move(pending)));
  io.restart();
  io.run();
  return std::move(*future.get());
}

TEST(Keyring, UnwrapsThroughTheInterface) {
  auto ring = std::make_shared<velsar::standin::StandInKeyring>();
  ring->add_kek(id("kek-a"), 1, test_key(1));
  ring->add_kek(id("kek-a"), 2, test_key(2));
  const std::string wrapped = ring->wrap(id("kek-a"), 2, test_key(0x77));
  ASSERT_EQ(wrapped.size(), 40u);
  std::shared_ptr<Keyring> keyring = ring;
  asio::io_context io;

  auto key = unwrap(keyring, io, "kek-a", 2, wrapped);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(std::ranges::equal(key->bytes(), test_key(0x77).bytes()));

  struct Case {
    const char* name;
    std::string kek;
    std::uint32_t epoch;
    std::string wrapped;
    std::string message;
  };
  std::string flipped = wrapped;
  flipped[20] ^= 1;
  const std::vector<Case> cases = {
      {"unknown epoch", "kek-a", 3, wrapped, "key kek-a has no material for epoch 3"},
      {"unknown key", "kek-b", 2, wrapped, "key kek-b has no material for epoch 2"},
      {"another epoch's key", "kek-a", 1, wrapped, "wrapped key did not contain a 256-bit key"},
      {"changed wrapped key", "kek-a", 2, flipped, "wrapped key did not contain a 256-bit key"},
      {"short wrapped key", "kek-a", 2, wrapped.substr(1),
       "wrapped key did not contain a 256-bit key"},
      {"empty wrapped key", "kek-a", 2, "", "wrapped key did not contain a 256-bit key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = unwrap(keyring, io, c.kek, c.epoch, c.wrapped);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

}  // namespace
