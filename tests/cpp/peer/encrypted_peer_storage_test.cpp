// The decrypting layer over a real file-system store: plain bytes out for every epoch, the digest
// checked on the stored bytes first, every tampered or foreign blob refused with its error, roots
// passed through untouched, and the keys wiped when the layer goes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/encrypted_blob.hpp"
#include "peer/encrypted_peer_storage.hpp"
#include "peer/peer_storage.hpp"
#include "runtime/runtime.hpp"
#include "store/digest.hpp"
#include "store/discovery.hpp"
#include "testing/encrypted_blob_writer.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using runtime::support::block_on;
using store::BlobId;
using store::StoreError;
namespace wt = velsar::standin;

// Storage keys of epochs 1 and 2; the writer makes the same keys from the same seeds.
store::StorageKeys layer_keys() {
  // The layer can decrypt epochs 1 and 2 only. Tests count on this when they expect epoch 3 to be
  // unavailable and when they expect two keys to be released.
  store::StorageKeys keys;
  keys.emplace(1, wt::test_key(1));
  keys.emplace(2, wt::test_key(2));
  return keys;
}

// The members are initialised in this order because each builds on the ones before it: the writer
// and the plain storage use the directory, and the layer wraps the plain storage. Both storages
// read the same files, so a test can compare what they return.
struct Fixture {
  store::test::TempDir dir;
  wt::FsStoreWriter writer = *wt::FsStoreWriter::create(dir.path());
  std::shared_ptr<const PeerStorage> plain = std::make_shared<DiscoveredPeerStorage>(
      *store::DiscoveredStoreSpec::open_existing_filesystem(dir.path()));
  std::shared_ptr<const PeerStorage> layer =
      std::make_shared<EncryptedPeerStorage>(plain, layer_keys());

  // The id is the digest of the bytes as stored, which for an encrypted blob means the encrypted
  // form and not the plain text.
  BlobId put(std::string_view bytes) const { return *writer.put_blob(bytes); }
  // Epoch and seed are separate so that a blob can name epoch 1 in its header and yet be encrypted
  // under a key the layer does not have for that epoch.
  std::string sealed(std::uint32_t epoch, std::string_view plain_bytes, std::uint8_t seed) const {
    return wt::encrypt_blob(wt::test_key(seed), epoch, plain_bytes);
  }
};

// Works on a copy, as the two helpers below do, so one good blob can serve as the base of many
// changed ones.
std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}
std::string flipped(std::string bytes, std::size_t at) {
  // Flipping one bit changes the byte whatever its value was; writing a fixed value might leave it
  // as it is.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}
std::string with_length(std::string bytes, std::uint64_t length) {
  // Writes the length with its highest byte first: i = 0 shifts by 56 and i = 7 by 0, so 18
  // becomes seven zero bytes and then 0x12.
  for (int i = 0; i < 8; ++i) {
    bytes[crypt::kBlobLengthOffset + i] = static_cast<char>(length >> (56 - 8 * i));
  }
  return bytes;
}

TEST(EncryptedPeerStorage, ReadsThePlainBytesOfEveryEpoch) {
  Fixture f;
  const std::string big(70000, 'q');
  struct Case {
    std::uint32_t epoch;
    std::string plain;
  };
  // The epochs alternate so that the key must be chosen from each blob's header. The list also
  // covers an empty plain text and one of 70000 bytes.
  const std::vector<Case> cases = {{1, "segment one"}, {2, "segment two"}, {2, ""}, {1, big}};
  for (const auto& c : cases) {
    const BlobId id = f.put(f.sealed(c.epoch, c.plain, static_cast<std::uint8_t>(c.epoch)));
    auto got = block_on(f.layer->get_blob(id));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>(c.plain)) << c.epoch;
  }
  // The empty plain blob is the 49-byte blob with L = 0.
  EXPECT_EQ(f.sealed(2, "", 2).size(), crypt::kBlobOverhead);
  // Absence stays absence.
  EXPECT_EQ(*block_on(f.layer->get_blob(store::digest("never written"))), std::nullopt);
}

