// `kel wait` and `kel watch --until exited|gone` on tasks that `kel new
// --no-attach --exec` started: the real kel in a fresh private home (the
// verb ensures the daemon), the task's exit passed on as the wait's own,
// for a user who runs an ssh-agent as for one who does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/real_ssh_agent.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel {
namespace wait_verb_test {

using test::run;
using test::RunResult;

class WaitVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportAccount(env_, account_);
  }
  void TearDown() override {
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
    // A test that stopped the daemon itself leaves the kill-all above no
    // daemon to plan with (RpcDaemonUnreachable): its tasks end here.
    test::killHomeProcesses(home_.path());
  }
  RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home_.path()});
  }
  // A task running `argv`; its backing id.
  std::string task(std::vector<std::string> argv) {
    std::vector<std::string> args{"new", "--no-attach", "--exec", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    auto r = kel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("s") && r.out.find(".g") != std::string::npos && r.out.ends_with("\n")) << r.out;
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }

  test::TempHome home_;
  test::TempDir account_;
  test::EnvGuard env_;
};

TEST_F(WaitVerb, TheTasksExitIsTheWaitsOwn) {
  const std::string seven = task({"sh", "-c", "exit 7"});
  const std::string killed = task({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(seven.empty());
  ASSERT_FALSE(killed.empty());
  auto w7 = kel({"wait", seven, "--timeout", "60"});
  EXPECT_EQ(w7.status, 7) << w7.out << w7.err;
  auto w137 = kel({"wait", killed, "--timeout", "60"});
  EXPECT_EQ(w137.status, 137) << w137.out << w137.err;
  // With no time to wait, a task that has exited still answers with its code.
  auto at_once = kel({"wait", seven, "--timeout", "0"});
  EXPECT_EQ(at_once.status, 7) << at_once.out << at_once.err;

  // Once it ended, a watch for its exit or its going ends at once.
  auto exited = kel({"watch", seven, "--until", "exited", "--timeout", "10"});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_NE(exited.out.find("\"state\":\"exited\""), std::string::npos) << exited.out;
  auto gone = kel({"watch", seven, "--until", "gone", "--timeout", "10"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find("\"state\":\"gone\""), std::string::npos) << gone.out;
}

// A user who runs an ssh-agent of their own has it in SSH_AUTH_SOCK. No
// creation grant can take such a console agent, so the task is made
// without one and one line says so; the recipe works as for everyone else.
// With --no-grant-agent nothing is said.
TEST_F(WaitVerb, ATaskStartsAndEndsForAUserWhoRunsAnSshAgent) {
  test::ShortDir dir;
  test::RealSshAgent agent(dir.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir.file("k")));
  env_.set("SSH_AUTH_SOCK", agent.path());
  const test::Regex id("^(s[0-9]+\\.g[0-9]+)\n$");
  test::Match m;
  auto made = kel({"new", "--no-attach", "--exec", "--", "sh", "-c", "sleep 2; exit 7"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(test::regexMatch(made.out, m, id)) << made.out << made.err;
  const std::string said = "\nkel: creating without an agent grant: " + agent.path() +
                           " is not a forwarded agent, and a console agent is granted only when an attached Kel "
                           "client declared it; attach to the shell to give it your agent\n";
  const std::string err = "\n" + made.err;
  EXPECT_NE(err.find(said), std::string::npos) << made.err;
  EXPECT_EQ(err.find("agent grant", err.find(said) + said.size()), std::string::npos) << made.err;
  EXPECT_EQ(made.err.find("refused"), std::string::npos) << made.err;
  auto waited = kel({"wait", m[1], "--timeout", "60"});
  EXPECT_EQ(waited.status, 7) << waited.out << waited.err;

  auto quiet = kel({"new", "--no-attach", "--no-grant-agent", "--exec", "--", "sh", "-c", "exit 7"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  ASSERT_TRUE(test::regexMatch(quiet.out, m, id)) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err.find("agent grant"), std::string::npos) << quiet.err;
  EXPECT_EQ(kel({"wait", m[1], "--timeout", "60"}).status, 7);
}

TEST_F(WaitVerb, ALiveTaskTimesOutAndAGoneReaderEndsTheWait) {
  const std::string live = task({"sleep", "600"});
  ASSERT_FALSE(live.empty());
  const std::string timed_out = "kel: wait timed out after 0s: " + live + " has not exited\n";
  auto now = kel({"wait", live, "--timeout", "0"});
  EXPECT_EQ(now.status, 3);
  EXPECT_EQ(now.err, timed_out);
  // Its reader gone, the wait ends as a writer to a closed pipe does.
  auto piped = run({"/bin/bash", "-c",
                    std::string("set -o pipefail; ") + KEL_BINARY + " wait " + live +
                        " --timeout 30 | true; echo \"${PIPESTATUS[0]}\""},
                   {"KEL_HOME=" + home_.path()});
  EXPECT_EQ(piped.out, "141\n") << piped.err;
  // The daemon stopped, the wait still answers from what it can see.
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto stopped = kel({"wait", live, "--timeout", "0"});
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(stopped.err, timed_out);
}

// A word that is neither a handle nor a backing id is refused at once, as
// the other shell verbs refuse it; no daemon is polled until a timeout.
TEST_F(WaitVerb, AWordThatIsNoShellIsRefusedAtOnce) {
  const std::string refusal = "kel: not a shell handle or backing id. Run 'kel ls' for handles.\n";
  for (const char* word : {"foo.g1", "s1x.g3", "S1.g11", "s-1.g2", "box/foo.g1"}) {
    for (const auto& args : {std::vector<std::string>{"wait", word, "--timeout", "5"},
                             std::vector<std::string>{"watch", word, "--until", "done", "--timeout", "5"}}) {
      auto r = kel(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << word;
      EXPECT_EQ(r.err, refusal) << args[0] << " " << word;
    }
  }
  // A key block names the word that stands where a --key belongs.
  auto send = kel({"send", "s1.g11", "--key", "up", "x"});
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.err, "kel: unknown option 'x' for 'send'. Run 'kel help send' for usage.\n");
}

// A target routed to this machine is named by its name here, without the
// qualifier that routed it.
TEST_F(WaitVerb, ARoutedWaitNamesTheLocalShell) {
  const std::string live = task({"sleep", "600"});
  ASSERT_FALSE(live.empty());
  struct Case {
    std::string word;
    std::string timeout;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"local/" + live, "0", 3, "kel: wait timed out after 0s: " + live + " has not exited\n"},
      {"localhost/s41.g15", "30", 1,
       "kel: no shell 's41.g15' on this host. A shell on another host is addressed as <host>/s41.g15; `kel ls` "
       "prints each one that way.\n"},
  };
  for (const auto& c : cases) {
    auto r = kel({"wait", c.word, "--timeout", c.timeout});
    EXPECT_EQ(r.status, c.status) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
  }
}

// A deaths journal whose last record was cut off while the daemon was down
// keeps the records before it through the next daemon's start: a task that
// ended before that record still waits out with its own exit.
TEST_F(WaitVerb, AJournalCutInItsLastRecordKeepsTheExitsBeforeIt) {
  const std::string seven = task({"sh", "-c", "exit 7"});
  ASSERT_FALSE(seven.empty());
  EXPECT_EQ(kel({"wait", seven, "--timeout", "60"}).status, 7);
  const std::string later = task({"sh", "-c", "exit 0"});
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(kel({"wait", later, "--timeout", "60"}).status, 0);
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const std::string journal = home_.path() + "/dod/watch/deaths.jsonl";
  std::string text = test::readFile(journal);
  ASSERT_GT(text.size(), 2u);
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  ASSERT_NE(text.find("\"name\":\"" + later + "\"", last), std::string::npos) << text;
  test::writeFile(journal, text.substr(0, last + (text.size() - last) / 2));
  auto ensured = kel({"daemon", "--ensure"});
  ASSERT_EQ(ensured.status, 0) << ensured.out << ensured.err;
  auto w7 = kel({"wait", seven, "--timeout", "60"});
  EXPECT_EQ(w7.status, 7) << w7.out << w7.err;
  EXPECT_NE(test::readFile(journal).find("\"name\":\"" + seven + "\""), std::string::npos);
}

// One flipped byte in the only record of a task's death, and a daemon
// started again: the record is lost with the code in it, and the daemon
// retires the task's lineage. Every wait, the first as the later ones, says
// the code is unavailable; a retired lineage is answered without the pause
// a refusing socket is given to settle.
TEST_F(WaitVerb, ADeathRecordLostToAFlippedByteLeavesTheCodeUnavailable) {
  const std::string three = task({"sh", "-c", "exit 3"});
  ASSERT_FALSE(three.empty());
  EXPECT_EQ(kel({"wait", three, "--timeout", "60"}).status, 3);
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const std::string journal = home_.path() + "/dod/watch/deaths.jsonl";
  std::string text = test::readFile(journal);
  const std::size_t name = text.find("\"name\":\"" + three + "\"");
  ASSERT_NE(name, std::string::npos) << text;
  text[name + 1] = static_cast<char>(text[name + 1] ^ 0x01);
  test::writeFile(journal, text);
  auto ensured = kel({"daemon", "--ensure"});
  ASSERT_EQ(ensured.status, 0) << ensured.out << ensured.err;
  for (int round = 0; round < 2; ++round) {
    auto waited = kel({"wait", three, "--timeout", "5"});
    EXPECT_EQ(waited.status, 42) << round << ": " << waited.out << waited.err;
    EXPECT_NE(waited.err.find("so its exit code is unavailable"), std::string::npos) << round << ": " << waited.err;
  }
}

}  // namespace
}  // namespace kel
