// The birth ledger's frames, read back by liveness code from a file other
// processes append to. The first byte holds options: bit 0 the platform, bit
// 1 asks the harness to recompute each frame's CRC so mutated bodies reach the
// body decoder. Invariants: a decoded frame lies inside the bytes given; a
// Linux root re-encodes to exactly the frame it came from; a torn tail is only ever
// the last frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "simd/crc32c.h"
#include "state/birth_ledger.h"

namespace {

namespace bl = kel::birth_ledger;
using fuzz_support::require;

std::uint32_t readU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bl::Platform platform = (data[0] & 1) ? bl::Platform::darwin : bl::Platform::linux;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 2) {
    for (std::size_t off = 0; off + 4 <= bytes.size();) {
      const std::uint32_t n = readU32(bytes.data() + off);
      if (n < 1 || n > bl::kMaxBody || off + n + 8 > bytes.size()) break;
      const std::uint32_t c = kel::crc32c::compute(std::span<const std::uint8_t>(bytes.data() + off, n + 4));
      for (int i = 0; i < 4; ++i) bytes[off + n + 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
      off += n + 8;
    }
  }

  // The same bytes as a refusal a session host tells its creator: one it
  // takes names an absolute path, all of the bytes after the head.
  const std::string_view as_told(reinterpret_cast<const char*>(data + 1), size - 1);
  if (const auto told = bl::decodeRefusal(as_told)) {
    require(!told->path.empty() && told->path.front() == '/' && told->path.size() + 5 == as_told.size(),
            "a told refusal names the path it carries");
  }

  std::vector<std::uint8_t> out(bl::kMaxFrame);
  std::size_t off = 0;
  while (off < bytes.size()) {
    bl::RecordStorage storage;
    const std::span<const std::uint8_t> rest(bytes.data() + off, bytes.size() - off);
    auto r = bl::decodeFrame(rest, rest.size(), platform, storage);
    if (!r) break;
    if (!*r) break;  // a torn tail: nothing follows it
    const auto& d = **r;
    require(d.size >= 9 && d.size <= rest.size(), "frame inside the bytes");
    // This build writes Linux ledgers only; Darwin frames are read, not written.
    const auto* root = std::get_if<bl::Root>(&d.record);
    if (root && platform == bl::Platform::linux) {
      auto n = bl::encodeRootFrame(platform, *root, out);
      require(n.has_value(), "a decoded root encodes");
      require(*n == d.size && std::memcmp(out.data(), rest.data(), *n) == 0, "root round trip");
    }
    off += d.size;
  }
  return 0;
}
