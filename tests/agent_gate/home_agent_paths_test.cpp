// The home agent's socket names: the source's forward listener and the ssh
// forwarding argument that joins it to a target's broker.
#include "agent_gate/home_agent_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::home_agent_paths {
namespace home_agent_paths_test {

TEST(HomeAgentPaths, ListenerNamesTheSlotAndTheMasterInstance) {
  home_agent_wire::Digest instance{};
  instance.fill(0xfb);
  auto p = listener("/h/", 7, instance);
  ASSERT_TRUE(p) << errorName(p.error());
  // 32 bytes are 43 unpadded base64url characters; 0xfb 0xfb opens with "-_".
  const std::string prefix = "/h/a/f7-";
  ASSERT_EQ(p->substr(0, prefix.size()), prefix);
  const std::string encoded = p->substr(prefix.size(), p->size() - prefix.size() - 5);
  EXPECT_EQ(encoded.size(), 43u);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(encoded.substr(0, 2), "-_");
  EXPECT_EQ(p->substr(p->size() - 5), ".sock");
  EXPECT_EQ(*listener("/", 0, instance), "/a/f0-" + encoded + ".sock");

  struct Case {
    std::string home;
    std::uint8_t slot;
    Error error;
  } cases[] = {
      {"/h", 64, Error::InvalidMessage},
      {"relative", 1, Error::InvalidMessage},
      {"/h/./x", 1, Error::InvalidMessage},
      // "/a/f63-" + 43 + ".sock" is 55 bytes: a 53-byte home makes 108.
      {"/" + std::string(52, 'h'), 63, Error::SocketPathTooLong},
  };
  for (const auto& c : cases) {
    auto r = listener(c.home, c.slot, instance);
    ASSERT_FALSE(r) << c.home;
    EXPECT_EQ(r.error(), c.error) << c.home;
  }
  auto fits = listener("/" + std::string(51, 'h'), 63, instance);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 107u);
}

TEST(HomeAgentPaths, ForwardSpecEscapesColonsAndBackslashes) {
  EXPECT_EQ(*forwardSpec("/h/a/f1-x.sock", "/t/a/hab.sock"), "/h/a/f1-x.sock:/t/a/hab.sock");
  EXPECT_EQ(*forwardSpec("/h:1/a\\b.sock", "/t:/x.sock"), "/h\\:1/a\\\\b.sock:/t\\:/x.sock");
  EXPECT_EQ(forwardSpec(std::string(108, 'a'), "/t").error(), Error::SocketPathTooLong);
  EXPECT_EQ(forwardSpec("/t", std::string(108, 'a')).error(), Error::SocketPathTooLong);
  EXPECT_TRUE(forwardSpec(std::string(107, 'a'), std::string(107, 'b')));
}

}  // namespace
}  // namespace kel::home_agent_paths
