#include "terminal/primitives/compress/word_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kel::terminal::compress {
namespace word_planes_test {

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return v;
}

// Whole blocks, a short last block, a single word and nothing, each way
// round and at the rotations that matter (none, the cells' 2, the widest).
TEST(WordPlanes, SplitThenJoinGivesTheBytesBack) {
  const std::size_t words[] = {0, 1, 7, word_planes::kBlockWords, word_planes::kBlockWords + 1,
                               3 * word_planes::kBlockWords + 511, 397312 / 8};
  for (std::size_t n : words) {
    for (unsigned rotate : {0u, 2u, 63u}) {
      const auto original = noise(n * 8, static_cast<std::uint32_t>(n + rotate));
      auto v = original;
      word_planes::split(v, rotate);
      if (n > 1) {
        EXPECT_NE(v, original) << n << " " << rotate;
      }
      word_planes::join(v, rotate);
      EXPECT_EQ(v, original) << n << " " << rotate;
    }
  }
}

// Blocks of zero words between blocks of others (a page's blank rows between
// its text) come back as they were, and the others still move.
TEST(WordPlanes, ZeroBlocksAmongOthersRoundTrip) {
  const std::size_t b = word_planes::kBlockWords;
  for (unsigned rotate : {0u, 2u}) {
    auto original = noise(5 * b * 8 + 24, rotate + 7);
    std::memset(original.data(), 0, b * 8);                  // the first block
    std::memset(original.data() + 2 * b * 8, 0, 2 * b * 8);  // the third and fourth
    original[3 * b * 8 + 5] = 1;                             // one byte in the fourth
    auto v = original;
    word_planes::split(v, rotate);
    EXPECT_TRUE(std::all_of(v.begin(), v.begin() + b * 8, [](std::uint8_t x) { return x == 0; }));
    EXPECT_FALSE(std::equal(v.begin() + 3 * b * 8, v.begin() + 4 * b * 8, original.begin() + 3 * b * 8));
    word_planes::join(v, rotate);
    EXPECT_EQ(v, original);
  }
}

// Within a block, byte k of every rotated word comes together.
TEST(WordPlanes, BytesOfAWordGoToTheirPlanes) {
  const std::size_t n = word_planes::kBlockWords + 3;  // one whole block, then three words
  std::vector<std::uint64_t> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = std::rotl(0x0706050403020100ull | (i & 0xF0), 2);
  std::vector<std::uint8_t> v(n * 8);
  std::memcpy(v.data(), w.data(), v.size());
  word_planes::split(v, 2);
  const std::size_t whole = word_planes::kBlockWords;
  for (std::size_t k = 0; k < 8; ++k) {
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint8_t want = k == 0 ? static_cast<std::uint8_t>(i & 0xF0) : static_cast<std::uint8_t>(k);
      ASSERT_EQ(v[k * whole + i], want) << k << " " << i;
    }
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(v[whole * 8 + k * 3 + i], k == 0 ? 0 : k);
  }
}

// The layout word by word, as the header describes it: the fast road (16
// words at a time) must give these bytes at every count around its group
// size and at every rotation, and take them back.
TEST(WordPlanes, MatchesTheLayoutWordByWord) {
  const std::size_t b = word_planes::kBlockWords;
  const std::size_t words[] = {15, 16, 17, 31, 33, 47, b - 1, b + 15, b + 16, 2 * b + 17};
  for (std::size_t n : words) {
    for (unsigned rotate = 0; rotate < 64; rotate += 7) {
      const auto original = noise(n * 8, static_cast<std::uint32_t>(n * 64 + rotate));
      std::vector<std::uint8_t> want(original.size());
      for (std::size_t at = 0; at < n;) {
        const std::size_t m = std::min(b, n - at);
        for (std::size_t i = 0; i < m; ++i) {
          std::uint64_t w;
          std::memcpy(&w, original.data() + (at + i) * 8, 8);
          w = std::rotr(w, static_cast<int>(rotate));
          for (std::size_t k = 0; k < 8; ++k) want[at * 8 + k * m + i] = static_cast<std::uint8_t>(w >> (8 * k));
        }
        at += m;
      }
      auto v = original;
      word_planes::split(v, rotate);
      ASSERT_EQ(v, want) << n << " " << rotate;
      word_planes::join(v, rotate);
      ASSERT_EQ(v, original) << n << " " << rotate;
    }
  }
}

}  // namespace
}  // namespace kel::terminal::compress
