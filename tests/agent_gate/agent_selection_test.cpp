/*
 * Checks how an SSH agent socket is chosen: probing a socket for its key count within a time
 * budget, reading the policy from the environment, classifying socket paths by shape, and picking
 * between the environment's agent and a candidate list. Probes run against real agents, and
 * against a scripted listener thread where a bad answer or silence is needed. The selection rows
 * build a Request, pass it with candidates and a budget to selectWithBudget, and read the outcome,
 * verdict and probe count from the Report. An agent serves while its object is in scope, so it has
 * to outlive the probes aimed at it.
 */
#include "agent_gate/agent_selection.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/io_ctx.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/own_peer.h"
#include "support/real_ssh_agent.h"

namespace kel::agent_selection {
namespace agent_selection_test {

using test::RealSshAgent;
using test::ShortDir;

// Sets no overall deadline, so a probe is bounded by its phase limit alone.
ProbeBudget budget(std::uint32_t phase_ms = 2000) { return {std::nullopt, phase_ms}; }

// A listener that answers each connection with fixed bytes (or nothing).
class ScriptedAgent {
 public:
  // The socket is listening before the thread starts, so a probe made right after construction can
  // already connect. The thread keeps `this`, so the object must stay where it was built.
  ScriptedAgent(std::string path, std::string reply, bool silent = false)
      : path_(std::move(path)), reply_(std::move(reply)), silent_(silent), fd_(test::listenAt(path_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, and that is the loop's way
        // out.
        if (c < 0) return;
        if (test::closedAsStranger(c)) continue;
        // A request for the key list is five bytes: a four-byte length and one type byte. The loop
        // gathers them over short reads and gives up when the peer closes.
        char req[5];
        std::size_t got = 0;
        while (got < sizeof req) {
          ssize_t n = ::read(c, req + got, sizeof req - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (silent_) {
          char b;
          // Connections are served one after another, so a later prober waits in the backlog until
          // this read sees the earlier one hang up.
          [[maybe_unused]] auto r = ::read(c, &b, 1);  // until the prober gives up
        } else {
          [[maybe_unused]] auto w = ::write(c, reply_.data(), reply_.size());
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes a blocked accept so that the join can finish. The descriptor is closed only
  // after the join, or the thread could call accept on a number already reused elsewhere.
  ~ScriptedAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_, reply_;
  bool silent_;
  // Initialised from path_, and members are initialised in declaration order, so path_ has to stay
  // declared above it.
  int fd_;
  std::thread thread_;
};

TEST(AgentProbe, RealAgentCountsItsKeysAndTheAddressLimitHolds) {
  ShortDir t;
  RealSshAgent agent(t.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(t.file("k")));
  // The key count is read from the running agent: 1 after one key is added, 0 after removal. An
  // agent without keys is a value of 0, not an error.
  EXPECT_EQ(probeIdentityCountWithBudget(agent.path(), budget()), 1u);
  ASSERT_TRUE(agent.removeAll());
  EXPECT_EQ(probeIdentityCountWithBudget(agent.path(), budget()), 0u);

  // The same agent reached at a path of exactly 107 bytes is probed; one
  // byte more cannot be a socket address and fails before any system call.
  std::string dir = t.path() + "/";
  while (dir.size() < 107 - 2) dir += 'd';
  // The loop pads dir to 105 bytes and "/s" adds the last two, which gives 107.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string at107 = dir + "/s";
  ASSERT_EQ(at107.size(), 107u);
  RealSshAgent long_agent(at107);
  ASSERT_TRUE(long_agent.ready());
  EXPECT_EQ(probeIdentityCountWithBudget(at107, budget()), 0u);
  // Too long, empty and absent paths share one error, so a caller cannot tell them apart by it.
  EXPECT_EQ(probeIdentityCountWithBudget(at107 + "x", budget()).error(), Error::SocketMissing);
  EXPECT_EQ(probeIdentityCountWithBudget("", budget()).error(), Error::SocketMissing);
  EXPECT_EQ(probeIdentityCountWithBudget(t.file("none.sock"), budget()).error(), Error::SocketMissing);
}

TEST(AgentProbe, BadAnswersAndSilenceAreNamed) {
  ShortDir t;
  {
    // The explicit size keeps the leading null bytes, at which a plain literal would end. The
    // frame announces a length of 1 and carries message type 5, the agent protocol's failure
    // answer.
    ScriptedAgent failure(t.file("f.sock"), std::string("\0\0\0\1\5", 5));
    EXPECT_EQ(probeIdentityCountWithBudget(t.file("f.sock"), budget()).error(), Error::ProtocolError);
  }
  {
    // The length field reads 0x00040001, or 262145 bytes, while five bytes follow it.
    ScriptedAgent oversized(t.file("o.sock"), std::string("\0\4\0\1\x0c\0\0\0\1", 9));
    EXPECT_EQ(probeIdentityCountWithBudget(t.file("o.sock"), budget()).error(), Error::ProtocolError);
  }
  {
    ScriptedAgent silent(t.file("s.sock"), "", true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probeIdentityCountWithBudget(t.file("s.sock"), budget(300)).error(), Error::IoFailed);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the 300 ms phase was really waited out, with 10 ms of slack for
    // rounding; the upper one is wide enough for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(20));
    // The overall deadline cuts a phase short: a phase of a minute would
    // outlast the bound.
    const auto start2 = std::chrono::steady_clock::now();
    // The first member is a point on the monotonic clock, not a duration, hence the addition to
    // the current reading.
    ProbeBudget tight{io_ctx::systemClock().monotonicMs() + 100, 60000};
    EXPECT_EQ(probeIdentityCountWithBudget(t.file("s.sock"), tight).error(), Error::IoFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(20));
  }
}

TEST(AgentSelection, WellKnownTableAndPolicy) {
  auto c = wellKnownCandidatesAlloc("/h");
  ASSERT_TRUE(c);
  // The order of the rows is part of the contract, because discovery takes the first candidate
  // that holds keys.
  ASSERT_EQ(c->size(), 5u);
  EXPECT_EQ((*c)[0], "/h/Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock");
  EXPECT_EQ((*c)[1], "/h/.1password/agent.sock");
  EXPECT_TRUE((*c)[2].ends_with(".Secretive.SecretAgent/Data/socket.ssh"));
  EXPECT_EQ((*c)[3], "/h/.gnupg/S.gpg-agent.ssh");
  EXPECT_EQ((*c)[4], "/h/.bitwarden-ssh-agent.sock");
  // A trailing slash on the home is not doubled, and an empty home gives a relative path.
  EXPECT_EQ((*wellKnownCandidatesAlloc("/h/"))[1], "/h/.1password/agent.sock");
  EXPECT_EQ((*wellKnownCandidatesAlloc(""))[1], ".1password/agent.sock");
  EXPECT_EQ(wellKnownFor("/h/.gnupg/S.gpg-agent.ssh", "/h")->name, "gpg-agent");
  EXPECT_FALSE(wellKnownFor("/h/x", "/h"));

  test::EnvGuard env;
  // The match is exact: capitals or a trailing space make the value unknown, and unknown values
  // mean the ordinary policy.
  struct Case {
    const char* value;
    Policy policy;
  } cases[] = {{"none", Policy::disabled}, {"NONE", Policy::ordinary}, {"none ", Policy::ordinary},
               {"discover", Policy::discover}, {"", Policy::ordinary}};
  for (const auto& k : cases) {
    env.set("KEL_AGENT", k.value);
    EXPECT_EQ(policyFromEnv(), k.policy) << k.value;
  }
  env.unset("KEL_AGENT");
  EXPECT_EQ(policyFromEnv(), Policy::ordinary);
  // Values outside the range fall back to 500 instead of being clamped: 49 becomes 500, not 50,
  // while 50 itself is accepted below.
  for (const char* v : {"49", "10001", "x", "-60", ""}) {
    env.set("KEL_AGENT_PROBE_MS", v);
    EXPECT_EQ(probeMsFromEnv(), 500u) << v;
  }
  env.set("KEL_AGENT_PROBE_MS", "50");
  EXPECT_EQ(probeMsFromEnv(), 50u);
}

// Where sshd puts the agents it forwards, judged on the path alone; the
// account shape lies under the account database's home, resolved.
TEST(AgentSelection, SocketShapes) {
  // The home comes from the account database by effective user id, not from HOME, and is resolved
  // because a symbolic link in it would keep the account rows from matching.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  char* resolved = ::realpath(pw->pw_dir, nullptr);
  ASSERT_NE(resolved, nullptr) << pw->pw_dir;
  const std::string account = std::string(resolved) + "/.ssh/agent/s.";
  // realpath allocated this buffer, so it is freed here, after its text has been copied into
  // account.
  std::free(resolved);
  // A name that misses the pattern is classed as console rather than reported as an error. The
  // number in the account form is optional but must be a possible pid: 0 is refused, and so is
  // 2147483648, one above the largest signed 32-bit value.
  const struct {
    std::string path;
    SocketShape shape;
  } cases[] = {
      {"/tmp/ssh-AbCdE12345/agent.4242", SocketShape::temporary},
      {"/tmp/ssh-AbCdE12345/agent.1", SocketShape::temporary},
      {"/tmp/ssh-AbCdE1234/agent.4242", SocketShape::console},   // nine letters
      {"/tmp/ssh-AbCdE12345/agent.", SocketShape::console},      // no digit
      {"/tmp/ssh-AbCdE12345/agent.42x", SocketShape::console},
      {"/tmp/ssh-AbCdE_2345/agent.42", SocketShape::console},
      {account + "abcdefghij.sshd.0123456789", SocketShape::account},
      {account + "abcdefghij.sshd.4242.0123456789", SocketShape::account},
      {account + "abcdefghij.sshd.0.0123456789", SocketShape::console},  // pid 0
      {account + "abcdefghij.sshd.2147483648.0123456789", SocketShape::console},
      {account + "abcdefghij.ssh.0123456789", SocketShape::console},
      {account + "abcdefghij.sshd.0123456789.x", SocketShape::console},
      {"/run/user/1000/ssh-agent.sock", SocketShape::console},
      {"/home/u/.gnupg/S.gpg-agent.ssh", SocketShape::console},
  };
  for (const auto& c : cases) {
    auto shape = socketShape(c.path);
    ASSERT_TRUE(shape) << c.path;
    EXPECT_EQ(*shape, c.shape) << c.path;
  }
}

// The edge list of selection, one row each, over real agents.
TEST(AgentSelection, EdgeTable) {
  ShortDir t;
  const std::string home = t.file("h");
  auto candidates = *wellKnownCandidatesAlloc(home);
  // The first row's directory must exist before an agent can bind there, and the quotes keep the
  // space in its path from splitting the argument.
  ASSERT_EQ(std::system(("mkdir -p '" + home + "/Library/Group Containers/2BUA8C4S2C.com.1password/t'").c_str()), 0);
  // This agent holds one key and row1 two, so the identity count also tells which of them was
  // picked.
  RealSshAgent keyed(t.file("k.sock"));
  ASSERT_TRUE(keyed.addNewKey(t.file("k1")));
  RealSshAgent empty(t.file("e.sock"));
  RealSshAgent row1(candidates[0]);  // the first row, with two keys
  ASSERT_TRUE(row1.addNewKey(t.file("r1")));
  ASSERT_TRUE(row1.addNewKey(t.file("r2")));

  {  // disabled: nothing is probed, even a working agent
    Request rq{keyed.path(), {}, Mode::cli, Policy::disabled};
    auto r = *selectWithBudget(rq, candidates, budget());
    EXPECT_EQ(r.outcome, Report::Outcome::none);
    EXPECT_EQ(r.none_reason, NoneReason::disabled);
    EXPECT_EQ(r.candidates_probed, 0u);
  }
  {  // empty environment socket under discover: the first keyed candidate
    // An empty string is reported with the verdict unset, yet the substitution records env_empty.
    // Only the candidate is counted: the first row has keys, so the search stops at 1.
    Request rq{std::string(), {}, Mode::cli, Policy::discover};
    auto r = *selectWithBudget(rq, candidates, budget());
    ASSERT_EQ(r.outcome, Report::Outcome::selected);
    EXPECT_EQ(r.selection.path, candidates[0]);
    EXPECT_EQ(r.selection.source, Source::well_known);
    EXPECT_EQ(r.selection.substituted_for, Substitution::env_empty);
    EXPECT_EQ(r.selection.identity_count, 2u);
    EXPECT_EQ(r.env_verdict, EnvVerdict::unset);
    EXPECT_EQ(r.candidates_probed, 1u);
  }
  {  // an empty agent under ordinary/cli is kept, candidates untouched
    Request rq{empty.path(), {}, Mode::cli, Policy::ordinary};
    auto r = *selectWithBudget(rq, candidates, budget());
    ASSERT_EQ(r.outcome, Report::Outcome::selected);
    EXPECT_EQ(r.selection.path, empty.path());
    EXPECT_EQ(r.selection.identity_count, 0u);
    EXPECT_EQ(r.env_verdict, EnvVerdict::empty_agent);
    EXPECT_EQ(r.candidates_probed, 1u);
  }
  {  // a keyed environment agent wins at once
    Request rq{keyed.path(), {}, Mode::app_launchd, Policy::discover};
    auto r = *selectWithBudget(rq, candidates, budget());
    EXPECT_EQ(r.selection.path, keyed.path());
    EXPECT_EQ(r.env_verdict, EnvVerdict::keyed);
    EXPECT_EQ(r.candidates_probed, 1u);
  }
  {  // app_launchd: rows 1-4 missing or keyless, row 5 keyed
    // The count of 6 is the environment's agent plus five rows, so a row whose socket is missing
    // counts as probed too.
    const std::string home2 = t.file("g");
    auto c2 = *wellKnownCandidatesAlloc(home2);
    ASSERT_EQ(::mkdir(home2.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home2 + "/.1password").c_str(), 0700), 0);
    RealSshAgent keyless_row2(c2[1]);
    RealSshAgent row5(c2[4]);
    ASSERT_TRUE(row5.addNewKey(t.file("b1")));
    // The policy is ordinary, as in the kept-agent row above; app_launchd is what lets a keyless
    // agent be replaced.
    Request rq{empty.path(), {}, Mode::app_launchd, Policy::ordinary};
    auto r = *selectWithBudget(rq, c2, budget());
    ASSERT_EQ(r.outcome, Report::Outcome::selected);
    EXPECT_EQ(r.selection.path, c2[4]);
    EXPECT_EQ(r.selection.substituted_for, Substitution::zero_keys);
    EXPECT_EQ(r.env_verdict, EnvVerdict::empty_agent);
    EXPECT_EQ(r.candidates_probed, 6u);
  }
  {  // the environment path and a repeat among the candidates are not probed
    // Two probes remain: the environment's agent and "missing" once. The empty string is not
    // counted either, and with no keyed candidate the environment's keyless agent is kept.
    std::vector<std::string> c3{empty.path(), "", t.file("missing"), t.file("missing")};
    Request rq{empty.path(), {}, Mode::cli, Policy::discover};
    auto r = *selectWithBudget(rq, c3, budget());
    EXPECT_EQ(r.candidates_probed, 2u);
    EXPECT_EQ(r.selection.path, empty.path());
  }
  {  // an inherited declared route is taken without a probe, even missing
    Request rq{keyed.path(), {Inherited::Kind::declared, t.file("gone.sock"), {}}, Mode::cli, Policy::ordinary};
    auto r = *selectWithBudget(rq, candidates, budget());
    ASSERT_EQ(r.outcome, Report::Outcome::selected);
    EXPECT_EQ(r.selection.source, Source::inherited);
    // No agent was asked, so the count is absent rather than 0.
    EXPECT_FALSE(r.selection.identity_count);
    EXPECT_EQ(r.candidates_probed, 0u);
  }
  {
    // The inherited state outranks the environment: a keyed agent is on offer in both requests and
    // neither takes it. A declared absence ends as none, an unresolved route as a failure.
    Request none{keyed.path(), {Inherited::Kind::none, {}, {}}, Mode::cli, Policy::ordinary};
    EXPECT_EQ(selectWithBudget(none, candidates, budget())->none_reason, NoneReason::inherited_none);
    Request unres{keyed.path(), {Inherited::Kind::unresolved, {}, {}}, Mode::cli, Policy::ordinary};
    auto r = *selectWithBudget(unres, candidates, budget());
    EXPECT_EQ(r.outcome, Report::Outcome::failed);
    EXPECT_EQ(r.failed, FailedReason::inherited_route_unresolved);
  }
  {  // phase_ms 0: a set SSH_AUTH_SOCK fails as unreachable
    Request rq{keyed.path(), {}, Mode::cli, Policy::ordinary};
    auto r = *selectWithBudget(rq, candidates, budget(0));
    EXPECT_EQ(r.outcome, Report::Outcome::failed);
    EXPECT_EQ(r.failed, FailedReason::env_unreachable);
    EXPECT_EQ(r.env_verdict, EnvVerdict::unreachable);
    // The environment's socket counts as probed even when the budget leaves no time for it.
    EXPECT_EQ(r.candidates_probed, 1u);
  }
  {  // unset environment socket under ordinary
    // Candidates are not searched here, although the first row is running with two keys.
    Request rq{std::nullopt, {}, Mode::cli, Policy::ordinary};
    EXPECT_EQ(selectWithBudget(rq, candidates, budget())->none_reason, NoneReason::env_unset);
  }
}

}  // namespace
}  // namespace kel::agent_selection
