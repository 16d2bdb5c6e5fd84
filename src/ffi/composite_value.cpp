#include "ffi/composite_value.hpp"

#include "protocol/codec.hpp"

namespace velsar::ffi {

std::expected<CompositeValue, FfiError> CompositeValue::from_bytes(std::string_view payload) {
  auto decoded = protocol::decode_edn(payload);
  if (!decoded) return std::unexpected(FfiError::from_codec(decoded.error()));
  return CompositeValue(std::move(*decoded), true);
}

std::expected<CompositeValue, FfiError> CompositeValue::from_edn(const core::Edn& value) {
  return from_bytes(protocol::encode_edn(value));
}

std::string CompositeValue::to_bytes() const { return protocol::encode_edn(value_); }

}  // namespace velsar::ffi
