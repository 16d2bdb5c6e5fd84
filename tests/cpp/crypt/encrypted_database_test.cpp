// The crypt pieces together, as a connection uses them on an encrypted database: the key manifest
// read from its text, each storage key unwrapped by the key source in manifest order, and blobs
// of several epochs decrypted with the key their header names.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <optional>
#include <string>

#include "crypt/encrypted_blob.hpp"
#include "crypt/key_manifest.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/encrypted_keys.hpp"
#include "testing/key_manifest_writer.hpp"

namespace {

using velsar::crypt::CryptError;
using velsar::crypt::KeyError;
using velsar::crypt::KeyId;
using velsar::crypt::KeyManifest;
using velsar::crypt::Keyring;
using velsar::crypt::SecretKey;

using KeyMap = std::map<std::uint32_t, SecretKey>;

// Unwraps every storage key of `manifest` through `keyring`, one at a time in manifest order.
std::expected<KeyMap, KeyError> unwrap_all(const KeyManifest& manifest, Keyring& keyring) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<std::optional<std::expected<KeyMap, KeyError>>> {
    KeyMap keys;
    for (const auto& entry : manifest.storage_keys) {
      auto key = co_await keyring.unwrap_key(manifest.kek_id, entry.kek_epoch, entry.wrapped_key);
      if (!key) co_return std::unexpected(key.error());
      keys.insert_or_assign(entry.epoch, std::move(*key));
    }
    co_return std::move(keys);
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return std::move(*future.get());
}

TEST(EncryptedDatabase, BlobsOfEveryEpochDecryptWithTheKeysTheManifestUnwrapsTo) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::testing::make_encrypted_keys(kek, 4, {1, 2, 5});

  auto manifest = KeyManifest::decode(velsar::testing::write_key_manifest(fixture.manifest));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->storage_keys.size(), 3u);
  auto keys = unwrap_all(*manifest, *fixture.keyring);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);

  for (const auto& [epoch, writer_key] : fixture.storage_keys) {
    SCOPED_TRACE(epoch);
    const std::string plain = "segment of epoch " + std::to_string(epoch);
    const std::string blob = velsar::testing::encrypt_blob(writer_key, epoch, plain);
    auto header = velsar::crypt::parse_blob_header(blob);
    ASSERT_TRUE(header.has_value());
    const auto& key = keys->at(header->epoch);
    EXPECT_EQ(velsar::crypt::decrypt_blob(key, blob), plain);
    // Under the key of any other epoch, the same blob fails authentication.
    for (const auto& [other, other_key] : *keys) {
      if (other == epoch) continue;
      EXPECT_EQ(velsar::crypt::decrypt_blob(other_key, blob),
                std::unexpected(CryptError::authentication_failed()));
    }
  }

  // A blob that names an epoch the manifest does not list has no key to decrypt with.
  const std::string stray = velsar::testing::encrypt_blob(velsar::testing::test_key(9), 3, "x");
  EXPECT_FALSE(keys->contains(velsar::crypt::parse_blob_header(stray)->epoch));
}

TEST(EncryptedDatabase, AManifestWhoseKeyEncryptionKeyTheSourceLacksFailsToUnwrap) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::testing::make_encrypted_keys(kek, 4, {1, 2});
  auto other_source = velsar::testing::make_encrypted_keys(kek, 5, {1});
  auto keys = unwrap_all(fixture.manifest, *other_source.keyring);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), KeyError::no_material(kek, 4));
}

}  // namespace
