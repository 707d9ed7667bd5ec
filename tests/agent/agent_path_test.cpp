#include "agent/agent_path.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/host_signing_policy.h"

namespace kel::agent_path {
namespace {

TEST(AgentPath, SockPathTable) {
  struct Case {
    std::string home, handle;
    Result<std::string> want;
  } cases[] = {
      {"/", "s1", "/agent/s1.sock"},
      {"///", "s1", "/agent/s1.sock"},
      {"/h/", "s1", "/h/agent/s1.sock"},
      {"/a b", "s1", "/a b/agent/s1.sock"},
      {"~/x", "s_1-2", "~/x/agent/s_1-2.sock"},
      {"a b", "s1", fail(Error::InvalidRemoteHome)},
      {"", "s1", fail(Error::InvalidRemoteHome)},
      {"/a/../b", "s1", fail(Error::InvalidRemoteHome)},
      {"/a\tb", "s1", fail(Error::InvalidRemoteHome)},
      {std::string(2049, 'a'), "s1", fail(Error::InvalidRemoteHome)},
      {"/h", std::string(65, 'a'), fail(Error::InvalidShellIdentity)},
      {"/h", "s.1", fail(Error::InvalidShellIdentity)},
      {"/h", "", fail(Error::InvalidShellIdentity)},
  };
  for (const auto& c : cases) EXPECT_EQ(agentSockPath(c.home, c.handle), c.want) << c.home << " " << c.handle;
  EXPECT_TRUE(agentSockPath("/" + std::string(2047, 'a'), std::string(64, 'b')));
  EXPECT_TRUE(isSafeAgentHandle(std::string(64, 'a')));
}

TEST(AgentPath, SafeHomeTable) {
  for (const char* bad : {"..", "../x", "x/..", "a/../b", "a/", ""}) EXPECT_FALSE(isSafeHome(bad, false)) << bad;
  EXPECT_FALSE(isSafeHome(std::string(2049, 'a'), false));
  EXPECT_TRUE(isSafeHome(std::string(2048, 'a'), false));
  for (const char* good : {"~/x", "a/..b", "/h", "x"}) EXPECT_TRUE(isSafeHome(good, false)) << good;
  EXPECT_FALSE(isSafeHome("/a b", false));
  EXPECT_TRUE(isSafeHome("/a b", true));
}

TEST(HostSigningPolicy, ValidPathTable) {
  EXPECT_TRUE(host_signing_policy::validPath("/a/b"));
  EXPECT_TRUE(host_signing_policy::validPath("/caf\xc3\xa9"));
  for (const char* bad : {"/", "/a//b", "/a/./b", "/a/../b", "/a/", "a/b", "/a\tb", "/a\x7f", "/\xc3", ""}) {
    EXPECT_FALSE(host_signing_policy::validPath(bad)) << bad;
  }
  EXPECT_TRUE(host_signing_policy::validPath("/" + std::string(1023, 'a')));
  EXPECT_FALSE(host_signing_policy::validPath("/" + std::string(1024, 'a')));
}

}  // namespace
}  // namespace kel::agent_path
