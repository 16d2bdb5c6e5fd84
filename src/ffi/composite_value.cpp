/*
 * Builds values by decoding a payload or by settling a tree in place, and records through the
 * constructor's flag whether the codec accepted the value.
 */
#include "ffi/composite_value.hpp"

#include "protocol/codec.hpp"
#include "protocol/settle_edn.hpp"

namespace velsar::ffi {

std::expected<CompositeValue, FfiError> CompositeValue::from_bytes(std::string_view payload) {
  auto decoded = protocol::decode_edn(payload);
  if (!decoded) return std::unexpected(FfiError::from_codec(decoded.error()));
  return CompositeValue(std::move(*decoded), true);
}

std::expected<CompositeValue, FfiError> CompositeValue::from_edn(core::Edn value) {
  // The result carries only success or the error; the settled tree is `value` itself, so it must
  // be settled before it is moved.
  auto settled = protocol::settle_edn(value);
  if (!settled) return std::unexpected(FfiError::from_codec(settled.error()));
  return CompositeValue(std::move(value), true);
}

CompositeValue CompositeValue::wrap(core::Edn value) {
  const bool settled = protocol::settle_edn(value).has_value();
  return CompositeValue(std::move(value), settled);
}

std::string CompositeValue::to_bytes() const { return protocol::encode_edn(value_); }

}  // namespace velsar::ffi
