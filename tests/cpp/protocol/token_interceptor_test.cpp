/*
 * Runs TokenInterceptor over request metadata and checks the authorization entry it leaves behind.
 * A table of tokens covers absent, accepted and refused values; two more tests start from metadata
 * that already has authorization entries. Together they fix the contract of call: on success the
 * old entries are replaced by one new entry at the end, and on refusal the metadata stays as it
 * was.
 */
#include "protocol/token_interceptor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velsar::protocol {
namespace {

struct TokenCase {
  const char* name;
  // No token and an empty token differ: nullopt adds no entry, while an empty string still sends
  // "Bearer " with its trailing space.
  std::optional<std::string> token;
  // The authorization value sent, or nullopt when no entry is sent; ignored when refused.
  std::optional<std::string> sent;
  bool refused;
};

// Values gRPC can carry are visible ASCII and space only; everything else fails before sending.
const std::vector<TokenCase> kTokenCases = {
    {"none", std::nullopt, std::nullopt, false},
    {"empty", std::string(), "Bearer ", false},
    {"plain", std::string("s3cr3t"), "Bearer s3cr3t", false},
    {"inner_space_kept", std::string(" a b "), "Bearer  a b ", false},
    {"visible_ascii_edges", std::string("!~"), "Bearer !~", false},
    {"tab", std::string("a\tb"), std::nullopt, true},
    {"line_feed", std::string("a\nb"), std::nullopt, true},
    {"carriage_return", std::string("a\rb"), std::nullopt, true},
    {"nul", std::string("a\0b", 3), std::nullopt, true},
    {"unit_separator", std::string("\x1f"), std::nullopt, true},
    {"del", std::string("a\x7f"), std::nullopt, true},
    {"e_acute", std::string("caf\xc3\xa9"), std::nullopt, true},
    {"byte_ff", std::string("\xff"), std::nullopt, true},
};

TEST(TokenInterceptor, SetsOrRefusesTheAuthorizationEntry) {
  for (const auto& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    RequestMetadata metadata;
    // The unrelated entry shows that call keeps what it does not own and appends the new entry
    // after it.
    metadata.entries.emplace_back("x-other", "kept");
    const grpc::Status status = TokenInterceptor(c.token).call(metadata);
    if (c.refused) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), "token is not valid metadata");
      EXPECT_EQ(metadata.entries.size(), 1u);
      continue;
    }
    EXPECT_TRUE(status.ok());
    std::vector<std::pair<std::string, std::string>> expected = {{"x-other", "kept"}};
    if (c.sent) expected.emplace_back("authorization", *c.sent);
    EXPECT_EQ(metadata.entries, expected);
  }
}

TEST(TokenInterceptor, ReplacesEveryEarlierAuthorizationEntry) {
  RequestMetadata metadata;
  // The old entries sit on both sides of "x" and use different schemes, so removing just the
  // first, or just Bearer ones, would fail.
  metadata.entries = {{"authorization", "Bearer old"}, {"x", "1"}, {"authorization", "Basic y"}};
  ASSERT_TRUE(TokenInterceptor(std::string("new")).call(metadata).ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x", "1"}, {"authorization", "Bearer new"}};
  EXPECT_EQ(metadata.entries, expected);
}

// The token has to be checked before old entries are erased; in the other order a refused call
// would lose "Bearer old".
TEST(TokenInterceptor, RefusedTokenLeavesEarlierEntriesAlone) {
  RequestMetadata metadata;
  metadata.entries = {{"authorization", "Bearer old"}};
  EXPECT_FALSE(TokenInterceptor(std::string("bad\n")).call(metadata).ok());
  ASSERT_EQ(metadata.entries.size(), 1u);
  EXPECT_EQ(metadata.entries[0].second, "Bearer old");
}

}  // namespace
}  // namespace velsar::protocol
