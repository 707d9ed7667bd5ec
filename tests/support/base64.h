// A plain standard-alphabet base64 encoder with "=" padding, written apart
// from the system's own encoders, for tests that build protocol input (kitty
// graphics payloads, OSC bodies) and must not trust the code under test.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::test {

std::string base64Encode(std::span<const std::uint8_t> bytes);

inline std::string base64Encode(std::string_view text) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kel::test
