#include <string>

#include <gtest/gtest.h>

#include "ffi/client_tls_options.hpp"
#include "ffi/composite_value.hpp"
#include "ffi/hex.hpp"
#include "ffi/storage_backends.hpp"
#include "protocol/codec.hpp"

namespace velsar::ffi {
namespace {

using core::Edn;

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_decode("00FF"), std::string("\x00\xff", 2));
  EXPECT_EQ(hex_decode("00ff"), std::string("\x00\xff", 2));
  EXPECT_EQ(hex_decode(""), "");
}

TEST(HexTest, RefusesOddLengthAndNonDigits) {
  const struct {
    const char* text;
    HexError error;
  } cases[] = {{"0", HexError::OddLength},    {"abc", HexError::OddLength},
               {"zz", HexError::InvalidDigit}, {"+f", HexError::InvalidDigit},
               {" 0", HexError::InvalidDigit}, {"\xc3\xa9", HexError::InvalidDigit}};
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), std::unexpected(c.error)) << c.text;
  EXPECT_EQ(hex_error_text(HexError::OddLength), "byte value has odd-length hex");
  EXPECT_EQ(hex_error_text(HexError::InvalidDigit), "byte value contains invalid hex");
}

TEST(ClientTlsOptionsTest, ArgumentTable) {
  using O = std::optional<std::string>;
  const struct {
    bool tls;
    O ca, domain;
    bool ok, present;
  } cases[] = {
      {false, {}, {}, true, false},          {true, {}, {}, true, true},
      {true, "PEM", {}, true, true},         {true, {}, "example.org", true, true},
      {false, "", {}, false, false},         {false, {}, "", false, false},
      {false, "PEM", "example.org", false, false},
  };
  for (const auto& c : cases) {
    auto options = client_tls_options(c.tls, c.ca, c.domain);
    ASSERT_EQ(options.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(options.error(), "custom TLS options require an https:// endpoint");
      continue;
    }
    ASSERT_EQ(options->has_value(), c.present);
    if (!c.present) continue;
    protocol::TlsConfig config = std::move(**options).into_config();
    EXPECT_EQ(config.ca_certificate_pem, c.ca);
    EXPECT_EQ(config.domain_name, c.domain);
  }
}

TEST(CompositeValueTest, FromEdnPassesThroughTheCodec) {
  Edn::Entries entries;
  entries.emplace_back(Edn::long_(3), Edn::str("c"));
  entries.emplace_back(Edn::long_(1), Edn::str("a"));
  entries.emplace_back(Edn::long_(1), Edn::str("b"));
  auto value = CompositeValue::from_edn(Edn::map(std::move(entries)));
  ASSERT_TRUE(value);
  const auto& map = value->value().as_map();
  ASSERT_EQ(map.size(), 3u);  // equal keys are all kept, in their order
  EXPECT_EQ(map[0].second, Edn::str("a"));
  EXPECT_EQ(map[1].second, Edn::str("b"));
  EXPECT_EQ(map[2].first, Edn::long_(3));
  EXPECT_EQ(CompositeValue::from_bytes(value->to_bytes())->value(), value->value());
  EXPECT_EQ(value->decode(), value->value());
}

TEST(CompositeValueTest, CodecRefusalsAreDecodeErrors) {
  auto bad = CompositeValue::from_bytes(std::string("\xff", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), FfiErrorKind::Decode);
  EXPECT_FALSE(bad.error().grpc_code());
  auto invalid_utf8 = CompositeValue::from_edn(Edn::str(std::string("\xff", 1)));
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error().kind(), FfiErrorKind::Decode);
}

TEST(StorageBackendsTest, FilesystemThenPostgres) {
  constexpr auto names = compiled_storage_backends();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "filesystem");
  EXPECT_EQ(names[1], "postgres");
}

}  // namespace
}  // namespace velsar::ffi
