/*
 * Feeds literal configuration text to parseSshG and parseConnectTimeoutSec, and candidate
 * destinations to destinationFault, then compares each answer with a fixed expectation. parseSshG
 * gives either a complete target or one named error, while the other two answer with something
 * that tests false when there is no timeout or no fault. The tests share no state and can run in
 * any order.
 */
#include "ssh/ssh_target.h"
#include "ssh/transport_config.h"

#include <gtest/gtest.h>

namespace kel::ssh_target {
namespace ssh_target_test {

TEST(SshTargetParse, ReadsTheResolvedSettings) {
  const std::string out =
      "host box\r\nhostname 127.0.0.1\r\nuser me\r\nport 2222\r\nidentityfile ~/.ssh/id_a\r\n"
      "identityfile ~/.ssh/id_a\r\nidentitiesonly yes\r\nproxyjump none\r\nidentityagent  SSH_AUTH_SOCK \r\n"
      "connecttimeout none\r\n";
  auto t = parseSshG(out);
  ASSERT_TRUE(t) << errorName(t.error());
  EXPECT_EQ(t->hostname, "127.0.0.1");
  EXPECT_EQ(t->user, "me");
  EXPECT_EQ(t->port, 2222);
  // Repeated identityfile lines accumulate in order and duplicates are kept, so the same path is
  // expected twice.
  EXPECT_EQ(t->identity_files, (std::vector<std::string>{"~/.ssh/id_a", "~/.ssh/id_a"}));
  EXPECT_TRUE(t->identities_only);
  EXPECT_EQ(t->proxy_jump, "none");
  EXPECT_EQ(t->identity_agent, "SSH_AUTH_SOCK");
  EXPECT_FALSE(t->proxy_command);
  // CRLF and LF parse alike.
  std::string lf = out;
  std::erase(lf, '\r');
  EXPECT_EQ(*parseSshG(lf), *t);
}

TEST(SshTargetParse, RefusesIncompleteOrBadOutput) {
  struct Case {
    const char* text;
    std::optional<Error> want;
  };
  // Port 0 passes, while 65536, one above the 16-bit range, does not. A bad port is final: "port
  // ab" fails even though "port 22" follows. Keys are case-sensitive and need a space after them,
  // so a tab leaves the hostname missing.
  const Case cases[] = {
      {"hostname h\nuser u\nport 0\n", std::nullopt},
      {"hostname h\n", Error::MissingUser},
      {"user u\nport 22\nhostname \nhostname\t\n", Error::MissingHostname},
      {"hostname h\nuser u\n", Error::MissingPort},
      {"hostname h\nuser u\nport 65536\n", Error::InvalidPort},
      {"hostname h\nuser u\nport ab\nport 22\n", Error::InvalidPort},
      {"hostname h\nuser u\nport -1\n", Error::InvalidPort},
      {"Hostname h\nuser u\nport 22\n", Error::MissingHostname},
      {"hostname\th\nuser u\nport 22\n", Error::MissingHostname},
  };
  for (const auto& c : cases) {
    auto r = parseSshG(c.text);
    if (c.want) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.want) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
  // Only lower-case "yes" switches the flag on; "Yes" is no error and leaves it false.
  auto yes = parseSshG("hostname h\nuser u\nport 22\nidentitiesonly Yes\n");
  ASSERT_TRUE(yes);
  EXPECT_FALSE(yes->identities_only);
}

TEST(SshTargetParse, ConnectTimeout) {
  EXPECT_FALSE(parseConnectTimeoutSec("connecttimeout none\n"));
  EXPECT_FALSE(parseConnectTimeoutSec("connecttimeout 0\n"));
  EXPECT_FALSE(parseConnectTimeoutSec("hostname h\n"));
  EXPECT_EQ(parseConnectTimeoutSec("connecttimeout 10\r\n"), 10u);
  // The first connecttimeout line decides, so the valid 10 after "x" is not used.
  EXPECT_FALSE(parseConnectTimeoutSec("connecttimeout x\nconnecttimeout 10\n"));
  EXPECT_FALSE(parseConnectTimeoutSec("connecttimeout 4294967296\n"));
}

TEST(SshTargetCommand, DestinationFaults) {
  for (std::string_view a : {"-oProxyCommand=x", "a b", "", "a\tb", "a\x7f", "a\nb"}) {
    EXPECT_TRUE(transport_config::destinationFault(a)) << a;
  }
  for (std::string_view a : {"box", "user@host", "h\xc3\xa9", "a;b"}) EXPECT_FALSE(transport_config::destinationFault(a)) << a;
}

}  // namespace
}  // namespace kel::ssh_target
