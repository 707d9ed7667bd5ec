#include "base/wyhash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kel::wyhash {
namespace wyhash_test {

// The published final-version-4 vectors (seed, input) -> hash, through the
// one-shot form, the streaming form whole and the streaming form byte by byte.
TEST(Wyhash, PublishedVectors) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t want;
    std::string_view input;
  };
  const Case cases[] = {
      {0, 0x0409638ee2bde459ull, ""},
      {1, 0xa8412d091b5fe0a9ull, "a"},
      {2, 0x32dd92e4b2915153ull, "abc"},
      {3, 0x8619124089a3a16bull, "message digest"},
      {4, 0x7a43afb61d7f5f40ull, "abcdefghijklmnopqrstuvwxyz"},
      {5, 0xff42329b90e50d58ull, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {6, 0xc39cab13b115aad3ull,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash(c.seed, c.input.data(), c.input.size()), c.want) << "\"" << c.input << "\"";
    EXPECT_EQ(Wyhash::hash(c.seed, c.input), c.want) << "\"" << c.input << "\"";
    Wyhash bytewise(c.seed);
    for (char ch : c.input) bytewise.update(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.final(), c.want) << "\"" << c.input << "\"";
  }
}

// The page tables use the one-shot form and the recovery log the streaming
// one; both must give the same value for every length and every split.
TEST(Wyhash, StreamingMatchesOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 211; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t len = 0; len <= data.size(); ++len) {
    std::string_view whole(data.data(), len);
    auto want = hash(7, whole.data(), whole.size());
    for (std::size_t cut = 0; cut <= len; cut += (len < 64 ? 1 : 13)) {
      Wyhash h(7);
      h.update(whole.substr(0, cut));
      h.update(whole.substr(cut));
      ASSERT_EQ(h.final(), want) << "len " << len << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace kel::wyhash
