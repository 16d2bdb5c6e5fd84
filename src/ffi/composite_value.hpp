// CompositeValue: how the binding-neutral layer holds every value that crosses the binding.
//
// It holds exactly one Edn. A value made from binding input has passed through the wire codec
// once (from_bytes, or from_edn which encodes and goes through it), so it is a value the codec
// carries: depth within kMaxWireDepth, texts valid UTF-8. A plain value; copying is deep; safe to
// move between threads, not to share for writing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/edn.hpp"
#include "ffi/ffi_error.hpp"

namespace velsar::ffi {

class CompositeValue {
 public:
  // Decodes a wire payload. A codec error becomes a Decode FfiError with its text.
  static std::expected<CompositeValue, FfiError> from_bytes(std::string_view payload);
  // Encodes `value` and decodes the payload again, so the result is what the codec carries
  // (maps sorted by key, sets sorted and deduplicated).
  static std::expected<CompositeValue, FfiError> from_edn(const core::Edn& value);
  // Holds `value` as it is, for results that come from the client layer.
  static CompositeValue wrap(core::Edn value) { return CompositeValue(std::move(value), false); }

  // The wire payload of the held value. Cannot fail.
  std::string to_bytes() const;
  // A copy of the held value.
  core::Edn decode() const { return value_; }
  const core::Edn& value() const { return value_; }
  // True when the held value is the wire codec's own decoding (from_bytes, from_edn), so passing
  // it through the codec again yields an equal value and cannot fail; false for wrap.
  bool is_decoded() const { return decoded_; }

 private:
  CompositeValue(core::Edn value, bool decoded) : value_(std::move(value)), decoded_(decoded) {}
  core::Edn value_;
  bool decoded_ = false;
};

}  // namespace velsar::ffi
