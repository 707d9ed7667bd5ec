/*
 * Computes CRC-32C with either the SSE4.2 instruction or lookup tables. Crc32c::update() picks the
 * route from a processor check that is made once and cached, and carries the raw register from
 * call to call. Both routes split long inputs into three stripes, run them side by side with the
 * second and third starting from zero, and join them with zeroShift(). This works because the
 * register update is linear over XOR: the register over A then B is A's register moved across B's
 * length in zero bytes, XORed with B's register started from zero.
 */
#include "simd/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "simd/cpu_features.h"

namespace kel::crc32c {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;

using Table = std::array<std::uint32_t, 256>;
using Tables = std::array<Table, 16>;
// A 32x32 matrix over GF(2): entry i is the image of register bit i.
using Matrix = std::array<std::uint32_t, 32>;

// Moves the register across one zero byte, a bit at a time. Bits leave at the low end, and each 1
// that leaves folds the polynomial back in. For a value below 256 the result is also that byte's
// entry in the base table.
constexpr std::uint32_t shiftByte(std::uint32_t reg) {
  for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1u) ? kPoly : 0u);
  return reg;
}

constexpr Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) t[0][i] = shiftByte(i);
  for (std::size_t k = 1; k < 16; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint32_t prev = t[k - 1][i];
      // Entry [k][i] is the register after byte i and then k zero bytes, so each table extends the
      // previous one by one zero byte.
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFFu];
    }
  }
  return t;
}

constexpr std::uint32_t apply(const Matrix& m, std::uint32_t v) {
  std::uint32_t out = 0;
  // The image of v is the XOR of the images of its set bits, so the loop can stop once no bits are
  // left.
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1u) out ^= m[static_cast<std::size_t>(i)];
  }
  return out;
}

constexpr Matrix compose(const Matrix& a, const Matrix& b) {  // a after b
  Matrix r{};
  for (std::size_t i = 0; i < 32; ++i) r[i] = apply(a, b[i]);
  return r;
}

// Matrix j advances the register over 4^j zero bytes.
constexpr std::array<Matrix, 32> makeShiftMatrices() {
  std::array<Matrix, 32> m{};
  for (std::size_t i = 0; i < 32; ++i) m[0][i] = shiftByte(std::uint32_t{1} << i);
  for (std::size_t j = 1; j < 32; ++j) {
    // Squaring twice gives the fourth power, turning 4^(j-1) zero bytes into 4^j. The last matrix
    // covers 2^62 bytes and, applied twice, 2^63, which is enough for every bit of a 64-bit
    // length.
    Matrix sq = compose(m[j - 1], m[j - 1]);
    m[j] = compose(sq, sq);
  }
  return m;
}

constexpr Tables kTables = makeTables();
constexpr std::array<Matrix, 32> kShift = makeShiftMatrices();

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host: x86-64 and aarch64
}

// One 16-byte step of slicing-by-16.
inline std::uint32_t step16(std::uint32_t crc, const std::uint8_t* p) {
  const auto& t = kTables;
  crc ^= load32(p);
  // The table number is the count of bytes that still follow in the step: byte 0 has 15 after it
  // and uses t[15], byte 15 has none and uses t[0]. The old register overlaps only the first four
  // bytes.
  return t[15][crc & 0xFFu] ^ t[14][(crc >> 8) & 0xFFu] ^ t[13][(crc >> 16) & 0xFFu] ^
         t[12][crc >> 24] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^
         t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^
         t[1][p[14]] ^ t[0][p[15]];
}

