// The display form of a gRPC status, as it reaches users in error messages:
//   code: '<description of the code>'[, message: "<message, escaped>"]
// The message is quoted with core::quoted (double quote, backslash and control characters
// escaped by a backslash). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace velsar::protocol {

// The fixed description of a status code, e.g. "Internal error" for 13; codes outside 0..16
// read "Unknown error".
std::string_view status_code_description(int code);

std::string status_text(const grpc::Status& status);

}  // namespace velsar::protocol
