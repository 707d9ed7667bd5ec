/*
 * Checks CRC-32C routines against known values and against each other. The bytewise software
 * routine is itself tied to a published vector, then serves as the reference for the faster
 * software and hardware paths. Those routines work on the raw register, while the one-shot
 * function and the incremental class give the finished checksum.
 */
#include "simd/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kel::crc32c {
namespace crc32c_test {

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Crc32c, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint32_t crc;
  };
  // RFC 3720 appendix B.4 vectors plus the usual check value.
  const std::vector<std::uint8_t> zeros(32, 0x00), ones(32, 0xFF);
  std::vector<std::uint8_t> inc(32), dec(32);
  for (int i = 0; i < 32; ++i) {
    inc[i] = static_cast<std::uint8_t>(i);
    dec[i] = static_cast<std::uint8_t>(31 - i);
  }
  EXPECT_EQ(compute(std::string_view("123456789")), 0xE3069283u);
  // With no input, the all-ones starting register is simply inverted at the end, which gives 0.
  EXPECT_EQ(compute(std::string_view("")), 0x00000000u);
  EXPECT_EQ(compute(zeros), 0x8A9136AAu);
  EXPECT_EQ(compute(ones), 0x62A8AB43u);
  EXPECT_EQ(compute(inc), 0x46DD794Eu);
  EXPECT_EQ(compute(dec), 0x113FDB5Cu);
  // The raw routine does neither inversion, so the caller passes ~0u in and inverts what comes
  // out.
  EXPECT_EQ(~Software::updateBytewise(~0u, zeros), 0x8A9136AAu);
}

// Every routine against the bytewise reference over lengths that cross the
// 16-byte step, the 48-byte stripe unit, the striped thresholds and odd tails,
// starting from arbitrary registers and at unaligned offsets.
TEST(Crc32c, AllRoutinesAgree) {
  // The buffer must hold the largest offset plus the largest length: 5 + 69990 = 69995 bytes.
  const auto data = randomBytes(70000, 7);
  const std::size_t lengths[] = {0,    1,    3,    15,   16,   17,   47,   48,   49,  255,
                                 1023, 1024, 1025, 4095, 4096, 4097, 4143, 9999, 65536, 69990};
  for (std::size_t offset : {0u, 1u, 5u}) {
    for (std::size_t n : lengths) {
      auto s = std::span(data).subspan(offset, n);
      for (std::uint32_t init : {0xFFFFFFFFu, 0u, 0x12345678u}) {
        const std::uint32_t want = Software::updateBytewise(init, s);
        SCOPED_TRACE(testing::Message() << "offset=" << offset << " n=" << n << " init=" << init);
        EXPECT_EQ(Software::updateSingle(init, s), want);
        EXPECT_EQ(Software::update(init, s), want);
        // The empty span is kept away from updateMulti; the other software routines must return
        // the register unchanged for it.
        if (n > 0) {
          EXPECT_EQ(Software::updateMulti(init, s), want);
        }
        if (hardwareAvailable()) {
          EXPECT_EQ(updateHardware(init, s), want);
        }
      }
    }
  }
}

TEST(Crc32c, IncrementalEqualsOneShot) {
  const auto data = randomBytes(20000, 11);
  const std::uint32_t want = compute(data);
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    Crc32c c;
    std::size_t pos = 0;
    while (pos < data.size()) {
      // The draw can be 0, so an empty update must leave the checksum alone. The generator is not
      // reseeded between rounds, so each round continues with new cuts.
      std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 5000);
      c.update(std::span(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(c.final(), want);
  }
}

TEST(Crc32c, ZeroShiftMatchesFeedingZeros) {
  for (std::uint64_t len : {0ull, 1ull, 2ull, 3ull, 7ull, 64ull, 1000ull, 4097ull, 123457ull}) {
    std::vector<std::uint8_t> zeros(len, 0);
    for (std::uint32_t init : {0xFFFFFFFFu, 0xDEADBEEFu, 1u}) {
      // Both sides take and return raw registers, without inversion. For length 0 the shift must
      // hand back init itself.
      EXPECT_EQ(Software::zeroShift(init, len), Software::updateBytewise(init, zeros)) << len;
    }
  }
}

}  // namespace
}  // namespace kel::crc32c
