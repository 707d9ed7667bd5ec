#include "terminal/primitives/compress/lz4.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace kel::terminal::compress::lz4 {

std::optional<std::size_t> compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  if (src.size() > max_input_size || dst.empty()) return std::nullopt;
  int cap = dst.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(dst.size());
  int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                               reinterpret_cast<char*>(dst.data()), static_cast<int>(src.size()), cap);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

Result<std::size_t> decompress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  const std::uint8_t* in = src.data();
  const std::uint8_t* in_end = in + src.size();
  std::uint8_t* out = dst.data();
  std::uint8_t* const out_start = out;
  std::uint8_t* const out_end = out + dst.size();
  auto readLength = [&](std::size_t& len) -> bool {
    for (;;) {
      if (in >= in_end) return false;
      std::uint8_t b = *in++;
      len += b;
      if (b != 255) return true;
    }
  };
  for (;;) {
    if (in >= in_end) return std::unexpected(Error::TruncatedInput);
    std::uint8_t token = *in++;
    std::size_t lit = token >> 4;
    if (lit == 15 && !readLength(lit)) return std::unexpected(Error::TruncatedInput);
    if (static_cast<std::size_t>(in_end - in) < lit) return std::unexpected(Error::TruncatedInput);
    if (static_cast<std::size_t>(out_end - out) < lit) return std::unexpected(Error::OutputTooSmall);
    std::memcpy(out, in, lit);
    out += lit;
    in += lit;
    if (in == in_end) {
      if (out != out_end) return std::unexpected(Error::OutputSizeMismatch);
      return static_cast<std::size_t>(out - out_start);
    }
    if (in_end - in < 2) return std::unexpected(Error::TruncatedInput);
    std::size_t offset = std::size_t{in[0]} | std::size_t{in[1]} << 8;
    in += 2;
    if (offset == 0 || offset > static_cast<std::size_t>(out - out_start))
      return std::unexpected(Error::InvalidOffset);
    std::size_t mlen = token & 15;
    if (mlen == 15 && !readLength(mlen)) return std::unexpected(Error::TruncatedInput);
    mlen += 4;
    if (static_cast<std::size_t>(out_end - out) < mlen) return std::unexpected(Error::OutputTooSmall);
    const std::uint8_t* match = out - offset;
    if (offset >= mlen) {
      std::memcpy(out, match, mlen);
    } else {
      // An overlapping match repeats the `offset` bytes before it. Once
      // they are copied, the output written so far is a whole number of
      // repeats and is itself the source of the next copy, twice as long
      // each time: a run of a page's zeros (hundreds of kilobytes at
      // offset 1) takes a few dozen copies, not a step per byte.
      std::memcpy(out, match, offset);
      std::size_t done = offset;
      while (done < mlen) {
        const std::size_t n = std::min(done, mlen - done);
        std::memcpy(out + done, out, n);
        done += n;
      }
    }
    out += mlen;
  }
}

}  // namespace kel::terminal::compress::lz4
