// The storage bootstrap over a real file-system store: which databases are read unchanged, which
// get the decrypting layer, and how each failure of the key manifest and the key source ends it.
// A published encrypted database loads through it key for key.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypt/encrypted_blob.hpp"
#include "peer/encrypted_peer_storage.hpp"
#include "peer/open_encrypted_storage.hpp"
#include "peer/peer_storage.hpp"
#include "peer/segment.hpp"
#include "store/discovery.hpp"
#include "store/key_manifest.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/encrypted_keys.hpp"
#include "testing/encrypted_store_writer.hpp"
#include "testing/key_manifest_writer.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using runtime::support::block_on;
using store::BlobId;
using store::StoreError;
namespace wt = velsar::standin;

using Opened = std::expected<std::shared_ptr<const PeerStorage>, StoreError>;

// The storage below, passing every read to a file-system store and noting the roots asked for.
class RootLog final : public PeerStorage {
 public:
  explicit RootLog(std::shared_ptr<const PeerStorage> inner) : inner_(std::move(inner)) {}
  asio::awaitable<store::ReadResult> get_blob(BlobId id) const override {
    return inner_->get_blob(std::move(id));
  }
  // This is a plain function returning the inner awaitable, not a coroutine, so the name is noted
  // when the call is made and not when the result is awaited. The inner block releases the mutex
  // before the store is asked, and the name is copied into the list before it is moved on.
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    {
      std::lock_guard lock(mutex_);
      names_.push_back(name);
    }
    return inner_->get_peer_root(std::move(name));
  }
  // Returns a copy made under the lock, so a test can walk the list while reads go on adding to
  // it.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::shared_ptr<const PeerStorage> inner_;
  // Both members are mutable because the reads that fill the log are const in the PeerStorage
  // interface.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> names_;
};

asio::awaitable<std::optional<Opened>> open_boxed(std::shared_ptr<const PeerStorage> storage,
                                                  std::string database,
                                                  std::shared_ptr<crypt::Keyring> keyring) {
  co_return co_await open_encrypted_storage(std::move(storage), std::move(database),
                                            std::move(keyring));
}

struct Fixture {
  store::test::TempDir dir;
  wt::FsStoreWriter writer = *wt::FsStoreWriter::create(dir.path());
  std::shared_ptr<RootLog> storage = std::make_shared<RootLog>(std::make_shared<DiscoveredPeerStorage>(
      *store::DiscoveredStoreSpec::open_existing_filesystem(dir.path())));
  crypt::KeyId kek = *crypt::KeyId::create("kek-a");
  // 4 is the epoch of the key-encryption key, which an error text below mentions; 1, 2 and 3 are
  // the epochs of the storage keys wrapped under it. `kek` has to be declared first, since it is
  // used here.
  wt::EncryptedKeys keys = wt::make_encrypted_keys(kek, 4, {1, 2, 3});

  // Opens through the logging storage, so every root that the bootstrap asks for lands in names().
  Opened open(std::string database, std::shared_ptr<crypt::Keyring> keyring) {
    return std::move(*block_on(open_boxed(storage, std::move(database), std::move(keyring))));
  }
};

TEST(OpenEncryptedStorage, UsesTheStorageUnchangedWhenNoStorageKeyIsListed) {
  Fixture f;
  // No "keys:" root at all, with and without a key source.
  for (auto keyring : {std::shared_ptr<crypt::Keyring>(), std::shared_ptr<crypt::Keyring>(f.keys.keyring)}) {
    auto opened = f.open("plain", keyring);
    ASSERT_TRUE(opened) << opened.error().message();
    // Comparing pointers shows that the very same object came back, with no layer around it.
    EXPECT_EQ(opened->get(), f.storage.get());
  }
  // A manifest that lists class keys but no storage key.
  store::KeyManifest no_keys{1, f.kek, {}, {{7, 1, *crypt::KeyId::create("class")}}};
  ASSERT_TRUE(f.writer.put_root("keys:shop", wt::write_key_manifest(no_keys)));
  auto opened = f.open("shop", nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->get(), f.storage.get());
  // One name for each of the three opens: the bootstrap looks at the key manifest and reads no
  // other root.
  EXPECT_EQ(f.storage->names(), (std::vector<std::string>{"keys:plain", "keys:plain", "keys:shop"}));
}

