/*
 * Gathers PEM certificates from one file and from a colon-separated list of directories, drops
 * duplicates, and writes the rest as one bundle into an anonymous memory file. A Collector lives
 * for the length of load() and holds the bundle, the certificates seen and the load errors; the
 * errors surface only when no certificate was found at all. The finished object owns the
 * descriptor and its path names that descriptor, so the two end together.
 */
#include "store/trust_roots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/format.hpp"

namespace velsar::store {

namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Takes the newest error and empties OpenSSL's per-thread queue, so that one file's failure is not
// reported against the next.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unreadable certificate";
}

// Collects the distinct certificates (by their DER bytes) of PEM files, and the load errors.
class Collector {
 public:
  void load_file(const fs::path& file) {
    // A directory of roots names most files twice (by name and by subject hash): read each once.
    std::error_code canon_ec;
    // A path that cannot be resolved is not dropped here: it goes on to the open below, which
    // records the error.
    const fs::path canonical = fs::canonical(file, canon_ec);
    if (!canon_ec && !files_read_.insert(canonical.string()).second) return;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
      ERR_clear_error();
      errors_.push_back(file.string() + ": " + std::strerror(errno != 0 ? errno : EIO));
      return;
    }
    std::size_t found = 0;
    for (;;) {
      std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      // Counted before the duplicate check, so a file that repeats known certificates is not
      // reported as holding none.
      ++found;
      unsigned char* der = nullptr;
      const int len = i2d_X509(cert.get(), &der);
      if (len <= 0) continue;
      std::string key(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
      OPENSSL_free(der);
      if (!seen_.insert(std::move(key)).second) continue;
      BIO* mem = BIO_new(BIO_s_mem());
      if (mem != nullptr && PEM_write_bio_X509(mem, cert.get()) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(mem, &data);
        if (n > 0) pem_.append(data, static_cast<std::size_t>(n));
      }
      // The memory BIO owns the bytes behind data, so it is freed only after they are appended.
      BIO_free(mem);
    }
    // The end of the file shows as a "no start line" error; anything else before the first
    // certificate means the file held none we could read.
    const unsigned long last = ERR_peek_last_error();
    // Reading ends with a null certificate in either case, so the error tells them apart: two
    // certificates and then the end of the file add no error, while two followed by a damaged
    // block keep both and add one.
    const bool clean_end = last != 0 && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (found == 0) {
      errors_.push_back(file.string() + ": " + openssl_reason());
    } else if (!clean_end && last != 0) {
      errors_.push_back(file.string() + ": " + openssl_reason());
    }
    ERR_clear_error();
  }

  void load_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      errors_.push_back(dir.string() + ": " + ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        errors_.push_back(dir.string() + ": " + ec.message());
        return;
      }
      std::error_code type_ec;
      if (!fs::is_regular_file(it->path(), type_ec)) continue;  // links are followed
      load_file(it->path());
    }
  }

  std::size_t count() const { return seen_.size(); }
  const std::string& pem() const { return pem_; }

  // The debug form of the error list: ["a", "b"].
  std::string errors_text() const {
    std::string out = "[";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += ", ";
      out += core::quoted(errors_[i]);
    }
    out += "]";
    return out;
  }

 private:
  std::set<std::string> seen_;
  std::set<std::string> files_read_;
  std::string pem_;
  std::vector<std::string> errors_;
};

}  // namespace

std::expected<std::shared_ptr<const TrustRoots>, StoreError> TrustRoots::load() {
  Collector roots;
  const char* file = std::getenv("SSL_CERT_FILE");
  // A variable set to the empty string counts as unset.
  if (file == nullptr || *file == '\0') file = X509_get_default_cert_file();
  roots.load_file(file);

  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (dirs == nullptr || *dirs == '\0') dirs = X509_get_default_cert_dir();
  std::string_view rest(dirs);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) roots.load_directory(fs::path(std::string(dir)));
    // With "/a::/b" the passes see "/a", an empty part that is skipped, and "/b"; with no colon
    // left the rest becomes empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (roots.count() == 0) return std::unexpected(StoreError::native_certs(roots.errors_text()));

  const int fd = ::memfd_create("velsar-pg-roots", MFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(StoreError::native_certs(
        core::quoted(std::string("cannot hold the roots in memory: ") + std::strerror(errno))));
  }
  std::string_view left = roots.pem();
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(StoreError::native_certs(
          core::quoted(std::string("cannot hold the roots in memory: ") + std::strerror(err))));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::shared_ptr<const TrustRoots>(new TrustRoots(fd, roots.count()));
}

// Opening the path gives a new file offset at the start, although the writes left this
// descriptor's own offset at the end. The path goes through self, so it means this bundle only
// inside this process.
TrustRoots::TrustRoots(int fd, std::size_t count)
    : fd_(fd), count_(count), path_("/proc/self/fd/" + std::to_string(fd)) {}

TrustRoots::~TrustRoots() { ::close(fd_); }

}  // namespace velsar::store
