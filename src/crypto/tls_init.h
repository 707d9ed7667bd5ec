// Process-wide initialisation of mbedtls for the TLS and provider-token code
// (push gateway and push client). mbedtls fills several global tables lazily
// on first use, which is unsafe when two threads make that first use at once,
// and its PSA layer must be initialised before any key is used.
//
// kel_mbedtls_init runs the one-time work exactly once per process, whichever
// thread asks first (pthread_once); every entry into TLS or token code calls
// it before touching mbedtls. Any number of threads may call it at once.
#pragma once

#include <cstdint>

namespace kel::tls_init {

// 0 when mbedtls and PSA are ready; otherwise the PSA error code (or the
// once-mechanism's error number). Every call returns the same status; a
// failure is never retried. Callers treat non-zero as a failure of the
// operation they were about to start.
int kel_mbedtls_init();

namespace detail {
// How many times the one-time work ran (for tests).
// Defined in test builds only, where tests read it.
std::uint32_t initializeRuns();
}  // namespace detail

}  // namespace kel::tls_init
