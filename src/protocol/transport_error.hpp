// TransportError: a channel that could not be opened or used.
//
// Its text names only the class of the failure, never the cause: the cause (a refused
// connection, a certificate problem, a time-out) stays in `detail` for tests and debugging and is
// never shown. Copyable; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velsar::protocol {

enum class TransportErrorKind : std::uint8_t {
  // A connection that could not be made or an exchange that failed.
  Transport = 0,
  // An endpoint text that is not a usable URI.
  InvalidUri = 1,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Transport;
  std::string detail;

  // The display text of the kind: "transport error" or "invalid URI".
  std::string message() const;
};

std::string_view transport_error_text(TransportErrorKind kind);

}  // namespace velsar::protocol
