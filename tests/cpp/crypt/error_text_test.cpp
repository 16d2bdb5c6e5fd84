// The display texts of CryptError and KeyError.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/crypt_error.hpp"
#include "crypt/key_error.hpp"
#include "crypt/key_id.hpp"

namespace {

using velsar::crypt::CryptError;
using velsar::crypt::CryptErrorKind;
using velsar::crypt::KeyError;
using velsar::crypt::KeyErrorKind;
using velsar::crypt::KeyId;

// Use this only with non-empty text: create returns an error for an empty one, and value() then
// throws.
KeyId id(std::string text) { return KeyId::create(std::move(text)).value(); }

TEST(CryptErrorText, EveryKindHasItsText) {
  // Nine kinds in ten rows, since the algorithm kind appears twice. Its number is a single byte,
  // so 2 and 255 check that it prints in decimal and not as a character.
  const std::vector<std::pair<CryptError, std::string>> cases = {
      {CryptError::key_size(), "secret key must be exactly 32 bytes"},
      {CryptError::randomness(), "cryptographic randomness is unavailable"},
      {CryptError::invalid_blob_header(), "invalid encrypted blob header"},
      {CryptError::invalid_log_record_header(), "invalid encrypted log record header"},
      {CryptError::unsupported_algorithm(2), "unsupported encrypted blob algorithm 2"},
      {CryptError::unsupported_algorithm(255), "unsupported encrypted blob algorithm 255"},
      {CryptError::length_mismatch(), "encrypted blob length does not match its header"},
      {CryptError::encryption_failed(), "encryption failed"},
      {CryptError::authentication_failed(), "authentication failed"},
      {CryptError::plaintext_too_large(), "plaintext is too large to encrypt"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
  // The kinds keep their order numbers.
  EXPECT_EQ(static_cast<int>(CryptError::key_size().kind()), 0);
  // With nine kinds numbered from 0, the last is 8. Adding or removing a kind before it shifts
  // this number and fails the test.
  EXPECT_EQ(static_cast<int>(CryptError::plaintext_too_large().kind()), 8);
  EXPECT_EQ(CryptError::unsupported_algorithm(2).algorithm(), 2);
  // Equality covers the algorithm number as well as the kind, so tests that compare whole errors
  // also check which algorithm was reported.
  EXPECT_NE(CryptError::unsupported_algorithm(2), CryptError::unsupported_algorithm(3));
}

TEST(KeyErrorText, EveryKindHasItsText) {
  // The arguments of epoch_mismatch are the epoch found, then the one expected: (4, 7) reads "uses
  // epoch 4, expected 7". A wrapped CryptError shows its own text with no prefix, so the last kind
  // reads the same as the inner error.
  const std::vector<std::pair<KeyError, std::string>> cases = {
      {KeyError::empty_identity(), "key identity must not be empty"},
      {KeyError::no_material(id("kek-a"), 3), "key kek-a has no material for epoch 3"},
      {KeyError::no_current_epoch(id("kek-a")), "key kek-a has no current epoch"},
      {KeyError::not_a_256_bit_key(), "wrapped key did not contain a 256-bit key"},
      {KeyError::unresolvable_source(id("vault:x")),
       "key vault:x names a key source this build cannot resolve; file: and env: are always "
       "available"},
      {KeyError::unreadable(id("file:/k"), "permission denied"),
       "key file:/k could not be read: permission denied"},
      {KeyError::wrong_key_size(id("env:K")),
       "key env:K does not hold 32 bytes of key material (raw or 64 hex characters)"},
      {KeyError::epoch_mismatch(4, 7), "wrapped key uses epoch 4, expected 7"},
      {KeyError::crypt(CryptError::authentication_failed()), "authentication failed"},
      // A key id prints as written: quotes, spaces and line feeds are not escaped.
      {KeyError::no_current_epoch(id(" my \"key\"\n")), "key  my \"key\"\n has no current epoch"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
  // The kind belongs to the outer error: the wrapped key_size error is kind 0 among the
  // CryptErrors, yet the KeyError around it reports 8.
  EXPECT_EQ(static_cast<int>(KeyError::crypt(CryptError::key_size()).kind()), 8);
}

TEST(KeyId, KeepsAnyNonEmptyTextAsWritten) {
  // A single space counts as non-empty and padding is not trimmed, so ids that differ only in
  // whitespace stay different keys. Non-ASCII text must come back byte for byte.
  for (std::string text : {" ", "kek-a", " padded ", "line\nfeed", "ключ"}) {
    auto key = KeyId::create(text);
    // ASSERT leaves the test here, because key->text() below may not be used on a result that
    // holds an error.
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(key->text(), text);
  }
  auto empty = KeyId::create("");
  ASSERT_FALSE(empty.has_value());
  // Compares the error as a value first and then its text, so both the kind and the wording reach
  // the caller unchanged.
  EXPECT_EQ(empty.error(), KeyError::empty_identity());
  EXPECT_EQ(empty.error().message(), "key identity must not be empty");
}

}  // namespace
