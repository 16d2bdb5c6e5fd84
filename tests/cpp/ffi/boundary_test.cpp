/*
 * Checks the values that cross the ffi boundary: TLS arguments, composite values and the names of
 * the storage backends. A composite value is built from an Edn tree, from encoded bytes, or by
 * wrapping a client result, and the tests move it between these forms. They hold it to one settled
 * form that a further pass through the codec leaves unchanged. Text that is not UTF-8 must come
 * out as a decode error, whichever way it enters.
 */
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ffi/client_tls_options.hpp"
#include "ffi/composite_value.hpp"
#include "ffi/storage_backends.hpp"
#include "protocol/codec.hpp"

namespace velsar::ffi {
namespace {

using core::Edn;

TEST(ClientTlsOptionsTest, ArgumentTable) {
  using O = std::optional<std::string>;
  // ok tells whether the call succeeds, present whether it yields options. Without TLS and without
  // arguments it succeeds with none, while an empty string still counts as an argument and is
  // refused. TLS alone yields options with both fields unset.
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
    // The result is an optional inside an expected: the outer layer tells success from refusal,
    // the inner one whether there are options. That is why two dereferences are needed below.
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
  // The codec orders entries by key, so 3c, 1a, 1b comes back as 1a, 1b, 3c.
  auto value = CompositeValue::from_edn(Edn::map(std::move(entries)));
  ASSERT_TRUE(value);
  const auto& map = value->value().as_map();
  ASSERT_EQ(map.size(), 3u);  // equal keys are all kept, in their order
  EXPECT_EQ(map[0].second, Edn::str("a"));
  EXPECT_EQ(map[1].second, Edn::str("b"));
  EXPECT_EQ(map[2].first, Edn::long_(3));
  EXPECT_EQ(CompositeValue::from_bytes(value->to_bytes())->value(), value->value());
  EXPECT_EQ(value->decode(), value->value());
  // The copy has to be made before take(), which leaves nil behind.
  const Edn copy = value->decode();
  EXPECT_EQ(std::move(*value).take(), copy);  // the held tree itself, not a copy
  EXPECT_EQ(value->value(), Edn::nil());
}

// The function pointer picks the kind of collection, so lists, sets and vectors can be nested
// inline in the tables below.
Edn items_of(Edn (*make)(Edn::Items), std::initializer_list<Edn> items) {
  return make(Edn::Items(items));
}

// composite_to_python skips the codec pass for decoded values: that pass must give back exactly
// the payload it started from, for every kind of value.
TEST(CompositeValueTest, ADecodedValueComesBackUnchangedFromAnotherPass) {
  // Keys out of order, a repeated key and a set with a repeated item give the first pass something
  // to settle; the second pass must then change nothing.
  Edn::Entries unsorted;
  unsorted.emplace_back(Edn::str("b"), Edn::long_(2));
  unsorted.emplace_back(Edn::keyword("a/x"), items_of(Edn::set, {Edn::long_(2), Edn::long_(1),
                                                                 Edn::long_(2)}));
  unsorted.emplace_back(Edn::str("b"), Edn::nil());
  const Edn cases[] = {
      Edn::nil(),
      Edn::bool_(true),
      Edn::long_(INT64_MIN),
      Edn::double_(-0.0),
      Edn::double_(std::numeric_limits<double>::quiet_NaN()),
      Edn::str("\xc3\xa9t\xc3\xa9"),
      Edn::keyword(":db/ident"),
      Edn::symbol("?e"),
      Edn::tagged("inst", Edn::long_(-1)),
      items_of(Edn::list, {Edn::symbol("f"), items_of(Edn::vector, {Edn::str("x")})}),
      items_of(Edn::set, {Edn::str("b"), Edn::str("a"), Edn::str("b")}),
      Edn::map(std::move(unsorted)),
  };
  for (const Edn& c : cases) {
    SCOPED_TRACE(core::to_string(c));
    auto value = CompositeValue::from_edn(c);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_decoded());
    const std::string payload = value->to_bytes();
    auto again = CompositeValue::from_bytes(payload);
    ASSERT_TRUE(again);
    // Comparing bytes is stricter than comparing numbers: as plain doubles, -0.0 equals 0.0 and
    // NaN does not equal itself.
    EXPECT_EQ(again->to_bytes(), payload);
    // A client result is settled into that same form in place.
    const CompositeValue wrapped = CompositeValue::wrap(c);
    EXPECT_TRUE(wrapped.is_decoded());
    EXPECT_EQ(wrapped.value(), value->value());
  }
}

// A client result the codec refuses stays as given, so the pass through the codec on its way
// out reports the refusal.
TEST(CompositeValueTest, AWrappedValueTheCodecRefusesIsNotDecoded) {
  // The byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that has no second byte
  // here. The second case hides the bad text inside a vector, so the check has to reach nested
  // items.
  const Edn cases[] = {
      Edn::str(std::string("\xff", 1)),
      Edn::vector(Edn::Items{Edn::str(std::string("\xc3", 1)), Edn::symbol("x")}),
  };
  for (const Edn& c : cases) {
    const CompositeValue wrapped = CompositeValue::wrap(c);
    EXPECT_FALSE(wrapped.is_decoded());
    EXPECT_EQ(wrapped.value(), c);
    // Encoding does not report the bad text; reading the bytes back does.
    auto passed = CompositeValue::from_bytes(wrapped.to_bytes());
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "invalid UTF-8 string");
  }
}

TEST(CompositeValueTest, CodecRefusalsAreDecodeErrors) {
  auto bad = CompositeValue::from_bytes(std::string("\xff", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), FfiErrorKind::Decode);
  EXPECT_FALSE(bad.error().grpc_code());
  // Here the tree is well formed and just its text is bad, whereas the case above starts from
  // bytes that are no valid payload.
  auto invalid_utf8 = CompositeValue::from_edn(Edn::str(std::string("\xff", 1)));
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error().kind(), FfiErrorKind::Decode);
}

TEST(StorageBackendsTest, FilesystemThenPostgres) {
  constexpr auto names = compiled_storage_backends();
  // Stops the test before the indexing below if the list has another length.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "filesystem");
  EXPECT_EQ(names[1], "postgres");
}

}  // namespace
}  // namespace velsar::ffi
