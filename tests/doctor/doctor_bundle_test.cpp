// The bundle's redaction table and its log-tail rule, its reachability
// text and its report with every value redacted.
#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "doctor/doctor_bundle.h"
#include "doctor/doctor_redact.h"
#include "support/temp_home.h"

namespace kel::doctor_bundle {
namespace doctor_bundle_test {

using doctor_redact::redact;

TEST(DoctorRedact, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"password=hunter2\n", "password=<redacted>\n"},
      {"Authorization: Bearer abc", "Authorization: <redacted>"},
      {"KEL_PUSH_GATEWAY_TOKEN=t0k\r\n", "KEL_PUSH_GATEWAY_TOKEN=<redacted>\n"},
      {"GET /x?token=abc&y=1\n", "GET /x?token=<redacted>\n"},
      {"GET /x?a=1&access_token=abc\n", "GET /x?a=1&access_token=<redacted>\n"},
      {"token_present=true\n", "token_present=true\n"},
      {"passwd=x\n", "passwd=<redacted>\n"},
      {"my_password=x\n", "my_password=<redacted>\n"},
      {"X-Api-Key: k\n", "X-Api-Key: <redacted>\n"},
      {"client_secret=s\n", "client_secret=<redacted>\n"},
      {"PASSWORD=x", "PASSWORD=<redacted>"},
      {"secret:x", "secret: <redacted>"},
      {"host: a, secret = v\n", "host: a, secret =<redacted>\n"},
      {"export OSC7577_TOKEN=v\n", "export OSC7577_TOKEN=<redacted>\n"},
      {"{\"token\":\"v\",\"other\":1}\n", "{\"token\": <redacted>\n"},
      {"token=a password=b\n", "token=<redacted>\n"},
      {"plain line\r\n", "plain line\r\n"},
      {"  =x\n", "  =x\n"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB\n-----END OPENSSH PRIVATE KEY-----\n",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"-----END RSA PRIVATE KEY-----\n", "-----END RSA PRIVATE KEY-----\n"},
      {"-----BEGIN RSA PRIVATE KEY-----\nA\nB", "-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(DoctorBundle, LogTailRule) {
  test::TempDir dir;
  const std::string path = dir.file("log");
  EXPECT_FALSE(*readLogTailIfPresent(path));
  std::string whole(kMemberMax, 'a');
  whole[10] = '\n';
  test::writeFile(path, whole);
  EXPECT_EQ(**readLogTailIfPresent(path), whole);
  // One byte more: the first partial line of the last 4 MiB goes too.
  std::string over = "x" + whole;
  test::writeFile(path, over);
  const std::string kept = **readLogTailIfPresent(path);
  const std::uint64_t dropped = 1 + 11;
  EXPECT_EQ(kept, "[kel doctor: dropped the first " + std::to_string(dropped) + " of " +
                      std::to_string(over.size()) + " bytes]\n" + over.substr(dropped));
  test::writeFile(path, std::string(5 << 20, 'z'));
  EXPECT_EQ(**readLogTailIfPresent(path), "[kel doctor: dropped the first 5242880 of 5242880 bytes]\n");
  test::writeFile(path, std::string(kMemberMax + 1, 'z'));
  EXPECT_EQ(readFileIfPresent(path).error(), Error::StreamTooLong);
  test::writeFile(path, std::string(kMemberMax, 'z'));
  EXPECT_EQ((*readFileIfPresent(path))->size(), kMemberMax);
}

TEST(DoctorBundle, ReachabilityAndRedactedReport) {
  doctor::CheckResult push;
  push.step = doctor::Step::push_config;
  push.summary = "push: unconfigured gateway=unset source=unset token=absent (local home)";
  push.rows_json = R"j([{"backing_id":"s1.g1","token":"abc","note":"password=x"}])j";
  EXPECT_EQ(formatReachability({push}), "pipeline did not produce ssh_master / rpc_tunnel steps\n");
  doctor::CheckResult ssh;
  ssh.step = doctor::Step::ssh_master;
  ssh.summary = "skipped (local target)";
  EXPECT_EQ(formatReachability({push, ssh}), "ssh_master: pass \u2014 skipped (local target)\n");
  const std::string report = redactedReport({push, ssh});
  const std::string line = report.substr(0, report.size() - 1);
  auto tree = strict_json::parseTree(line);
  ASSERT_TRUE(tree) << report;
  ASSERT_EQ(tree->root().count, 2u);
  EXPECT_EQ(tree->root().items[0].find("summary")->text, "push: unconfigured gateway=unset source=unset token=<redacted>");
  const auto* rows = tree->root().items[0].find("rows");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->items[0].find("token")->text, "<redacted>");
  EXPECT_EQ(rows->items[0].find("note")->text, "password=<redacted>");
  EXPECT_EQ(rows->items[0].find("backing_id")->text, "s1.g1");
}

}  // namespace
}  // namespace kel::doctor_bundle
