/*
 * Checks BLAKE3 hashing against published digests and against the b3sum program when one is
 * installed. The parameterized tests run once per bulk routine: the fixture caps the width before
 * the body and lifts the cap afterwards, and that cap is state shared by the whole process.
 * Generated input goes through the one-shot hash or through a hasher fed in pieces, and the
 * results are compared as hex text. Tests that need b3sum write the same bytes to a temporary file
 * and skip themselves when the tool is not found.
 */
#include "simd/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "base/env_vars.h"
#include "support/temp_home.h"

namespace kel::blake3 {
namespace blake3_test {

// The period 251 is prime, so it never lines up with 64-byte blocks or 1024-byte chunks.
// Neighbouring chunks therefore differ, and mixing up their order would change the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

// b3sum from PATH, the reference these tests compare against.
std::string b3sum() {
  // Walks the colon-separated entries in order and returns the first executable match. An empty
  // result means no tool was found, and callers skip on it.
  std::string_view rest = env_vars::get(env_vars::Var::PATH).value_or("/usr/bin:/bin");
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string candidate = std::string(rest.substr(0, colon)) + "/b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// The published default-hash vectors (input byte i is i % 251).
struct Vector {
  std::size_t len;
  std::string_view hash;
};
// Order matters: the split test uses entry 4 (1025 bytes), entry 6 (2049 bytes) and the last one
// (102400 bytes) by position.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// Every bulk routine this processor runs, widest last; the cap is lifted afterwards.
class Blake3Width : public testing::TestWithParam<Width> {
 protected:
  void SetUp() override {
    // The comparison relies on Width values being ordered from narrow to wide. The skip returns
    // from here, so the cap is not touched and the test body does not run.
    if (GetParam() > widestAvailable()) GTEST_SKIP() << "processor lacks this routine";
    limitWidth(GetParam());
  }
  // Runs after skipped tests too. Leaving a lower cap in place would make later tests in this
  // process use a narrower routine than they expect.
  void TearDown() override { limitWidth(Width::avx512); }
};

INSTANTIATE_TEST_SUITE_P(Routines, Blake3Width,
                         testing::Values(Width::portable, Width::avx2, Width::avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case Width::portable: return "portable";
                             case Width::avx2: return "avx2";
                             case Width::avx512: return "avx512";
                           }
                           return "unknown";
                         });

TEST_P(Blake3Width, PublishedVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(toHex(hash(pattern(v.len))), v.hash) << "len=" << v.len;
  }
}

// Feeding the same bytes in pieces of every awkward size gives the same digest,
// whatever boundary (block, chunk, eight-chunk batch) the pieces straddle.
TEST_P(Blake3Width, IncrementalUpdateIsSplitInvariant) {
  const auto data = pattern(102400);
  const std::string_view want = kVectors[std::size(kVectors) - 1].hash;
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 8191u, 8192u, 8193u, 50000u}) {
    Hasher h;
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
      // The min trims the last piece, since subspan must not reach past the end: with 1000-byte
      // pieces, the final one is 400 bytes.
      h.update(std::span(data).subspan(pos, std::min(piece, data.size() - pos)));
    }
    EXPECT_EQ(toHex(h.finalize()), want) << "piece=" << piece;
  }
  // finalize() leaves the hasher usable.
  Hasher h;
  h.update(std::span(data).first(1025));
  EXPECT_EQ(toHex(h.finalize()), kVectors[4].hash);
  // 1025 + 1024 = 2049 bytes in total, so the digest matches entry 6 only if the earlier
  // finalize() left the state unchanged.
  h.update(std::span(data).subspan(1025, 1024));
  EXPECT_EQ(toHex(h.finalize()), kVectors[6].hash);
}

TEST(Blake3, ExtendedOutputAgreesWithB3sum) {
  const std::string tool = b3sum();
  if (tool.empty()) GTEST_SKIP() << "b3sum not installed (scripts/setup installs it)";
  kel::test::TempDir dir;
  for (std::size_t len : {0u, 1025u, 102400u}) {
    const std::string path = dir.file("in.bin");
    const auto data = pattern(len);
    kel::test::writeFile(path, std::string(data.begin(), data.end()));
    Hasher h;
    h.update(data);
    // 131 is two 64-byte output blocks plus 3 bytes, so the output has to continue past the first
    // block and stop inside the third.
    std::vector<std::uint8_t> out(131);
    h.finalize(std::span(out));
    auto r = kel::test::run({tool, "--no-names", "-l", "131", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hexOf(out) + "\n", r.out) << "len=" << len;
    // The first 32 bytes of extended output are the default digest, whatever length was asked for.
    EXPECT_EQ(hexOf(std::span(out).first(32)), toHex(h.finalize()));
  }
}

// Random contents at sizes around every tree shape, up to several MiB.
TEST_P(Blake3Width, RandomFilesAgreeWithB3sum) {
  const std::string tool = b3sum();
  if (tool.empty()) GTEST_SKIP() << "b3sum not installed (scripts/setup installs it)";
  kel::test::TempDir dir;
  // The fixed seed gives the same file contents on each run and for each routine, so a failure can
  // be repeated.
  std::mt19937 rng(12);
  const std::size_t sizes[] = {7,     64,    1024,  9216,   9217,   65536 + 3,
                               333333, 1u << 20, (3u << 20) + 12345};
  for (std::size_t n : sizes) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string path = dir.file("r.bin");
    kel::test::writeFile(path, data);
    auto r = kel::test::run({tool, "--no-names", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(toHex(hash(data)) + "\n", r.out) << "n=" << n;
  }
}

}  // namespace
}  // namespace kel::blake3
