// Makes libgcrypt usable by this component. Private to velsar_crypt.
#pragma once

namespace velsar::crypt::detail {

// Initialises libgcrypt once per process unless the application has already finished its own
// initialisation. Thread-safe; cheap after the first call.
void ensure_gcrypt();

}  // namespace velsar::crypt::detail
