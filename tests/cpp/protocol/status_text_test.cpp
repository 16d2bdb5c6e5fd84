/*
 * Checks the text built from gRPC statuses and from transport errors. One table passes code and
 * message pairs through status_text and compares the whole string; a second test walks the numeric
 * codes through status_code_description, including values outside the range. The last test shows
 * that a transport error's text follows from its kind and leaves out the detail stored with it.
 */
#include "protocol/status_text.hpp"
#include "protocol/transport_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velsar::protocol {
namespace {

TEST(StatusText, DescribesTheCodeAndQuotesTheMessage) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    const char* text;
  };
  const std::vector<Case> cases = {
      {grpc::StatusCode::INVALID_ARGUMENT, "bad form",
       "code: 'Client specified an invalid argument', message: \"bad form\""},
      {grpc::StatusCode::INTERNAL, "", "code: 'Internal error'"},
      {grpc::StatusCode::UNAVAILABLE, "say \"hi\"\\\n",
       "code: 'The service is currently unavailable', message: \"say \\\"hi\\\"\\\\\\n\""},
      {grpc::StatusCode::UNAUTHENTICATED, "\x01",
       "code: 'The request does not have valid authentication credentials', message: "
       "\"\\u{1}\""},
      {grpc::StatusCode::OK, "", "code: 'The operation completed successfully'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(status_text(grpc::Status(c.code, c.message)), c.text);
  }
}

TEST(StatusText, HasOneDescriptionPerCode) {
  // The position is the numeric status code, so the order matters: entry 0 belongs to OK and entry
  // 16 to UNAUTHENTICATED.
  const std::vector<std::string_view> expected = {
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
  for (int code = 0; code < 17; ++code) {
    EXPECT_EQ(status_code_description(code), expected[static_cast<std::size_t>(code)]);
  }
  // Values just outside 0 to 16 fall back to the same text as code 2.
  EXPECT_EQ(status_code_description(17), "Unknown error");
  EXPECT_EQ(status_code_description(-1), "Unknown error");
}

TEST(TransportErrorText, NamesOnlyTheClassOfTheFailure) {
  EXPECT_EQ((TransportError{TransportErrorKind::Transport, "connection refused"}).message(),
            "transport error");
  EXPECT_EQ((TransportError{TransportErrorKind::InvalidUri, "x"}).message(), "invalid URI");
}

}  // namespace
}  // namespace velsar::protocol
