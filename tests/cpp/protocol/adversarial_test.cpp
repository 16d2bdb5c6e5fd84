// Untrusted payloads: deep nesting, huge counts and lengths near 2^64 fail with the right error,
// without recursion limits being hit and with little memory requested.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "protocol/codec.hpp"
#include "test_bytes.hpp"
#include "testing/wire_encoders.hpp"

namespace {

using velsar::core::Edn;
using velsar::core::KeywordInterner;
using velsar::protocol::CodecError;
using velsar::protocol::decode_datoms;
using velsar::protocol::decode_edn;
using velsar::protocol::decode_metadata;
using velsar::protocol::decode_naming;
using velsar::protocol::decode_schema;
using velsar::protocol::encode_edn;
using velsar::protocol::kMaxWireDepth;
using velsar::protocol::test::AllocProbe;
using velsar::protocol::test::bytes;
using velsar::protocol::test::kMaxVarint;

const CodecError kTooDeep = CodecError::invalid_field("nesting depth");

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// n vectors, each holding the next, around `inner`.
std::string nested_vectors(std::size_t n, const std::string& inner) {
  // Each level costs two bytes, 0xA1 for a vector and a count of 1. With n = 2 and an inner 0x00
  // the result is A1 01 A1 01 00.
  return repeat(bytes({0xA1, 0x01}), n) + inner;
}

// Builds from the inside out in a loop, moving the value so far into a new one-item vector, so no
// level is copied. The result encodes to the same bytes as nested_vectors(n, 0x00).
Edn deep_vector(std::size_t n) {
  Edn v;
  for (std::size_t i = 0; i < n; ++i) {
    Edn::Items items;
    items.push_back(std::move(v));
    v = Edn::vector(std::move(items));
  }
  return v;
}

// The limit is inclusive, and the scalar at the centre adds no level: kMaxWireDepth vectors around
// 0x00 still decode.
TEST(Nesting, DepthUpToTheLimitIsRead) {
  auto v = decode_edn(nested_vectors(kMaxWireDepth, bytes({0x00})));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(velsar::core::edn_depth(*v), kMaxWireDepth);

  // An empty collection is a level of its own.
  auto empty_inner = decode_edn(nested_vectors(kMaxWireDepth - 1, bytes({0xA3, 0x00})));
  ASSERT_TRUE(empty_inner);
  EXPECT_EQ(velsar::core::edn_depth(*empty_inner), kMaxWireDepth);
}

TEST(Nesting, DeeperPayloadsAreRefused) {
  // The nesting goes through each kind of container, since one that skipped the depth count would
  // let a payload through. The endless case has no innermost value, so it must be refused for
  // depth before the reader runs out of bytes. The tag chain spells its tag once and then refers
  // back to it kMaxWireDepth times, one level over the limit. A mixed unit is a set, a map and a
  // list, three levels, so 200 units make 600.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one level too deep", nested_vectors(kMaxWireDepth + 1, bytes({0x00}))},
      {"empty collection one level too deep", nested_vectors(kMaxWireDepth, bytes({0xA0, 0x00}))},
      {"a hundred thousand levels", nested_vectors(100000, bytes({0x00}))},
      {"levels without an end", nested_vectors(100000, "")},
      {"tag chain", bytes({0xA4, 0x00, 0x01, 't'}) + repeat(bytes({0xA4, 0x01}), kMaxWireDepth) +
                        bytes({0x00})},
      {"map keys", repeat(bytes({0xA2, 0x01}), kMaxWireDepth + 1) + bytes({0x00, 0x00})},
      {"mixed", repeat(bytes({0xA3, 0x01, 0xA2, 0x01, 0x00, 0xA0, 0x01}), 200)},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    auto v = decode_edn(payload);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), kTooDeep);
    EXPECT_EQ(v.error().message(), "invalid wire field: nesting depth");
  }
}

// Schemas and naming payloads embed EDN values, so the limit has to hold there too. The schema
// bytes read as no attributes, then one ident whose value is too deep.
TEST(Nesting, TooDeepIdentsAndNamingItemsAreRefused) {
  const std::string deep = nested_vectors(kMaxWireDepth + 1, bytes({0x00}));
  EXPECT_EQ(decode_schema(bytes({0x00, 0x01}) + deep + bytes({0x01})).error(), kTooDeep);
  EXPECT_EQ(decode_naming(bytes({0x01}) + deep).error(), kTooDeep);
}

TEST(Nesting, WriterHandlesAnyDepthWithoutRecursion) {
  // Far beyond the reader's limit, so that a writer using a stack frame per level would be likely
  // to overflow. Destroying the values has to cope with the same depth.
  const std::size_t depth = 200000;
  EXPECT_EQ(encode_edn(deep_vector(depth)), nested_vectors(depth, bytes({0x00})));

  Edn tags = Edn::long_(1);
  for (std::size_t i = 0; i < depth; ++i) tags = Edn::tagged("t", std::move(tags));
  std::string payload = encode_edn(tags);
  // The outermost tag spells out its name in 4 bytes (A4 00 01 't'), each of the other 199,999
  // refers back to it in 2 (A4 01), and the innermost long takes 2: 4 + 399,998 + 2 = 400,004.
  EXPECT_EQ(payload.size(), 4 + 2 * (depth - 1) + 2);

  // What the writer produces beyond the limit, the reader refuses.
  EXPECT_EQ(decode_edn(payload).error(), kTooDeep);
}

