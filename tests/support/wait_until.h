// The tests' one wait: a condition polled every few milliseconds against a
// deadline; tests never sleep for a fixed time. Header only and free of
// GoogleTest, so the benchmarks' fixtures wait the same way.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kel::test {

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kel::test
