/*
 * Computes the streaming hash: update absorbs 48-byte blocks into three lanes and final folds in
 * what is still buffered. final changes no member, so absorbing can go on after it.
 */
#include "base/wyhash.h"

namespace kel::wyhash {

using namespace detail;

Wyhash::Wyhash(std::uint64_t seed) {
  state_[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
  state_[1] = state_[0];
  state_[2] = state_[0];
}

void Wyhash::round(const unsigned char* block) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t a = read8(block + 16 * i);
    std::uint64_t b = read8(block + 16 * i + 8);
    state_[i] = mix(a ^ kSecret[i + 1], b ^ state_[i]);
  }
}

void Wyhash::update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t len = bytes.size();
  total_len_ += len;
  // A buffer filled exactly to 48 bytes is not absorbed yet, because these may be the last bytes.
  if (len <= buf_.size() - buf_len_) {
    if (len != 0) std::memcpy(buf_.data() + buf_len_, in, len);
    buf_len_ += len;
    return;
  }
  std::size_t i = 0;
  if (buf_len_ > 0) {
    i = buf_.size() - buf_len_;
    std::memcpy(buf_.data() + buf_len_, in, i);
    round(buf_.data());
    buf_len_ = 0;
  }
  // Always keep at least one byte back: the final step needs the last bytes.
  while (i + 48 < len) {
    round(in + i);
    i += 48;
  }
  std::size_t rest = len - i;
  // When i is below 48 the loop did not run and the buffer still ends with the block just
  // absorbed, so nothing needs copying. With 40 bytes buffered and 10 added, i is 8, rest is 2,
  // and the 14 preceding bytes already sit at 34 to 47.
  if (rest < 16 && i >= 48) {
    // The final step reads the 16 bytes before the end; keep the ones that
    // precede the short tail at the end of the buffer.
    std::size_t pre = 16 - rest;
    std::memcpy(buf_.data() + buf_.size() - pre, in + i - pre, pre);
  }
  std::memcpy(buf_.data(), in + i, rest);
  buf_len_ = rest;
}

std::uint64_t Wyhash::final() const {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t s0 = state_[0];
  const unsigned char* input = buf_.data();
  if (total_len_ <= 16) {
    std::size_t n = buf_len_;
    if (n >= 4) {
      std::size_t end = n - 4;
      // 0 for 4 to 7 bytes, 4 for 8 to 15, 8 for 16, so the four reads overlap but cover every
      // byte.
      std::size_t quarter = (n >> 3) << 2;
      a = (read4(input) << 32) | read4(input + quarter);
      b = (read4(input + end) << 32) | read4(input + end - quarter);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(input[0]) << 16) |
          (static_cast<std::uint64_t>(input[n >> 1]) << 8) | input[n - 1];
    }
  } else {
    unsigned char scratch[16];
    std::size_t n = buf_len_;
    const unsigned char* last16;  // the 16 bytes ending the input
    if (n < 16) {
      std::size_t pre = 16 - n;
      std::memcpy(scratch, buf_.data() + buf_.size() - pre, pre);
      std::memcpy(scratch + pre, buf_.data(), n);
      last16 = scratch;
    } else {
      last16 = input + n - 16;
    }
    // Up to 48 bytes no round has run, the lanes are equal, and this leaves s0 unchanged.
    s0 ^= state_[1] ^ state_[2];
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      s0 = mix(read8(input + i) ^ kSecret[1], read8(input + i + 8) ^ s0);
    }
    a = read8(last16);
    b = read8(last16 + 8);
  }
  a ^= kSecret[1];
  b ^= s0;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ static_cast<std::uint64_t>(total_len_), b ^ kSecret[1]);
}


}  // namespace kel::wyhash
