/*
 * Puts the bearer token into a call's own metadata list, which is copied to the gRPC context
 * afterwards.
 */
#include "protocol/token_interceptor.hpp"

#include <algorithm>

namespace velsar::protocol {

void RequestMetadata::set(std::string_view key, std::string value) {
  // Erasing first leaves one entry per key, whereas AddMetadata in apply_to would only add another
  // beside the old one.
  std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
  entries.emplace_back(std::string(key), std::move(value));
}

void RequestMetadata::apply_to(grpc::ClientContext& context) const {
  for (const auto& [key, value] : entries) context.AddMetadata(key, value);
}

bool is_valid_metadata_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
}

grpc::Status TokenInterceptor::call(RequestMetadata& metadata) const {
  if (!token_) return grpc::Status::OK;
  // Checked with its prefix, exactly as it would be sent.
  std::string value = "Bearer " + *token_;
  // Tab and bytes from 0x80 up are refused too: gRPC cannot carry them in a text entry.
  if (!is_valid_metadata_value(value)) {
    // The message is fixed text, so the rejected token does not appear in the error.
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kInvalidTokenMessage));
  }
  metadata.set(kAuthorizationKey, std::move(value));
  return grpc::Status::OK;
}

}  // namespace velsar::protocol
