#include "crypto/tls_init.h"

#include <gtest/gtest.h>
#include <psa/crypto.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kel::tls_init {
namespace {

TEST(TlsInit, ConcurrentFirstCallsInitialiseOnce) {
  EXPECT_EQ(detail::initializeRuns(), 0u);
  std::atomic<bool> go{false};
  std::vector<int> results(8, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = kel_mbedtls_init();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(kel_mbedtls_init(), 0);
  EXPECT_EQ(detail::initializeRuns(), 1u);
  // PSA is usable afterwards.
  unsigned char out[16];
  EXPECT_EQ(psa_generate_random(out, sizeof out), PSA_SUCCESS);
}

}  // namespace
}  // namespace kel::tls_init
