// CompositeValue: how the binding-neutral layer holds every value that crosses the binding.
//
// It holds exactly one Edn. A value made from binding input has passed through the wire codec
// once (from_bytes, or from_edn which encodes and goes through it), so it is a value the codec
// carries: depth within kMaxWireDepth, texts valid UTF-8. A result of the client layer (wrap) is
// brought in place to the form that passing it through the codec gives, with no payload built,
// so the binding converts it as it stands. A plain value; copying is deep; safe to move between
// threads, not to share for writing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/edn.hpp"
#include "ffi/ffi_error.hpp"

namespace velsar::ffi {

class CompositeValue {
 public:
  // Decodes a wire payload. A codec error becomes a Decode FfiError with its text.
  static std::expected<CompositeValue, FfiError> from_bytes(std::string_view payload);
  // What encoding `value` and decoding the payload again gives (maps sorted by key, sets sorted
  // and deduplicated), or that decoding's refusal as a Decode FfiError; made in place
  // (protocol::settle_edn), without the payload.
  static std::expected<CompositeValue, FfiError> from_edn(core::Edn value);
  // Holds a result of the client layer. When the codec carries `value` it is settled in place
  // (protocol::settle_edn: maps and sets ordered, keywords split as decoding gives them) and
  // is_decoded; otherwise it is held as given, not decoded, and a pass through the codec reports
  // the refusal. Nothing is copied either way. Runs without any lock; meant for a worker thread.
  static CompositeValue wrap(core::Edn value);

  // The wire payload of the held value. Cannot fail.
  std::string to_bytes() const;
  // A copy of the held value.
  core::Edn decode() const { return value_; }
  // The held value itself, for a caller done with the CompositeValue: what decode() gives,
  // without copying the tree. Leaves *this holding nil.
  core::Edn take() && { return std::exchange(value_, core::Edn::nil()); }
  const core::Edn& value() const { return value_; }
  // True when the held value is what the wire codec decodes (from_bytes, from_edn, a wrap that
  // settled), so passing it through the codec again yields an equal value and cannot fail.
  bool is_decoded() const { return decoded_; }

 private:
  CompositeValue(core::Edn value, bool decoded) : value_(std::move(value)), decoded_(decoded) {}
  core::Edn value_;
  bool decoded_ = false;
};

}  // namespace velsar::ffi
