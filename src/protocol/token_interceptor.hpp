// TokenInterceptor: adds the caller's bearer token to the metadata of every outgoing call.
//
// Every call of our clients builds its metadata as a RequestMetadata, passes it through the
// client's TokenInterceptor, and only then hands it to gRPC (RequestMetadata::apply_to). The
// check happens before gRPC sees a byte: gRPC's core stops the process on metadata values with
// bytes outside 0x20..0x7E, so such a token fails the call with INTERNAL "token is not valid
// metadata" instead, and nothing is sent.
//
// Thread safety: a TokenInterceptor is immutable after construction; `call` may run on any number
// of threads at once. RequestMetadata is a plain value owned by one call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace velsar::protocol {

// The metadata key the interceptor writes.
inline constexpr std::string_view kAuthorizationKey = "authorization";
// The message of the status that fails a call whose token cannot travel as metadata.
inline constexpr std::string_view kInvalidTokenMessage = "token is not valid metadata";

// The metadata of one outgoing call, in order. Keys are lower case.
struct RequestMetadata {
  std::vector<std::pair<std::string, std::string>> entries;

  // Removes every entry under `key`, then appends (key, value).
  void set(std::string_view key, std::string value);
  // Appends every entry to `context`.
  // REQUIRES: every key and value is valid gRPC metadata (the interceptor's checks passed).
  void apply_to(grpc::ClientContext& context) const;
};

// True when gRPC can carry `value` as the value of a text metadata entry: every byte is visible
// ASCII or space (0x20..0x7E).
bool is_valid_metadata_value(std::string_view value);

class TokenInterceptor {
 public:
  TokenInterceptor() = default;
  explicit TokenInterceptor(std::optional<std::string> token) : token_(std::move(token)) {}

  // Without a token: returns OK and leaves `metadata` unchanged. With one: when "Bearer " + token
  // is valid metadata, sets the single `authorization` entry to it (replacing any earlier ones)
  // and returns OK; otherwise returns INTERNAL "token is not valid metadata" and leaves
  // `metadata` unchanged, and the caller must not send the call.
  grpc::Status call(RequestMetadata& metadata) const;

  const std::optional<std::string>& token() const { return token_; }

 private:
  std::optional<std::string> token_;
};

}  // namespace velsar::protocol