struct HugeCase {
  const char* name;
  std::string payload;
  CodecError error;
};

// Each payload claims far more than it holds; a decoder that sizes anything from the claim
// requests megabytes, one that follows the bytes present requests next to nothing.
TEST(HugeCounts, FailTruncatedWithLittleMemory) {
  {
    // Proves that the probe counts at all; if it stayed at zero, every upper bound below would
    // pass without meaning anything. The block ends its life before the next probe starts.
    AllocProbe self_check;
    std::vector<char> block(100000);
    ASSERT_GE(self_check.bytes(), block.size());
  }
  // As a varint, 0x80 gives seven zero bits and a continuation, then 0x20 gives 32 << 7 = 4096.
  const std::string count_4096 = bytes({0x80, 0x20});
  // In the nested case each claim is modest, but reserving 4096 slots at all 256 levels would ask
  // for over a million. The length 2^63 is nine 0x80 bytes and a 1 shifted by 63. The last case
  // fails as a bad reference, not as truncated, because a non-zero number after 0x71 names an
  // earlier string.
  const std::vector<HugeCase> edn_cases = {
      {"vector of 2^64 - 1", bytes({0xA1}) + kMaxVarint, CodecError::truncated()},
      {"list of 2^64 - 1 with some items", bytes({0xA0}) + kMaxVarint + std::string(100, '\0'),
       CodecError::truncated()},
      {"map of 2^64 - 1 pairs", bytes({0xA2}) + kMaxVarint + bytes({0x00}),
       CodecError::truncated()},
      {"set of 2^64 - 1", bytes({0xA3}) + kMaxVarint, CodecError::truncated()},
      {"256 nested vectors of 4096", repeat(bytes({0xA1}) + count_4096, kMaxWireDepth),
       CodecError::truncated()},
      {"string of length 2^64 - 1", bytes({0x71, 0x00}) + kMaxVarint + "abc",
       CodecError::truncated()},
      {"string of length 2^63", bytes({0x71, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                       0x80, 0x01}),
       CodecError::truncated()},
      {"reference 2^64 - 1", bytes({0x71}) + kMaxVarint,
       CodecError::invalid_intern_ref(UINT64_MAX)},
  };
  for (const auto& c : edn_cases) {
    SCOPED_TRACE(c.name);
    // Started after the payload exists, so only what follows is counted. The tally is never
    // reduced by frees, so the bound covers the total requested, not the peak.
    AllocProbe probe;
    auto v = decode_edn(c.payload);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
    EXPECT_LT(probe.bytes(), 64u * 1024);
  }

  const std::vector<HugeCase> datom_cases = {
      {"2^64 - 1 datoms", kMaxVarint, CodecError::truncated()},
      {"2^64 - 1 datoms, one present", kMaxVarint + bytes({0x01, 0x01, 0x01, 0x01, 0x90, 0x01}),
       CodecError::truncated()},
      {"bytes of length 2^64 - 1", bytes({0x01, 0x01, 0x01, 0x01, 0x01, 0x81}) + kMaxVarint,
       CodecError::truncated()},
  };
  for (const auto& c : datom_cases) {
    SCOPED_TRACE(c.name);
    // Created ahead of the probe so that its own set-up is not charged to the decoder.
    KeywordInterner interner;
    AllocProbe probe;
    auto v = decode_datoms(c.payload, interner);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
    EXPECT_LT(probe.bytes(), 64u * 1024);
  }

  const std::vector<HugeCase> schema_cases = {
      {"2^64 - 1 attributes", kMaxVarint, CodecError::truncated()},
      {"2^64 - 1 idents", bytes({0x00}) + kMaxVarint, CodecError::truncated()},
  };
  for (const auto& c : schema_cases) {
    SCOPED_TRACE(c.name);
    AllocProbe probe;
    auto v = decode_schema(c.payload);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
    EXPECT_LT(probe.bytes(), 64u * 1024);
  }

  AllocProbe probe;
  EXPECT_EQ(decode_naming(kMaxVarint).error(), CodecError::truncated());
  EXPECT_EQ(decode_metadata(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00})).error(),
            CodecError::truncated());
  EXPECT_LT(probe.bytes(), 64u * 1024);
}

TEST(HugeCounts, ManyShortItemsCostMemoryInProportionToTheBytes) {
  // A set claiming 2^64 - 1 items that holds 100,000 nils: the reader keeps what it read, no
  // more, then fails.
  const std::string payload = bytes({0xA3}) + kMaxVarint + std::string(100000, '\0');
  AllocProbe probe;
  auto v = decode_edn(payload);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), CodecError::truncated());
  // The factor 4 leaves room for a growing buffer, as the probe also counts the blocks given up on
  // the way. With doubling from one slot, 100,000 items request 1 + 2 + ... + 131,072 = 262,143
  // slots, below the 400,000 allowed.
  EXPECT_LT(probe.bytes(), 100000u * sizeof(Edn) * 4);
}

// Ids run from 200,000 down to 1, the worst order for a reader that inserts each attribute at the
// front of a sorted array. The final size shows that none was lost or merged.
TEST(HugeCounts, ALargeSchemaInDescendingIdOrderDecodes) {
  std::vector<velsar::core::Attribute> attrs;
  for (std::uint64_t id = 200000; id > 0; --id) {
    velsar::core::Attribute a;
    a.id = id;
    attrs.push_back(a);
  }
  auto back = decode_schema(velsar::standin::encode_schema(attrs, {}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema.size(), 200000u);
}

}  // namespace
