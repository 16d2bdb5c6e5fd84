/*
 * Maps a failure kind to fixed text, which message() copies without `detail`.
 */
#include "protocol/transport_error.hpp"

namespace velsar::protocol {

std::string_view transport_error_text(TransportErrorKind kind) {
  // No default label, so compilers can warn about an unhandled kind.
  switch (kind) {
    case TransportErrorKind::Transport:
      return "transport error";
    case TransportErrorKind::InvalidUri:
      return "invalid URI";
  }
  return "transport error";  // unreachable: every kind is handled above
}

std::string TransportError::message() const { return std::string(transport_error_text(kind)); }

}  // namespace velsar::protocol