TEST(EncryptedPeerStorage, RefusesEveryBlobItCannotProveAndDecrypt) {
  Fixture f;
  const std::string good = f.sealed(1, "the plain segment", 1);
  const std::size_t ciphertext_at = crypt::kBlobHeaderSize + 3;
  // The tag closes the blob, so the second byte from the end lies inside it.
  const std::size_t tag_at = good.size() - 2;
  // The magic takes 8 bytes, so with 12 more this is 20 bytes, one short of the 21 that hold
  // magic, algorithm, epoch and length. It is refused as a header, before any field counts.
  const std::string magic_only = std::string(crypt::kBlobMagic) + std::string(12, '\0');
  // Algorithm 1, epoch 0 and length 0. The layer has no key for epoch 0, yet the length error is
  // expected, so the length is checked before the key is looked up.
  std::string header_only = std::string(crypt::kBlobMagic) + '\x01' + std::string(12, '\0');

  struct Case {
    const char* what;
    std::string stored;
    std::string message;
  };
  // The messages fix the order of the checks: header, algorithm, length, key for the epoch, then
  // authentication. The good plain text has 17 bytes, so a length of 18 is one too many. The
  // largest length plus the 49 bytes of overhead would wrap to 48 in 64 bits and must still count
  // as a mismatch. The epoch is stored highest byte first, so changing its last byte to 2 or 3
  // names that epoch.
  const std::vector<Case> cases = {
      {"not an encrypted blob", "plain bytes", "encrypted blob failed: invalid encrypted blob header"},
      {"20 bytes starting with the magic", magic_only.substr(0, 20),
       "encrypted blob failed: invalid encrypted blob header"},
      {"magic changed", flipped(good, 0), "encrypted blob failed: invalid encrypted blob header"},
      {"algorithm 2", with_byte(good, crypt::kBlobAlgorithmOffset, 2),
       "encrypted blob failed: unsupported encrypted blob algorithm 2"},
      {"21-byte header with L = 0", header_only,
       "encrypted blob failed: encrypted blob length does not match its header"},
      {"length one more", with_length(good, 18),
       "encrypted blob failed: encrypted blob length does not match its header"},
      {"length the largest", with_length(good, std::numeric_limits<std::uint64_t>::max()),
       "encrypted blob failed: encrypted blob length does not match its header"},
      {"nonce changed", flipped(good, crypt::kBlobNonceOffset + 5),
       "encrypted blob failed: authentication failed"},
      {"ciphertext changed", flipped(good, ciphertext_at),
       "encrypted blob failed: authentication failed"},
      {"tag changed", flipped(good, tag_at), "encrypted blob failed: authentication failed"},
      {"epoch changed to another known epoch", with_byte(good, crypt::kBlobEpochOffset + 3, 2),
       "encrypted blob failed: authentication failed"},
      {"epoch changed to one without a key", with_byte(good, crypt::kBlobEpochOffset + 3, 3),
       "encrypted blob requires unavailable storage-key epoch 3"},
      {"highest epoch", with_byte(with_byte(with_byte(with_byte(good, 9, '\xff'), 10, '\xff'), 11,
                                            '\xff'), 12, '\xff'),
       "encrypted blob requires unavailable storage-key epoch 4294967295"},
      {"encrypted under another key of the same epoch", f.sealed(1, "x", 9),
       "encrypted blob failed: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each changed blob is stored under the digest of its changed bytes, so it passes the
    // digest check and meets the header check or the cipher.
    auto got = block_on(f.layer->get_blob(f.put(c.stored)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(EncryptedPeerStorage, ChecksTheDigestOfTheStoredBytesBeforeAnythingElse) {
  Fixture f;
  const std::string good = f.sealed(1, "the plain segment", 1);
  // The id belongs to the unchanged bytes, while each case writes other bytes under that name.
  const BlobId good_id = store::digest(good);
  struct Case {
    const char* what;
    std::string stored;  // written under good_id's name
  };
  // Past the digest check these blobs would fail in three different ways: authentication, a
  // missing key for epoch 3 and an invalid header. Getting the same digest error for all of them
  // shows that the digest comes first.
  const std::vector<Case> cases = {
      {"ciphertext changed in place", flipped(good, crypt::kBlobHeaderSize)},
      {"epoch changed in place", with_byte(good, crypt::kBlobEpochOffset + 3, 3)},
      {"not an encrypted blob at all", "plain bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(f.writer.put_blob_file(good_id.text(), c.stored));
    auto got = block_on(f.layer->get_blob(good_id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), StoreError::digest_mismatch(good_id));
  }
}

TEST(EncryptedPeerStorage, PassesErrorsOfTheStorageBelowUnchanged) {
  Fixture f;
  const BlobId id = store::digest("a directory stands here");
  // A directory in place of the blob's file makes the read fail with an error, where a missing
  // file would only report absence.
  std::filesystem::create_directory(f.dir.path() / "blobs" / std::string(id.text()));
  // The expected error is taken from the storage below instead of being spelled out, so the test
  // holds whatever the file system reports.
  auto below = block_on(f.plain->get_blob(id));
  ASSERT_FALSE(below);
  auto got = block_on(f.layer->get_blob(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), below.error());
}

TEST(EncryptedPeerStorage, PassesRootsThroughByteForByte) {
  Fixture f;
  // A well-formed encrypted blob stored as a root must come back still encrypted, which shows that
  // roots are not decrypted even when they could be.
  const std::string looks_encrypted = f.sealed(1, "not a blob", 1);
  // The explicit length of 5 keeps the zero byte and the 0xff after it; without it the string
  // would end after three characters.
  const std::string odd("7\r\n\0\xff", 5);
  ASSERT_TRUE(f.writer.put_root("db:x", looks_encrypted));
  ASSERT_TRUE(f.writer.put_root("meta:x", odd));
  EXPECT_EQ(*block_on(f.layer->get_peer_root("db:x")), std::optional<std::string>(looks_encrypted));
  EXPECT_EQ(*block_on(f.layer->get_peer_root("meta:x")), std::optional<std::string>(odd));
  EXPECT_EQ(*block_on(f.layer->get_peer_root("db:y")), std::nullopt);
  EXPECT_EQ(block_on(f.layer->get_peer_root("a/b")).error(), StoreError::invalid_root_name("a/b"));
}

TEST(EncryptedPeerStorage, ServesReadsFromSeveralThreadsAtOnce) {
  Fixture f;
  std::vector<BlobId> ids;
  std::vector<std::string> plains;
  for (int i = 0; i < 32; ++i) {
    plains.push_back("blob " + std::to_string(i) + std::string(1000 + i, 'z'));
    // Even indexes use epoch 1 and odd ones epoch 2, so reads under both keys overlap. The index
    // and the growing length make each plain text different, so mixed-up results would show.
    ids.push_back(f.put(f.sealed(1 + i % 2, plains.back(), static_cast<std::uint8_t>(1 + i % 2))));
  }
  std::vector<std::future<std::optional<store::ReadResult>>> reads;
  for (const auto& id : ids) {
    // The lambda captures nothing and takes its inputs by value, so they are kept in the coroutine
    // frame. Captures would belong to the lambda object, which is gone after this loop pass while
    // the read may still be running.
    auto read = [](std::shared_ptr<const PeerStorage> layer,
                   BlobId id) -> asio::awaitable<std::optional<store::ReadResult>> {
      co_return co_await layer->get_blob(std::move(id));
    };
    reads.push_back(runtime::support::spawn_future(runtime::executor(), read(f.layer, id)));
  }
  // Results are collected only after every read has been started, so that the reads can overlap.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto got = *reads[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>(plains[i])) << i;
  }
}

// count_release is a plain function without state of its own, so its tallies live here and the
// test resets them before use.
std::atomic<int> g_released{0};
std::atomic<bool> g_all_zero{true};

// Runs once for each key released while the hook is set. One byte that is not zero clears the
// flag, and later keys cannot set it again.
void count_release(std::span<const std::uint8_t, crypt::kSecretKeySize> wiped) {
  g_released.fetch_add(1);
  for (std::uint8_t b : wiped) {
    if (b != 0) g_all_zero.store(false);
  }
}

TEST(EncryptedPeerStorage, WipesItsKeysWhenTheLastReferenceGoes) {
  // The store's path is never read; the layer only needs some storage to wrap.
  auto layer = std::make_shared<EncryptedPeerStorage>(
      std::make_shared<DiscoveredPeerStorage>(
          store::DiscoveredStore(store::DiscoveredStore::Filesystem{store::FsStore::attach("/nonexistent")})),
      layer_keys());
  std::shared_ptr<const PeerStorage> second = layer;
  g_released = 0;
  g_all_zero = true;
  // Set after the layer is built, so temporary keys released during construction are not counted.
  crypt::set_secret_key_release_hook(&count_release);
  layer.reset();
  // The second pointer still owns the layer, so dropping the first must release nothing.
  EXPECT_EQ(g_released.load(), 0);
  second.reset();
  // Removed before the checks so that keys released later, by other tests too, no longer reach the
  // counters.
  crypt::set_secret_key_release_hook(nullptr);
  // One release for each of the two epochs in layer_keys.
  EXPECT_EQ(g_released.load(), 2);
  EXPECT_TRUE(g_all_zero.load());
}

}  // namespace
}  // namespace velsar::peer
