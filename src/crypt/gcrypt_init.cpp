#include "crypt/gcrypt_init.hpp"

#include <gcrypt.h>

namespace velsar::crypt::detail {

void ensure_gcrypt() {
  // libgcrypt must see gcry_check_version before any other call. An application that set the
  // library up itself (secure memory, FIPS mode) keeps its settings; otherwise we finish the
  // initialisation with the defaults, which we do not change.
  static const bool initialised = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)initialised;
}

}  // namespace velsar::crypt::detail