inline std::uint32_t bytewise(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kTables[0][(crc ^ p[i]) & 0xFFu];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t hwSerial(std::uint32_t crc,
                                                          const std::uint8_t* p,
                                                          std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half of its result zero, so narrowing loses nothing.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return c32;
}

// The instruction has a latency of three cycles and a throughput of one, so
// three independent streams keep it busy; zeroShift() joins them.
__attribute__((target("sse4.2"))) std::uint32_t hwStriped(std::uint32_t crc,
                                                           const std::uint8_t* p,
                                                           std::size_t n) {
  // Stripes are whole 8-byte words: 1024 bytes give 42 * 8 = 336 per stripe, 1008 in all, and the
  // last 16 go through hwSerial() after the join.
  const std::size_t len = n / 24 * 8;
  const std::uint8_t* a = p;
  const std::uint8_t* b = p + len;
  const std::uint8_t* c = p + 2 * len;
  std::uint64_t ca = crc, cb = 0, cc = 0;
  for (std::size_t i = 0; i < len; i += 8) {
    std::uint64_t va, vb, vc;
    std::memcpy(&va, a + i, 8);
    std::memcpy(&vb, b + i, 8);
    std::memcpy(&vc, c + i, 8);
    ca = _mm_crc32_u64(ca, va);
    cb = _mm_crc32_u64(cb, vb);
    cc = _mm_crc32_u64(cc, vc);
  }
  std::uint32_t r = Software::zeroShift(static_cast<std::uint32_t>(ca), len) ^
                    static_cast<std::uint32_t>(cb);
  r = Software::zeroShift(r, len) ^ static_cast<std::uint32_t>(cc);
  return hwSerial(r, p + 3 * len, n - 3 * len);
}
#endif

bool detectHardware() {
#if defined(__x86_64__)
  return cpu_features::present().sse42;
#else
  return false;
#endif
}

// Read through a function so that static initialisers elsewhere see it set.
bool hardware() {
  static const bool present = detectHardware();
  return present;
}

}  // namespace

std::uint32_t Software::updateBytewise(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  return bytewise(state, bytes.data(), bytes.size());
}

std::uint32_t Software::updateSingle(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 16) {
    state = step16(state, p);
    p += 16;
    n -= 16;
  }
  return bytewise(state, p, n);
}

std::uint32_t Software::updateMulti(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t len = n / 48 * 16;
  const std::uint8_t* a = bytes.data();
  const std::uint8_t* b = a + len;
  const std::uint8_t* c = a + 2 * len;
  std::uint32_t ca = state, cb = 0, cc = 0;
  for (std::size_t i = 0; i < len; i += 16) {
    ca = step16(ca, a + i);
    cb = step16(cb, b + i);
    cc = step16(cc, c + i);
  }
  // The tail is folded into the third stripe before the join, unlike in hwStriped(), so the
  // earlier stripes must move across c_len, not len. For 4096 bytes len is 1360 and c_len 1376.
  // Below 48 bytes len is 0 and updateSingle() reads the whole input.
  const std::size_t c_len = n - 2 * len;
  cc = updateSingle(cc, bytes.subspan(3 * len));
  return zeroShift(zeroShift(ca, len) ^ cb, c_len) ^ cc;
}

std::uint32_t Software::update(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kStripeThreshold ? updateMulti(state, bytes)
                                          : updateSingle(state, bytes);
}

std::uint32_t Software::zeroShift(std::uint32_t state, std::uint64_t len) {
  // Bit k of len stands for 2^k zero bytes: 4^(k/2) once, or twice when k is odd.
  for (unsigned k = 0; len != 0 && k < 64; ++k, len >>= 1) {
    if ((len & 1u) == 0) continue;
    // For len = 8 only bit 3 is set, so kShift[1], worth 4 zero bytes, is applied twice.
    const Matrix& m = kShift[k / 2];
    state = apply(m, state);
    if (k & 1u) state = apply(m, state);
  }
  return state;
}

bool hardwareAvailable() { return hardware(); }

std::uint32_t updateHardware(std::uint32_t state, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  // Nothing here checks for SSE4.2, and the instruction faults on a processor without it.
  if (bytes.size() >= 1024) return hwStriped(state, bytes.data(), bytes.size());
  return hwSerial(state, bytes.data(), bytes.size());
#else
  return Software::update(state, bytes);
#endif
}

void Crc32c::update(std::span<const std::uint8_t> bytes) {
  state_ = hardware() ? updateHardware(state_, bytes) : Software::update(state_, bytes);
}

std::uint32_t compute(std::span<const std::uint8_t> bytes) {
  // Empty input leaves the register at all ones, so its checksum is 0.
  Crc32c c;
  c.update(bytes);
  return c.final();
}

}  // namespace kel::crc32c
