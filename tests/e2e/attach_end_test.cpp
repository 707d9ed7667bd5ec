// How a connected attach ends when its shell ends, on each road by which it
// can learn of that end: the host's goodbye, the host letting go of the
// connection without one, and the attach's own input ending after the shell
// had ended. The real kel in a fresh private home; the roads where the host
// must end while the attach holds its connection use the test build's hold
// between an attach's connect and its loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/started_verb.h"
#include "support/temp_home.h"

namespace kel {
namespace attach_end_test {

using test::readFile;
using test::RunResult;
using test::StartedVerb;
using test::VerbStdin;
using test::waitUntil;

// Opens the writing end of a FIFO once its reader is there.
int openWriterOnceRead(const std::string& fifo) {
  int fd = -1;
  waitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            std::chrono::seconds(30));
  return fd;
}

class AttachEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportAccount(env_, account_);
    for (const char* v : {"DOD_NO_DETACH_KEY", "KEL_TEST_ATTACH_CONNECTED_HOLD"}) env_.unset(v);
  }
  void TearDown() override {
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }
  RunResult kel(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    env.push_back("KEL_HOME=" + home_.path());
    return test::run(args, env);
  }
  std::string hostSocket(const std::string& backing) const { return home_.path() + "/dod/" + backing; }
  std::string hostLog(const std::string& backing) const { return home_.path() + "/dod/logs/" + backing + ".log"; }

  test::TempHome home_;
  test::TempDir account_;
  test::TempDir fifos_;
  test::EnvGuard env_;
};

// The backing a verb's "session "<backing>" created" line names.
std::string createdBacking(const std::string& out) {
  const auto at = out.find("session \"");
  if (at == std::string::npos) return {};
  const auto end = out.find('"', at + 9);
  return end == std::string::npos ? std::string() : out.substr(at + 9, end - at - 9);
}

TEST_F(AttachEnd, AnAttachEndsAsItsShellDidOnEveryRoadItLearnsOfTheEnd) {
  enum class Verb { attaching_new, plain_attach };
  // How the attach learns of the end: the host's goodbye to an attached
  // client; the host closing a connection it had not yet taken in, without
  // a goodbye; the attach's input ending once the shell had ended.
  enum class Road { goodbye, closed_without_goodbye, input_ended };
  struct End {
    const char* how;       // the shell's last command
    int status;            // the attach's exit status
    const char* sentence;  // after "kel: shell ended: '<name>' ", none for a clean end
  };
  const End ends[] = {
      {"exit 0", 0, nullptr},
      {"exit 3", 42, "exited with status 3"},
      {"kill -KILL $$", 42, "was killed by signal 9"},
  };
  struct Case {
    Verb verb;
    Road road;
  };
  const Case cases[] = {
      {Verb::attaching_new, Road::goodbye},     {Verb::attaching_new, Road::closed_without_goodbye},
      {Verb::attaching_new, Road::input_ended}, {Verb::plain_attach, Road::goodbye},
      {Verb::plain_attach, Road::closed_without_goodbye}, {Verb::plain_attach, Road::input_ended},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const End& e : ends) {
      const std::string row = std::to_string(n++);
      SCOPED_TRACE("verb " + std::to_string(static_cast<int>(c.verb)) + " road " +
                   std::to_string(static_cast<int>(c.road)) + ": " + e.how);
      const std::string go = fifos_.file("go" + row);
      const std::string hold = fifos_.file("hold" + row);
      ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
      const std::string script = "read x < " + go + "; " + e.how;

      std::vector<std::string> argv{KEL_BINARY};
      std::string backing;
      std::string name;
      if (c.verb == Verb::plain_attach) {
        auto made = kel({"new", "--no-attach", "--exec", "--", "sh", "-c", script});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        backing = made.out.substr(0, made.out.find('\n'));
        name = backing.substr(0, backing.find(".g"));
        argv.insert(argv.end(), {"attach", name});
      } else {
        argv.insert(argv.end(), {"new", "--exec", "--", "sh", "-c", script});
      }
      std::vector<std::string> env{"KEL_HOME=" + home_.path()};
      if (c.road != Road::goodbye) env.push_back("KEL_TEST_ATTACH_CONNECTED_HOLD=" + hold);
      StartedVerb verb(argv, env, c.road == Road::input_ended ? VerbStdin::dev_null : VerbStdin::held_open);
      ASSERT_TRUE(verb.started());
      if (c.verb == Verb::attaching_new) {
        ASSERT_TRUE(waitUntil([&] { return !(backing = createdBacking(verb.outSoFar())).empty(); },
                              std::chrono::seconds(30)))
            << verb.finish().err;
        name = backing;
      }

      // What the verb said and what its host logged, when a step fails.
      auto told = [&] {
        const RunResult r = verb.finish();
        return "status " + std::to_string(r.status) + "\n" + r.out + "\n" + r.err + "\nhost log:\n" +
               readFile(hostLog(backing));
      };
      int holding = -1;
      if (c.road == Road::goodbye) {
        // The host has taken the attach in as a client before the shell ends.
        ASSERT_TRUE(waitUntil([&] { return readFile(hostLog(backing)).find("attach.client_open") != std::string::npos; },
                              std::chrono::seconds(30)))
            << told();
      } else {
        holding = openWriterOnceRead(hold);
        ASSERT_GE(holding, 0) << told();
      }
      const int release = openWriterOnceRead(go);
      ASSERT_GE(release, 0) << told();
      ASSERT_EQ(::write(release, "\n", 1), 1);
      ::close(release);
      if (holding >= 0) {
        // The host journals the shell's end before its socket goes.
        const std::string sock = hostSocket(backing);
        struct stat st {};
        EXPECT_TRUE(waitUntil([&] { return ::lstat(sock.c_str(), &st) != 0 && errno == ENOENT; },
                              std::chrono::seconds(30)));
        ASSERT_EQ(::write(holding, "x", 1), 1);
        ::close(holding);
      }

      const RunResult r = verb.finish();
      EXPECT_EQ(r.status, e.status) << r.out << r.err;
      std::vector<std::string> said;
      std::size_t from = 0;
      while (from < r.err.size()) {
        const std::size_t nl = r.err.find('\n', from);
        const std::string line = r.err.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        // A start on a loaded machine may also say that its terminal type
        // lookup timed out; that line says nothing of how the shell ended.
        if (line.starts_with("kel: ") && !line.starts_with("kel: TERM requested=")) said.push_back(line);
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
      if (!e.sentence) {
        EXPECT_TRUE(said.empty()) << r.err;
      } else {
        EXPECT_EQ(said, std::vector<std::string>{"kel: shell ended: '" + name + "' " + e.sentence}) << r.err;
      }
      ::unlink(go.c_str());
      ::unlink(hold.c_str());
    }
  }
}


