// The destination word check of the transport configuration: what an ssh
// alias or host name must look like before it reaches any command line.
//
// Not built yet: the rest of the transport configuration and the tunnel
// records (reading a tunnel record for an identity).
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace kel::transport_config {

// True (a fault) for an empty word, a leading "-", or any byte below 0x21
// or equal to 0x7F; bytes from 0x80 up are accepted.
constexpr bool destinationFault(std::string_view word) {
  if (word.empty() || word.front() == '-') return true;
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace kel::transport_config
