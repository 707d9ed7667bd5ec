// `kel which` and `kel label`: the built binary against the real server on a
// temporary home, and `kel which $$` typed inside a real session host's
// shell.
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/shell_home.h"
#include "support/build_paths.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel {
namespace verbs_which_label_test {

using nlohmann::json;
using test::ShellHome;

// Runs the built binary as its own process with KEL_HOME set to the test's home, so status,
// standard output and standard error can be compared exactly. The tests that have a ShellHome and
// call from outside a shell go through it. The test without a daemon and the one typed into a
// hosted shell build their own commands.
test::RunResult kel(const ShellHome& h, std::vector<std::string> args) {
  // `args` is a copy, so putting the binary in front leaves the caller's vector as it was; the
  // loops below still print theirs afterwards.
  args.insert(args.begin(), KEL_BINARY);
  return test::run(args, {"KEL_HOME=" + h.home.path()});
}

TEST(LabelVerb, SetsAndPrintsLabels) {
  ShellHome h({ShellHome::makeSlot("s3.g2")});
  auto empty = kel(h, {"label", "s3.g2"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // Having no labels is a success: the notice goes to standard error and the status stays 0.
  EXPECT_EQ(empty.err, "no labels on this backing\n");
  auto set = kel(h, {"label", "s3.g2", "b=2"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "b=2\n");
  auto two = kel(h, {"label", "s3.g2", "a=1", "c="});
  // New pairs merge with the stored ones: b=2 survives from the call before, the whole set prints
  // in key order, and `c=` stores an empty value.
  EXPECT_EQ(two.out, "a=1\nb=2\nc=\n");
  EXPECT_EQ(kel(h, {"label", "s3.g2"}).out, "a=1\nb=2\nc=\n");
  // Under --local-only a spelling of this machine is routed first, as
  // without the flag: its qualifier goes and the backing stays.
  for (std::string spelling : {"s3.g2", "local/s3.g2", "localhost/s3.g2", "127.0.0.1/s3.g2", "::1/s3.g2"}) {
    // The flag is tried before and after the target, and each run must print the labels set above.
    for (const auto& args : {std::vector<std::string>{"label", "--local-only", spelling},
                             std::vector<std::string>{"label", spelling, "--local-only"}}) {
      auto r = kel(h, args);
      EXPECT_EQ(r.status, 0) << spelling << ": " << r.err;
      EXPECT_EQ(r.out, "a=1\nb=2\nc=\n") << spelling;
    }
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"label"}, "kel: missing backing id. Usage: kel label <backing-id> [k=v ...]\n"},
      {{"label", "s3", "lane=x"},
       "kel: label needs a backing id, not a handle: 's3'. Use the id `kel ls` prints, e.g. kel label s3.g1 "
       "lane=...\n"},
      {{"label", "s9.g9"},
       "kel: no shell 's9.g9' on this host. A shell on another host is addressed as <host>/s9.g9; `kel ls` prints "
       "each one that way.\n"},
      {{"label", "s3.g2", "k=" + std::string(257, 'v')},
       "kel: invalid label 'k=" + std::string(257, 'v') + "': the value is too long\n"},
      {{"label", "s3.g2", "nokv"}, "kel: invalid label 'nokv': expected k=v\n"},
      {{"label", "s3.g2", "=v"}, "kel: invalid label '=v': the key is empty\n"},
      {{"label", "s3.g2", std::string(65, 'k') + "=v"},
       "kel: invalid label '" + std::string(65, 'k') + "=v': the key is too long\n"},
      {{"label", "s3.g2", "a:b=v"},
       "kel: invalid label 'a:b=v': the key may contain only letters, digits, '.', '_' and '-'\n"},
      {{"label", "s3.g2", "k=a,b"},
       "kel: invalid label 'k=a,b': the value may not contain ',', whitespace or control bytes\n"},
  };
  for (const auto& c : cases) {
    auto r = kel(h, c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  std::vector<std::string> many{"label", "s3.g2"};
  // Each pair is valid alone, so only the count can be refused: k0 to k29 on top of a, b and c
  // would make 33.
  for (int i = 0; i < 30; ++i) many.push_back("k" + std::to_string(i) + "=v");
  auto too_many = kel(h, many);
  EXPECT_EQ(too_many.status, 1);
  EXPECT_EQ(too_many.err, "kel: label daemon refused backing 's3.g2': LabelRefused TooManyLabels\n");
  // This overwrites the stored labels with an empty entry and one lacking '='. It comes last
  // because later label calls on this backing would fail.
  test::writeFile(h.dod() + "/state/s3.g2/kel-labels", "a=1,,b");
  auto corrupt = kel(h, {"label", "s3.g2"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(corrupt.err, "kel: label daemon refused backing 's3.g2': MalformedWire \n");
}

TEST(WhichVerb, RefusalsAndAPidOutsideEveryShell) {
  ShellHome h;
  // Zero, negatives and a trailing underscore fail as pids, while `+1_234` is read as 1234 and
  // gets as far as the lookup. The test's own pid is a live process, yet no shell here runs it.
  struct Case {
    std::string arg;
    std::string err;
  } cases[] = {
      {"x", "kel: not a pid: 'x'. Usage: kel which <pid>\n"},
      {"0", "kel: not a pid: '0'. Usage: kel which <pid>\n"},
      {"-4", "kel: not a pid: '-4'. Usage: kel which <pid>\n"},
      {"12_", "kel: not a pid: '12_'. Usage: kel which <pid>\n"},
      {"+1_234", "kel: no shell in this home is running pid 1234\n"},
      {std::to_string(::getpid()), "kel: no shell in this home is running pid " + std::to_string(::getpid()) + "\n"},
  };
  for (const auto& c : cases) {
    auto r = kel(h, {"which", c.arg});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.err, c.err);
  }
  auto none = kel(h, {"which"});
  EXPECT_EQ(none.err, "kel: missing pid. Usage: kel which <pid>\n");
}

TEST(WhichVerb, DaemonThatIsNotRunning) {
  // A bare TempHome has no daemon, and pid 1 parses, so the failure comes from the transport.
  test::TempHome home;
  auto r = test::run({KEL_BINARY, "which", "1"}, {"KEL_HOME=" + home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kel: cannot name pid 1's shell: local daemon transport failed (")) << r.err;
}

TEST(WhichVerb, NamesTheShellItIsTypedIn) {
  ShellHome h({}, /*spawner=*/true);
  auto created = json::parse(h.call(15, json({{"create_request_id", std::string(32, 'a')},
                                              {"cmd", json::array()}}).dump()));
  ASSERT_TRUE(created.contains("backing_id")) << created;
  const std::string backing = created["backing_id"];
  // The host must be running before the release call, which hands back the token from the creation
  // reply.
  ASSERT_TRUE(h.hosts->start(backing));
  ASSERT_EQ(h.call(22, json({{"backing_id", backing}, {"release_token", created["release_token"]}}).dump()),
            "{\"ok\":true}");
  test::HostConn c(h.sock(backing));
  ASSERT_TRUE(c.ok());
  const std::string out = h.home.file("which.out");
  // The hosted shell expands `$$` to its own pid. The terminal may echo the typed line, but that
  // holds `$((40+2))`, so `done-42` appears only once the command has run. The `;` prints it even
  // if `which` fails, and `2>&1` puts the error in the file compared below.
  c.type("KEL_HOME='" + h.home.path() + "' '" + KEL_BINARY + "' which $$ >'" + out + "' 2>&1; echo done-$((40+2))\r");
  ASSERT_TRUE(c.waitFor("done-42")) << c.output;
  EXPECT_EQ(test::readFile(out), backing + "\n");
}

}  // namespace
}  // namespace kel
