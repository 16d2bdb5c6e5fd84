// Fuzz target: the encrypted blob reader on arbitrary bytes.
//
// The input is read as an encrypted blob: decryption must fail exactly as the header check does,
// or, with a valid header, give L bytes or AuthenticationFailed. The input is also encrypted as a
// plain blob: that blob must decrypt to the input, and with any one byte changed must not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypt/encrypted_blob.hpp"
#include "testing/encrypted_blob_writer.hpp"

using velsar::crypt::CryptError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velsar::crypt::SecretKey key = velsar::standin::test_key(17);
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto header = velsar::crypt::parse_blob_header(input);
  auto plain = velsar::crypt::decrypt_blob(key, input);
  if (!header) {
    if (plain || plain.error() != header.error()) std::abort();
  } else if (plain) {
    if (plain->size() != header->plaintext_length) std::abort();
  } else if (plain.error() != CryptError::authentication_failed()) {
    std::abort();
  }

  const velsar::standin::BlobNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const std::string blob = velsar::standin::encrypt_blob(key, 3, nonce, input);
  auto back = velsar::crypt::decrypt_blob(key, blob);
  if (!back || *back != input) std::abort();
  std::string changed = blob;
  const std::size_t pos = size == 0 ? 0 : data[0] % changed.size();
  changed[pos] = static_cast<char>(changed[pos] ^ (1 + (size > 1 ? data[1] % 255 : 0)));
  if (velsar::crypt::decrypt_blob(key, changed)) std::abort();
  return 0;
}
