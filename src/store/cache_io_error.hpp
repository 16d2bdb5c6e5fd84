// CacheIoError: the I/O error of the segment cache (opening it, and the disk-tier failures it
// counts and logs).
//
// An error has a kind and a message. The kind is one of the portable categories below or, for an
// operating-system failure that fits none of them, Os with its errno value. The message is the
// display text: the operating system's description for an OS failure, or the cache's own text.
// A plain value; copyable, movable between threads.
#pragma once

#include <string>
#include <utility>

namespace velsar::store {

class CacheIoError {
 public:
  enum class Kind { NotFound, InvalidInput, InvalidData, WouldBlock, Os };

  // The error of a failed system call: its kind follows the errno value (ENOENT is NotFound,
  // EAGAIN/EWOULDBLOCK WouldBlock, EINVAL InvalidInput, anything else Os), its message is the
  // operating system's description.
  static CacheIoError from_errno(int errno_value);
  // An error of the cache's own with the given kind and display text.
  static CacheIoError custom(Kind kind, std::string message) {
    return CacheIoError(kind, 0, std::move(message));
  }
  // Keeps the kind and errno value of `cause`, with a new display text.
  static CacheIoError with_message(const CacheIoError& cause, std::string message) {
    return CacheIoError(cause.kind_, cause.os_code_, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The errno value of an operating-system failure; 0 for the cache's own errors.
  int os_code() const { return os_code_; }
  // The display text.
  const std::string& message() const { return message_; }

  friend bool operator==(const CacheIoError&, const CacheIoError&) = default;

 private:
  CacheIoError(Kind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}
  Kind kind_;
  int os_code_;
  std::string message_;
};

inline std::string to_string(const CacheIoError& e) { return e.message(); }

}  // namespace velsar::store