// An attach that may start a shell takes the expected backing as the one
// generation it may reach: one whose shell lives on under its successor
// generation is refused before anything starts, as is one whose lineage is
// over with its handle taken by another shell; --exact-backing takes only
// the named generation.
TEST_F(AttachEnd, AnExpectedBackingThatIsNoLongerLiveIsRefused) {
  // s0: its host and shell killed outside kel, revived under s0.g2.
  const std::string ppid = fifos_.file("ppid");
  auto first = kel({"new", "--no-attach", "--exec", "--", "sh", "-c", "echo $$ $PPID > " + ppid + "; exec sleep 600"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out, "s0.g1\n");
  std::string pids;
  ASSERT_TRUE(waitUntil([&] { return !(pids = readFile(ppid)).empty(); }));
  const pid_t shell = std::stoi(pids);
  const pid_t host = std::stoi(pids.substr(pids.find(' ') + 1));
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  // The shell may already be gone with its host's terminal.
  ASSERT_TRUE(::kill(shell, SIGKILL) == 0 || errno == ESRCH);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0 && ::kill(shell, 0) != 0; }));
  auto revived = kel({"attach", "--local-only", "--detached", "s0"});
  ASSERT_EQ(revived.status, 0) << revived.err;
  ASSERT_NE(revived.out.find("session \"s0.g2\" created"), std::string::npos) << revived.out << revived.err;
  // s1: ended through kel, its handle taken again by the next start.
  auto line = [](const RunResult& r) { return r.out.substr(0, r.out.find('\n')); };
  const std::string ended = line(kel({"new", "--no-attach"}));
  ASSERT_TRUE(ended.starts_with("s1.g")) << ended;
  auto killed = kel({"kill", "s1"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  const std::string taker = line(kel({"new", "--no-attach"}));
  ASSERT_TRUE(taker.starts_with("s1.g") && taker != ended) << taker;
  const std::string generation_ended = "kel: generation ended: " + ended + " is retired. Handle s1 is live as " +
                                       taker + " \u2014 attach it with 'kel attach s1'";

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;  // the one "kel: " line, none when silent
  } cases[] = {
      {{"--detached", "--expect-backing", "s0.g1", "s0"},
       1,
       "kel: shell 's0.g1' is no longer the backing its daemon answers for; nothing was started. Attach it again"},
      {{"--detached", "--expect-backing", "s0.g2", "s0"}, 0, nullptr},
      {{"--detached", "--expect-backing", ended, "s1"}, 42, generation_ended.c_str()},
      {{"--exact-backing", "s0.g1"},
       42,
       "kel: exact backing changed: s0.g1 is no longer live; its handle now resolves to s0.g2. --exact-backing "
       "attaches only the named generation"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"attach", "--local-only"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[2] + " " + args.back());
    auto r = kel(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string said;
    for (std::size_t at = r.err.find("kel: "); at != std::string::npos; at = r.err.find("kel: ", at + 1)) {
      if (at == 0 || r.err[at - 1] == '\n') said += r.err.substr(at, r.err.find('\n', at) - at);
    }
    EXPECT_EQ(said, c.said ? c.said : "") << r.err;
    // Nothing was started: each handle has its one live shell.
    EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
  }
  const auto listed = kel({"ls", "--backing-ids"});
  EXPECT_EQ(listed.out, "s0.g2\n" + taker + "\n") << listed.err;
}

}  // namespace attach_end_test
}  // namespace kel
