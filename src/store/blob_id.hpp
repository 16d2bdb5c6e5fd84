// BlobId: the content address of a blob, a text of exactly 64 hexadecimal characters.
//
// Ids the system computes (digest.hpp) are lower case; ids parsed from stored data keep their
// characters as written, so an upper-case id is valid but never equals a computed digest.
// Equality, order and hashing are those of the text, byte by byte. The text is used unchanged as
// a file name, which is safe because it holds hexadecimal digits only.
//
// A small immutable value, copied freely; const objects may be shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velsar::store {

class BlobId {
 public:
  static constexpr std::size_t kLength = 64;

  // The id whose text is `text` unchanged when it is exactly 64 bytes of 0-9, a-f, A-F;
  // otherwise none (the caller decides what a bad id means).
  static std::optional<BlobId> from_hex(std::string_view text);

  // The text, 64 hexadecimal characters; valid as long as this id.
  std::string_view text() const { return text_; }

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend auto operator<=>(const BlobId&, const BlobId&) = default;

 private:
  friend BlobId digest(std::string_view bytes);
  explicit BlobId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The printed form: the text unchanged.
inline std::string to_string(const BlobId& id) { return std::string(id.text()); }

// True when every byte of `text` is one of 0-9, a-f, A-F.
bool is_hex_text(std::string_view text);

struct BlobIdHash {
  std::size_t operator()(const BlobId& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};

}  // namespace velsar::store

template <>
struct std::hash<velsar::store::BlobId> : velsar::store::BlobIdHash {};
