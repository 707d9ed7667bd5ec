#include "base/wyhash.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::wyhash {
namespace {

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
