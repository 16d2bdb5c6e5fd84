/*
 * Builds the one-line text for a gRPC status. status_text looks the code up in a fixed table
 * through status_code_description, then adds the quoted message if there is one.
 */
#include "protocol/status_text.hpp"

#include <array>

#include "core/format.hpp"

namespace velsar::protocol {

namespace {

// Indexed by the numeric status code, so order matters: entry 5 is the text for NOT_FOUND.
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

std::string_view status_code_description(int code) {
  // Both bounds are tested on the signed value, before the cast below could turn -1 into a huge
  // index. Entry 2 is the "Unknown error" text.
  if (code < 0 || code >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<std::size_t>(code)];
}

std::string status_text(const grpc::Status& status) {
  std::string out = "code: '";
  out += status_code_description(static_cast<int>(status.error_code()));
  out += '\'';
  // Without a message, code 1 gives just: code: 'The operation was cancelled'.
  if (!status.error_message().empty()) {
    out += ", message: ";
    core::append_quoted(out, status.error_message());
  }
  return out;
}

}  // namespace velsar::protocol
