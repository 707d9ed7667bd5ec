// SHA-256 against the published vectors and against the plain compile-time
// implementation over every length around the block and padding edges, with
// the input fed in uneven pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/sha256.h"
#include "base/sha256_constexpr.h"

namespace sha256_test {

using namespace kel;

std::string hexOf(const sha256::Digest& d) {
  auto h = sha256::hex(d);
  return std::string(h.data(), h.size());
}

// The 56-byte input leaves no room in its 64-byte block for the padding byte and the 8-byte
// length, so padding spills into a second block.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(sha256::digest(c.input)), c.digest) << c.input.size();
}

TEST(Sha256, PiecewiseUpdatesAgreeWithThePlainImplementation) {
  // The fixed seed repeats the same bytes and cuts on every run, so a failing length can be
  // reproduced.
  std::mt19937 rng(11);
  for (std::size_t len = 0; len < 1100; ++len) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    sha256::Hasher h;
    for (std::size_t at = 0; at < s.size();) {
      // Pieces run from 1 to 130 bytes, enough to span two whole blocks, and are capped at what is
      // left, so the loop always advances and ends exactly at the size. Length 0 makes no update.
      std::size_t piece = std::min<std::size_t>(s.size() - at, 1 + rng() % 130);
      h.update(s.data() + at, piece);
      at += piece;
    }
    auto expected = sha256_constexpr::digest(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ASSERT_EQ(h.finish(), expected) << len;
  }
}

}  // namespace
