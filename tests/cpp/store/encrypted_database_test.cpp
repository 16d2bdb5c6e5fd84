// The keys of an encrypted database, as a connection uses them: the key manifest read from its
// text, each storage key unwrapped by the key source in manifest order, one request at a time,
// and blobs of several epochs decrypted with the key their header names.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/encrypted_blob.hpp"
#include "store/key_manifest.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/encrypted_keys.hpp"
#include "testing/key_manifest_writer.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::store {
namespace {

using crypt::CryptError;
using crypt::KeyError;
using crypt::KeyId;
using crypt::SecretKey;
using runtime::support::block_on;

using Unwrapped = std::expected<StorageKeys, StoreError>;

// block_on needs a default-constructible result.
asio::awaitable<std::optional<Unwrapped>> unwrap(const KeyManifest& manifest,
                                                 crypt::Keyring& keyring) {
  co_return co_await manifest.unwrap_storage_keys(keyring);
}

Unwrapped unwrap_now(const KeyManifest& manifest, crypt::Keyring& keyring) {
  return std::move(*block_on(unwrap(manifest, keyring)));
}

// A key source in front of another that records the key-encryption-key epoch of every request,
// counts the requests in flight (each request gives up the thread once before answering, so
// requests made together would overlap), and fails every request for `failing_kek_epoch`.
class RecordingKeyring final : public crypt::Keyring {
 public:
  RecordingKeyring(std::shared_ptr<crypt::Keyring> inner, std::optional<std::uint32_t> failing)
      : inner_(std::move(inner)), failing_(failing) {}

  asio::awaitable<std::expected<SecretKey, KeyError>> unwrap_key(
      KeyId kek_id, std::uint32_t kek_epoch, std::string wrapped_key) override {
    requests.push_back(kek_epoch);
    const int now = ++in_flight_;
    most_in_flight = std::max(most_in_flight, now);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (kek_epoch == failing_) {
      --in_flight_;
      co_return std::unexpected(KeyError::unreadable(std::move(kek_id), "permission denied"));
    }
    auto result = co_await inner_->unwrap_key(std::move(kek_id), kek_epoch, std::move(wrapped_key));
    --in_flight_;
    co_return result;
  }

  std::vector<std::uint32_t> requests;
  int most_in_flight = 0;

 private:
  std::shared_ptr<crypt::Keyring> inner_;
  std::optional<std::uint32_t> failing_;
  std::atomic<int> in_flight_{0};
};

bool same_key(const SecretKey& a, const SecretKey& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

TEST(EncryptedDatabase, BlobsOfEveryEpochDecryptWithTheKeysTheManifestUnwrapsTo) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {1, 2, 5});

  auto manifest = KeyManifest::decode(velsar::standin::write_key_manifest(fixture.manifest));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->storage_keys.size(), 3u);
  auto keys = unwrap_now(*manifest, *fixture.keyring);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);

  for (const auto& [epoch, writer_key] : fixture.storage_keys) {
    SCOPED_TRACE(epoch);
    const std::string plain = "segment of epoch " + std::to_string(epoch);
    const std::string blob = velsar::standin::encrypt_blob(writer_key, epoch, plain);
    auto header = crypt::parse_blob_header(blob);
    ASSERT_TRUE(header.has_value());
    const auto& key = keys->at(header->epoch);
    EXPECT_EQ(crypt::decrypt_blob(key, blob), plain);
    // Under the key of any other epoch, the same blob fails authentication.
    for (const auto& [other, other_key] : *keys) {
      if (other == epoch) continue;
      EXPECT_EQ(crypt::decrypt_blob(other_key, blob),
                std::unexpected(CryptError::authentication_failed()));
    }
  }

  // A blob that names an epoch the manifest does not list has no key to decrypt with.
  const std::string stray = velsar::standin::encrypt_blob(velsar::standin::test_key(9), 3, "x");
  EXPECT_FALSE(keys->contains(crypt::parse_blob_header(stray)->epoch));
}

TEST(EncryptedDatabase, AManifestWhoseKeyEncryptionKeyTheSourceLacksFailsToUnwrap) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {1, 2});
  auto other_source = velsar::standin::make_encrypted_keys(kek, 5, {1});
  auto keys = unwrap_now(fixture.manifest, *other_source.keyring);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), StoreError::key(KeyError::no_material(kek, 4)));
  EXPECT_EQ(keys.error().message(), "storage key unavailable: key kek-a has no material for epoch 4");
}

TEST(UnwrapStorageKeys, AsksInManifestOrderOneRequestAtATime) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {1, 2, 3});
  // Each storage key under its own key-encryption-key epoch, so the requests show the order.
  for (std::uint32_t kek_epoch : {7u, 8u, 9u}) {
    fixture.keyring->add_kek(kek, kek_epoch, velsar::standin::test_key(static_cast<std::uint8_t>(kek_epoch)));
  }
  const std::vector<std::uint32_t> kek_epochs = {9, 7, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& entry = fixture.manifest.storage_keys[i];
    entry.kek_epoch = kek_epochs[i];
    entry.wrapped_key = fixture.keyring->wrap(kek, entry.kek_epoch, fixture.storage_keys.at(entry.epoch));
  }
  RecordingKeyring recording(fixture.keyring, std::nullopt);
  auto keys = unwrap_now(fixture.manifest, recording);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(recording.requests, kek_epochs);
  EXPECT_EQ(recording.most_in_flight, 1);
  for (const auto& [epoch, key] : fixture.storage_keys) {
    EXPECT_TRUE(same_key(keys->at(epoch), key)) << epoch;
  }
}

TEST(UnwrapStorageKeys, TheFirstFailureEndsTheUnwrappingWithItsKeyError) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {1, 2, 3});
  fixture.keyring->add_kek(kek, 5, velsar::standin::test_key(5));
  fixture.manifest.storage_keys[1].kek_epoch = 5;
  fixture.manifest.storage_keys[2].kek_epoch = 5;
  RecordingKeyring recording(fixture.keyring, 5);
  auto keys = unwrap_now(fixture.manifest, recording);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message(), "storage key unavailable: key kek-a could not be read: permission denied");
  ASSERT_NE(keys.error().key_error(), nullptr);
  EXPECT_EQ(keys.error().key_error()->kind(), crypt::KeyErrorKind::Unreadable);
  EXPECT_EQ(recording.requests, (std::vector<std::uint32_t>{4, 5}));  // the third is never asked
}

TEST(UnwrapStorageKeys, ALaterKeyOfTheSameEpochReplacesTheEarlierOne) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {1, 2});
  // Decoding refuses repeated epochs; a manifest built in memory can still hold them.
  fixture.manifest.storage_keys[1].epoch = 1;
  auto keys = unwrap_now(fixture.manifest, *fixture.keyring);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_TRUE(same_key(keys->at(1), fixture.storage_keys.at(2)));
}

TEST(UnwrapStorageKeys, AManifestWithoutStorageKeysAsksNothing) {
  const KeyId kek = KeyId::create("kek-a").value();
  auto fixture = velsar::standin::make_encrypted_keys(kek, 4, {});
  RecordingKeyring recording(fixture.keyring, 4);
  auto keys = unwrap_now(fixture.manifest, recording);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(recording.requests.empty());
}

}  // namespace
}  // namespace velsar::store