TEST(OpenEncryptedStorage, EndsWithTheErrorOfTheManifestOrTheKeySource) {
  struct Case {
    const char* what;
    std::string database;
    // With nullopt nothing is written, for the case where the root name itself is refused.
    std::optional<std::string> manifest;  // written as "keys:" + database
    bool with_keyring;
    std::string message;
  };
  Fixture f;
  const std::string listed = wt::write_key_manifest(f.keys.manifest);
  store::KeyManifest unknown_kek = f.keys.manifest;
  // The fixture's keyring knows only kek-a, so this manifest parses well and fails when the
  // key-encryption key is looked up.
  unknown_kek.kek_id = *crypt::KeyId::create("kek b");
  store::KeyManifest second_fails = f.keys.manifest;
  // The first entry stays good, so this shows that a single key that does not unwrap ends the
  // opening, instead of leaving a layer with only some of the epochs.
  second_fails.storage_keys[1].wrapped_key = "short";
  // Several cases share the database "shop"; each writes its own manifest over the previous one
  // just before opening. The first case has quotes in its name to show that they come out escaped
  // in the message.
  const std::vector<Case> cases = {
      {"storage keys without a key source", "shop \"main\"", listed, false,
       "database \"shop \\\"main\\\"\" is encrypted under key kek-a; no storage key is configured"},
      {"key source without the key-encryption key", "shop", wt::write_key_manifest(unknown_kek),
       true, "storage key unavailable: key kek b has no material for epoch 4"},
      {"second wrapped key does not unwrap", "shop", wt::write_key_manifest(second_fails), true,
       "storage key unavailable: wrapped key did not contain a 256-bit key"},
      {"malformed manifest", "shop", "velsar-keys-v1\nkek-a\n", true,
       "invalid key manifest: missing entry count"},
      {"newer manifest", "shop", "velsar-keys-v2\nkek-a\n0\n0\n", false,
       "key manifest format 2 is newer than supported format 1"},
      {"unreadable keys root", "a/b", std::nullopt, true, "invalid root name \"keys:a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.manifest) {
      ASSERT_TRUE(f.writer.put_root("keys:" + c.database, *c.manifest));
    }
    auto opened = f.open(c.database, c.with_keyring ? f.keys.keyring : nullptr);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
  // Each attempt read its "keys:" root and nothing after it.
  for (const auto& name : f.storage->names()) EXPECT_TRUE(name.starts_with("keys:")) << name;
  // Six cases give six names, so no attempt read the manifest twice and none skipped it.
  EXPECT_EQ(f.storage->names().size(), cases.size());
}

TEST(OpenEncryptedStorage, WrapsTheStorageInTheDecryptingLayerWithEveryUnwrappedKey) {
  Fixture f;
  ASSERT_TRUE(f.writer.put_root("keys:shop", wt::write_key_manifest(f.keys.manifest)));
  ASSERT_TRUE(f.writer.put_root("db:shop", "a root"));
  auto opened = f.open("shop", f.keys.keyring);
  ASSERT_TRUE(opened) << opened.error().message();
  // The opened storage is typed as the interface; the cast tells the decrypting layer apart from a
  // storage handed back unchanged.
  const auto* layer = dynamic_cast<const EncryptedPeerStorage*>(opened->get());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->inner().get(), f.storage.get());
  // Goes through all epochs, since a layer that kept only the newest key would still read the
  // latest blobs.
  for (const auto& [epoch, key] : f.keys.storage_keys) {
    const std::string plain = "blob of epoch " + std::to_string(epoch);
    // The id is the digest of the encrypted bytes, so the layer is asked for the blob under its
    // stored form and must return the plain text.
    const BlobId id = *f.writer.put_blob(wt::encrypt_blob(key, epoch, plain));
    EXPECT_EQ(*block_on((*opened)->get_blob(id)), std::optional<std::string>(plain)) << epoch;
  }
  // The root was written as plain text and comes back the same, so the layer decrypts blobs but
  // passes roots through.
  EXPECT_EQ(*block_on((*opened)->get_peer_root("db:shop")), std::optional<std::string>("a root"));
}

TEST(PublishedEncryptedDatabase, LoadsThroughTheDecryptingLayerKeyForKey) {
  Fixture f;
  std::vector<core::Datom> datoms;
  for (core::EntityId e = 1; e <= 200; ++e) {
    datoms.push_back({e, 10, core::Value::of_str("v" + std::to_string(e)), core::tx_entity_id(2),
                      true});
  }
  wt::PublishOptions options;
  // With 32 keys to a segment, 200 datoms need several segments, enough for each of the three
  // epochs to be used at least once.
  options.keys_per_segment = 32;
  auto published = wt::publish_encrypted_snapshot(f.writer, "shop", f.keys, datoms, 2, "meta", options);
  ASSERT_TRUE(published) << published.error().message();
  const BlobId eavt_root = (*published->root.roots)[0];

  // As stored, every blob is an encrypted blob, and together they use every epoch.
  std::set<std::uint32_t> epochs;
  for (const auto& id : published->eavt_segments) {
    auto stored = block_on(f.storage->get_blob(id));
    // The outer value says that the read succeeded, the inner one that the blob exists; both must
    // hold before the bytes are used below.
    ASSERT_TRUE(stored && *stored);
    auto header = crypt::parse_blob_header(**stored);
    ASSERT_TRUE(header);
    epochs.insert(header->epoch);
  }
  EXPECT_EQ(epochs, (std::set<std::uint32_t>{1, 2, 3}));
  // Roots are plain.
  EXPECT_EQ(*block_on(f.storage->get_peer_root("meta:shop")), std::optional<std::string>("meta"));

  auto opened = f.open("shop", f.keys.keyring);
  ASSERT_TRUE(opened) << opened.error().message();
  // Reads the manifest and its segments through the layer; the same root is read from the bare
  // storage further down and must fail there.
  auto keys = block_on(load_index_keys(**opened, eavt_root));
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, published->eavt_keys);
  auto loaded = datoms_from_eavt_keys(*keys);
  ASSERT_TRUE(loaded);
  // The datoms were created in ascending entity order, so the whole vectors can be compared
  // without sorting.
  EXPECT_EQ(*loaded, datoms);

  // Without the layer the stored bytes do not read as an index.
  EXPECT_FALSE(block_on(load_index_keys(*f.storage, eavt_root)));
  // Without a key source the database does not open.
  EXPECT_EQ(f.open("shop", nullptr).error(), StoreError::no_storage_key("shop", "kek-a"));
}

}  // namespace
}  // namespace velsar::peer
