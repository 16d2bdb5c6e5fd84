// TrustRoots: the operating system's certificate roots, loaded for the PostgreSQL client's TLS.
//
// The roots come from the usual certificate file and directory (OpenSSL's defaults, overridden by
// the environment variables SSL_CERT_FILE and SSL_CERT_DIR; SSL_CERT_DIR may list several
// directories separated by colons). Certificates that fail to load or parse are skipped. The
// loaded roots are held as one PEM bundle in an anonymous in-memory file, named by a path that
// the PostgreSQL client can open (libpq reads its trusted roots from a file): nothing is written
// to disk.
//
// Immutable once loaded; share it by std::shared_ptr<const TrustRoots> between threads. The path
// stays valid as long as the object.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "store/store_error.hpp"

namespace velsar::store {

class TrustRoots {
 public:
  // Loads the roots. StoreError::NativeCerts when not a single certificate could be loaded; its
  // text is the list of load errors in debug form, e.g. ["/etc/ssl/cert.pem: No such file or
  // directory"] (an empty list prints as []).
  static std::expected<std::shared_ptr<const TrustRoots>, StoreError> load();

  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;
  ~TrustRoots();

  // A path that opens the PEM bundle of every loaded root.
  const std::string& path() const { return path_; }
  // The number of distinct certificates loaded (at least one).
  std::size_t count() const { return count_; }

 private:
  TrustRoots(int fd, std::size_t count);
  int fd_;
  std::size_t count_;
  std::string path_;
};

}  // namespace velsar::store
