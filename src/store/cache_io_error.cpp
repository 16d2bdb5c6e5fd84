/*
 * Sorts an errno value into a portable error kind and pairs it with the system's text for that
 * value.
 */
#include "store/cache_io_error.hpp"

#include <cerrno>
#include <system_error>

namespace velsar::store {

CacheIoError CacheIoError::from_errno(int errno_value) {
  Kind kind = Kind::Os;
  switch (errno_value) {
    case ENOENT: kind = Kind::NotFound; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    case EAGAIN: kind = Kind::WouldBlock; break;
#if EWOULDBLOCK != EAGAIN
    // Two case labels of equal value would not compile.
    case EWOULDBLOCK: kind = Kind::WouldBlock; break;
#endif
    default: break;
  }
  return CacheIoError(kind, errno_value, std::generic_category().message(errno_value));
}

}  // namespace velsar::store
