// The cache's I/O error: kinds follow the errno value, and the cache's own texts are kept whole.
#include "store/cache_io_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace velsar::store {
namespace {

// Codes without a kind of their own, such as ENOSPC and EACCES, fall back to Os, and os_code()
// still tells them apart.
TEST(CacheIoError, KindsFromErrno) {
  using Kind = CacheIoError::Kind;
  // EAGAIN and EWOULDBLOCK are the same number on Linux, but POSIX lets them differ, so both are
  // listed.
  const std::pair<int, Kind> cases[] = {{ENOENT, Kind::NotFound},
                                        {EINVAL, Kind::InvalidInput},
                                        {EWOULDBLOCK, Kind::WouldBlock},
                                        {EAGAIN, Kind::WouldBlock},
                                        {ENOSPC, Kind::Os},
                                        {EACCES, Kind::Os}};
  for (const auto& [e, kind] : cases) {
    const CacheIoError error = CacheIoError::from_errno(e);
    EXPECT_EQ(error.kind(), kind) << e;
    EXPECT_EQ(error.os_code(), e);
    EXPECT_EQ(error.message(), std::strerror(e));
  }
}

TEST(CacheIoError, WithMessageKeepsTheCause) {
  const CacheIoError cause = CacheIoError::from_errno(EWOULDBLOCK);
  // Only the text changes: the kind and the errno value come from the cause, so callers can still
  // branch on WouldBlock after context is added.
  const CacheIoError wrapped = CacheIoError::with_message(cause, "owned: " + cause.message());
  EXPECT_EQ(wrapped.kind(), CacheIoError::Kind::WouldBlock);
  EXPECT_EQ(wrapped.os_code(), EWOULDBLOCK);
  EXPECT_EQ(wrapped.message(), "owned: " + cause.message());
  EXPECT_EQ(to_string(CacheIoError::custom(CacheIoError::Kind::InvalidData, "bad")), "bad");
}

}  // namespace
}  // namespace velsar::store
