// 64-bit Wyhash (final version 4), one-shot and streaming. Its values are
// stored: they decide where entries sit inside a terminal page buffer and
// they key recovery-log sessions, so they must stay the same across builds.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kel::wyhash {

namespace detail {
inline constexpr std::uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                             0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};
inline void mum(std::uint64_t& a, std::uint64_t& b) {
  unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
  a = static_cast<std::uint64_t>(x);
  b = static_cast<std::uint64_t>(x >> 64);
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  mum(a, b);
  return a ^ b;
}
inline std::uint64_t read8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t read4(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace detail

inline std::uint64_t hash(std::uint64_t seed, const void* data, std::size_t len) {
  using namespace detail;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint64_t state[3];
  state[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
  state[1] = state[2] = state[0];
  std::uint64_t a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      std::size_t end = len - 4;
      std::size_t quarter = (len >> 3) << 2;
      a = (read4(in) << 32) | read4(in + quarter);
      b = (read4(in + end) << 32) | read4(in + end - quarter);
    } else if (len > 0) {
      a = (std::uint64_t{in[0]} << 16) | (std::uint64_t{in[len >> 1]} << 8) | in[len - 1];
      b = 0;
    }
  } else {
    std::size_t i = 0;
    if (len >= 48) {
      while (i + 48 < len) {
        for (int r = 0; r < 3; ++r) {
          std::uint64_t x = read8(in + i + 8 * (2 * r));
          std::uint64_t y = read8(in + i + 8 * (2 * r + 1));
          state[r] = mix(x ^ kSecret[r + 1], y ^ state[r]);
        }
        i += 48;
      }
      state[0] ^= state[1] ^ state[2];
    }
    const std::uint8_t* rest = in + i;
    std::size_t rest_len = len - i;
    for (std::size_t j = 0; j + 16 < rest_len; j += 16)
      state[0] = mix(read8(rest + j) ^ kSecret[1], read8(rest + j + 8) ^ state[0]);
    a = read8(in + len - 16);
    b = read8(in + len - 8);
  }
  a ^= kSecret[1];
  b ^= state[0];
  mum(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}


// Streaming form: the same value as hash() over the concatenation of every
// update. Copyable: a copy continues from the same absorbed prefix.
class Wyhash {
 public:
  explicit Wyhash(std::uint64_t seed = 0);
  void update(std::string_view bytes);
  // The hash of everything absorbed so far; the hasher can keep absorbing.
  std::uint64_t final() const;
  static std::uint64_t hash(std::uint64_t seed, std::string_view bytes) {
    Wyhash h(seed);
    h.update(bytes);
    return h.final();
  }

 private:
  void round(const unsigned char* block);
  std::array<std::uint64_t, 3> state_{};
  std::array<unsigned char, 48> buf_{};
  std::size_t buf_len_ = 0;
  std::size_t total_len_ = 0;
};

}  // namespace kel::wyhash
