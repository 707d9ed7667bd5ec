#include "crypto/tls_init.h"

#include <gtest/gtest.h>
#include <psa/crypto.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kel::tls_init {
namespace tls_init_test {

// The first calls must race in a process where nothing has initialised yet,
// whatever else this binary ran before: the threadsafe death-test style runs
// the body in a freshly executed copy of the binary. Exit codes say what broke.
TEST(TlsInit, ConcurrentFirstCallsInitialiseOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (detail::initializeRuns() != 0) std::_Exit(2);  // not a fresh process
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
        for (int r : results) {
          if (r != 0) std::_Exit(3);
        }
        if (kel_mbedtls_init() != 0) std::_Exit(3);
        if (detail::initializeRuns() != 1) std::_Exit(4);
        unsigned char out[16];
        if (psa_generate_random(out, sizeof out) != PSA_SUCCESS) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// In this process, whichever test came first: every call answers the same and
// the one-time work has run exactly once.
TEST(TlsInit, LaterCallsReuseTheFirstResult) {
  EXPECT_EQ(kel_mbedtls_init(), 0);
  EXPECT_EQ(kel_mbedtls_init(), 0);
  EXPECT_EQ(detail::initializeRuns(), 1u);
}

}  // namespace
}  // namespace kel::tls_init
