#include "crypto/tls_init.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/ecp.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <psa/crypto.h>
#include <pthread.h>

#include <atomic>

namespace kel::tls_init {

namespace {

pthread_once_t g_initialized = PTHREAD_ONCE_INIT;
// Before the one-time work has run: PSA_ERROR_BAD_STATE.
std::int32_t g_init_status = PSA_ERROR_BAD_STATE;
std::atomic<std::uint32_t> g_runs{0};

void initialize() {
  g_runs.fetch_add(1, std::memory_order_relaxed);
  // Each fills its static list on first call; doing it here, under the once
  // guard, makes later calls from any thread read-only.
  (void)mbedtls_cipher_list();
  (void)mbedtls_ecp_grp_id_list();
  (void)mbedtls_ssl_list_ciphersuites();
  // Setting an AES key runs, once, mbedtls's detection of AES hardware
  // support, which it caches globally. The key serves no other purpose.
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  static constexpr unsigned char kZeroKey[16] = {};
  (void)mbedtls_aes_setkey_enc(&aes, kZeroKey, 128);
  mbedtls_aes_free(&aes);
  g_init_status = psa_crypto_init();
}

}  // namespace

int kel_mbedtls_init() {
  int rc = pthread_once(&g_initialized, initialize);
  if (rc != 0) return rc;
  return g_init_status;
}

#if defined(KEL_TEST_SEAMS)
std::uint32_t detail::initializeRuns() { return g_runs.load(std::memory_order_relaxed); }
#endif

}  // namespace kel::tls_init
