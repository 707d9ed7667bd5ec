// SHA-256 for the process base (build records, executable digests, slugs), on
// mbedtls. Streaming: construct, update any number of times, finish once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kel::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, std::size_t n);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest digest(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::array<char, 64> hex(const Digest& d);

}  // namespace kel::sha256
