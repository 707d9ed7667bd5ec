// The birth step of a shell's agent socket, through the spawn service the
// pre-spawn hook calls: creation grants offered in mode auto (qualified,
// probed for a loop, or refused by name) and the recovery of a
// predecessor's retained key. Real sockets, a fake upstream agent on a
// thread, real record files in a temporary home.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "agent/agent_binding.h"
#include "agent/agent_path.h"
#include "agent/agent_retained.h"
#include "agent/agent_socket.h"
#include "agent/agent_state.h"
#include "session_host/host_loop_services.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel {
namespace agent_birth_test {

using agent_binding::BirthRequest;
using agent_grant::Activation;
using agent_grant::Refusal;

using test::FakeAgent;
using test::ForwardDir;
using test::listenAt;

// Shared set-up for the birth tests: each test gets its own temporary home, and handle s1 is the
// default shell throughout. The tests call the hook through spawn_ rather than any agent_binding
// function, so they see what a spawn would see.
class AgentBirth : public ::testing::Test {
 protected:
  // KEL_AGENT is cleared because a value inherited from the environment that runs the tests would
  // change the outcome; a test that wants the opt-out sets it itself.
  AgentBirth() {
    host_loop::Services loop;
    agent_binding::install(spawn_, loop);
    env_.unset("KEL_AGENT");
  }
  // The request goes in by mutable reference because the hook reports through it as well: after a
  // failed birth the tests read req.refusal for the named cause, next to the plain Error in the
  // result.
  Result<spawn_hooks::AgentStart> prepare(BirthRequest& req, const std::string& handle = "s1") {
    return name_refusal::dropPath(spawn_.prepareAgent(home_.path(), handle, &req));
  }
  std::string sockPath(const std::string& handle = "s1") const {
    return *agent_path::agentSockPath(home_.path(), handle);
  }
  // A failed decode is recorded as a test failure, and an empty Birth comes back so that the
  // caller can go on without dereferencing an empty result.
  static agent_binding::Birth birthOf(const spawn_hooks::AgentStart& s) {
    auto b = agent_binding::decodeBirth(s.birth);
    EXPECT_TRUE(b);
    return b.value_or(agent_binding::Birth{});
  }
  // Call this once for a birth that succeeded. It gives back the listener and frees the path, so
  // that the next round of a loop can bind the same handle again.
  static void release(spawn_hooks::AgentStart& s) {
    ::close(s.listener_fd);
    ::unlink(s.path.c_str());
  }

  test::TempHome home_;
  test::EnvGuard env_;
  // The recovery tests search captured stderr for log lines, so the level is fixed here and not
  // left to whatever was set before.
  test::LogLevelGuard level_{log_sink::Level::info};
  spawn_hooks::Services spawn_;
};

// Loops build a new request for each case, so a refusal written by one round cannot satisfy the
// check of the next.
BirthRequest autoRequest() {
  BirthRequest r;
  r.mode = agent_grant::Mode::auto_;
  r.standing = agent_binding::Standing::allowed;
  return r;
}

TEST_F(AgentBirth, OfferedAgentsThatAreRefusedFailTheBirthByName) {
  test::TempDir console;
  // Neither mode lets the group write: 0750 gives it read and search, 0710 search alone. Both are
  // expected to be refused, so the case is not limited to group-writable directories.
  ForwardDir open_dir(0750);
  ForwardDir no_write_dir(0710);
  FakeAgent console_agent(console.file("agent.sock"), FakeAgent::Kind::answer);
  FakeAgent open_agent(open_dir.socket(), FakeAgent::Kind::answer);
  FakeAgent no_write_agent(no_write_dir.socket(), FakeAgent::Kind::answer);
  // The sibling listens inside the home before any birth has run there, so the directory has to
  // exist already.
  ASSERT_EQ(::mkdir(home_.file("agent").c_str(), 0700), 0);
  FakeAgent sibling(sockPath("s2"), FakeAgent::Kind::answer);
  // Refusal and error are separate columns because one does not determine the other: unresolved
  // comes with AgentGrantUnresolved for the sibling socket but with FileNotFound for the missing
  // one.
  struct Case {
    std::string offered;
    Refusal refusal;
    Error error;
  } cases[] = {
      {console_agent.path(), Refusal::not_forwarded, Error::NotForwarded},
      {open_agent.path(), Refusal::insecure_directory, Error::InsecureDirectory},
      {no_write_agent.path(), Refusal::insecure_directory, Error::InsecureDirectory},
      {sockPath("s1"), Refusal::self, Error::AgentGrantSelf},
      // Another shell's socket of this home: its route is not established.
      {sibling.path(), Refusal::unresolved, Error::AgentGrantUnresolved},
      {console.file("missing.sock"), Refusal::unresolved, Error::FileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    env_.set("SSH_AUTH_SOCK", c.offered);
    BirthRequest req = autoRequest();
    auto start = prepare(req);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), c.error);
    ASSERT_TRUE(req.refusal);
    EXPECT_EQ(*req.refusal, c.refusal);
    // lstat looks at the name itself, so even a dangling link left at the path would fail the
    // check. A refused birth has to clean up by itself, which is why this loop never calls
    // release.
    struct stat st {};
    EXPECT_NE(::lstat(sockPath().c_str(), &st), 0) << "the agent socket is removed";
  }
  // A refusal is reported by its cause with the fixed remedy.
  EXPECT_EQ(agent_grant::refusalLine(Refusal::self),
            "agent grant refused: self: the offered agent is this shell's own socket; use explicit host signing "
            "(kel help ssh-agent) or --no-grant-agent to create without a grant");
}

TEST_F(AgentBirth, AForwardedAgentBecomesTheGrantWithItsProbeOutcome) {
  ForwardDir answering_dir, closing_dir;
  FakeAgent answering(answering_dir.socket(), FakeAgent::Kind::answer);
  FakeAgent closing(closing_dir.socket(), FakeAgent::Kind::close_at_once);
  // Both agents are accepted as grants and differ only in the probe outcome: one that answers
  // gives no_loop, while one that hangs up at once gives indeterminate_eof and is still not a
  // refusal.
  struct Case {
    std::string offered;
    Activation activation;
  } cases[] = {{answering.path(), Activation::no_loop}, {closing.path(), Activation::indeterminate_eof}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    env_.set("SSH_AUTH_SOCK", c.offered);
    BirthRequest req = autoRequest();
    auto start = prepare(req);
    ASSERT_TRUE(start) << errorName(start.error());
    EXPECT_FALSE(req.refusal);
    auto birth = birthOf(*start);
    ASSERT_TRUE(birth.grant);
    EXPECT_EQ(birth.grant->endpoint.path, c.offered);
    EXPECT_EQ(birth.grant->endpoint.anchor, agent_grant::Anchor::sshd);
    EXPECT_EQ(birth.grant->activation, c.activation);
    release(*start);
  }
  // Without an offer, with KEL_AGENT=none, or in mode none there is no grant.
  for (int variant = 0; variant < 3; ++variant) {
    // The offer is set again in each round because variant 0 removes it. Variants 1 and 2 then
    // have a usable agent on offer, so a missing grant can only come from the opt-out or the mode.
    env_.set("SSH_AUTH_SOCK", answering.path());
    if (variant == 0) env_.unset("SSH_AUTH_SOCK");
    if (variant == 1) env_.set("KEL_AGENT", "none");
    BirthRequest req = autoRequest();
    if (variant == 2) req.mode = agent_grant::Mode::none;
    auto start = prepare(req);
    ASSERT_TRUE(start);
    EXPECT_FALSE(birthOf(*start).grant);
    release(*start);
    // Without this, variant 2 would run with KEL_AGENT=none still set and would no longer test the
    // mode alone.
    env_.unset("KEL_AGENT");
  }
}

TEST_F(AgentBirth, AnOfferThatLeadsBackToThisShellIsALoop) {
  ForwardDir dir;
  // Nothing listens at the relay's target yet. The socket of s1 appears during prepare, so the
  // circle closes only while the birth step is running.
  FakeAgent chain(dir.socket(), FakeAgent::Kind::relay_to, sockPath("s1"));
  env_.set("SSH_AUTH_SOCK", chain.path());
  BirthRequest req = autoRequest();
  auto start = prepare(req);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), Error::AgentGrantLoop);
  EXPECT_EQ(req.refusal, Refusal::loop);
}

// Adds a live upstream agent and the path of the key record for s1. No test here puts the agent's
// path in SSH_AUTH_SOCK, so a grant that names it must come from the record.
class KeyRecovery : public AgentBirth {
 protected:
  KeyRecovery() : agent_(dir_.socket(), FakeAgent::Kind::answer) {
    ::mkdir(home_.file("agent").c_str(), 0700);
    key_ = *agent_path::recordPath(home_.path(), "s1", ".key");
  }
  // Pins the socket as it is on disk at the moment of the call, by device and inode. Source,
  // origin and anchor keep their defaults.
  agent_retained::Record record() const {
    struct stat st {};
    EXPECT_EQ(::stat(agent_.path().c_str(), &st), 0);
    agent_retained::Record r;
    r.backing = "s1.g1";
    r.boot_epoch = "boot-a~one";
    r.pin.path = agent_.path();
    r.pin.uid = ::geteuid();
    r.pin.dev = st.st_dev;
    r.pin.ino = st.st_ino;
    return r;
  }
  // The defaults match record() although the epochs differ: boot-a~one and boot-a~two share the
  // part before the tilde. A test that passes boot-b~one instead expects no recovery.
  BirthRequest successor(std::string backing = "s1.g1", std::string epoch = "boot-a~two") const {
    BirthRequest req;
    req.standing = agent_binding::Standing::allowed;
    req.lineage = agent_retained::Predecessor{std::move(backing), std::move(epoch)};
    return req;
  }
  bool exists(const std::string& p) const {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  // Must stay declared before agent_, whose initializer asks it for the socket path; members are
  // built in declaration order.
  ForwardDir dir_;
  FakeAgent agent_;
  std::string key_;
};

TEST_F(KeyRecovery, TheSameSocketInTheSameBootIsServedAgain) {
  test::writeFile(key_, agent_retained::encode(record()));
  test::FdCapture err(2);
  BirthRequest req = successor();
  auto start = prepare(req);
  ASSERT_TRUE(start) << errorName(start.error());
  auto birth = birthOf(*start);
  ASSERT_TRUE(birth.grant);
  EXPECT_EQ(birth.grant->endpoint.path, agent_.path());
  EXPECT_EQ(birth.restored_from, "s1.g1");
  EXPECT_NE(err.finish().find("agent key recovered handle=s1 predecessor=s1.g1 source=creator_grant"),
            std::string::npos);
  // The serving binding takes the grant over from the birth bytes.
  auto binding = agent_binding::adopt(start->listener_fd, start->birth, home_.path(), "s1.g2");
  // The listener descriptor has been handed to adopt, so this test only unlinks the path at its
  // end; release would close the descriptor too.
  ASSERT_TRUE(binding);
  const std::string state = (*binding)->stateResponse(agent_state::kQuery, 0);
  EXPECT_NE(state.find(R"("admission":{"source":"creator_grant","path":")" + agent_.path() + "\""), std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("restored_from":"s1.g1")"), std::string::npos) << state;
  // A shell with a grant gives no answer that could not say so.
  EXPECT_EQ((*binding)->stateResponse("", 0), "");
  ::unlink(start->path.c_str());
}

TEST_F(KeyRecovery, ARecordOfAnotherIncarnationOrUnreadableIsLeftInPlace) {
  auto extra = agent_retained::encode(record());
  // Inserts before the closing brace, so the text stays well-formed JSON with one unknown member
  // at the end. The record must be rejected for that member, not for broken syntax.
  extra.insert(extra.size() - 1, ",\"extra\":1");
  struct Case {
    std::string text;
    BirthRequest req;
    bool warned;
  } cases[] = {
      {agent_retained::encode(record()), successor("s1.g7"), false},
      {agent_retained::encode(record()), successor("s1.g1", "boot-b~one"), false},
      {extra, successor(), true},
      {"{\"version\":1}", successor(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeFile(key_, c.text);
    test::FdCapture err(2);
    auto start = prepare(c.req);
    ASSERT_TRUE(start);
    EXPECT_FALSE(birthOf(*start).grant);
    // Compares two booleans, so the check works both ways: the warning must appear for unreadable
    // text and must be absent when the record is merely for another backing or boot.
    EXPECT_EQ(err.finish().find("agent key record unreadable handle=s1 err=InvalidDocument") != std::string::npos,
              c.warned);
    EXPECT_EQ(test::readFile(key_), c.text);
    release(*start);
  }
  // Born under KEL_AGENT=none: never revived.
  test::writeFile(key_, agent_retained::encode(record()));
  BirthRequest denied = successor();
  denied.standing = agent_binding::Standing::denied;
  auto start = prepare(denied);
  ASSERT_TRUE(start);
  EXPECT_FALSE(birthOf(*start).grant);
  EXPECT_TRUE(exists(key_));
  release(*start);
}

TEST_F(KeyRecovery, AReplacedOrMissingSocketWithdrawsTheRecord) {
  // Encoded once, before any change. Calling record() inside the loop would pin the replacement
  // socket, or fail on the removed one.
  const auto pinned = agent_retained::encode(record());
  struct Case {
    const char* what;
    // Closing a listening Unix socket leaves its file behind, so after the first change the path
    // still exists but with another inode. The second change then removes that file.
    std::function<void()> change;
    const char* err;
  } cases[] = {
      // The agent still holds the old socket open, so the new file cannot
      // take its inode.
      {"recreated", [&] { ::close(listenAt(agent_.path())); }, "EndpointReplaced"},
      {"removed", [&] { ::unlink(agent_.path().c_str()); }, "FileNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case because the round before is expected to have withdrawn it.
    test::writeFile(key_, pinned);
    c.change();
    test::FdCapture err(2);
    BirthRequest req = successor();
    auto start = prepare(req);
    ASSERT_TRUE(start);
    EXPECT_FALSE(birthOf(*start).grant);
    const std::string log = err.finish();
    EXPECT_NE(log.find(std::string("agent key refused handle=s1 predecessor=s1.g1 source=creator_grant err=") + c.err),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(key_));
    EXPECT_FALSE(exists(key_ + ".void"));
    release(*start);
  }
}

TEST_F(KeyRecovery, AFailureThatIsNoRefusalKeepsTheRecordForTheNextAttempt) {
  auto r = record();
  // The lookup fails for a reason other than a missing file, both through the 300-character name
  // and through a socket standing where a directory is needed. A plain FileNotFound would withdraw
  // the record instead.
  r.pin.path = dir_.socket() + "/" + std::string(300, 'x');  // a name the file system refuses
  test::writeFile(key_, agent_retained::encode(r));
  test::FdCapture err(2);
  BirthRequest req = successor();
  auto start = prepare(req);
  ASSERT_TRUE(start);
  EXPECT_FALSE(birthOf(*start).grant);
  EXPECT_NE(err.finish().find("agent key not recovered handle=s1 predecessor=s1.g1 err="), std::string::npos);
  EXPECT_TRUE(exists(key_));
  release(*start);
}

TEST(AgentRetained, DiscardRemovesEveryFileOfTheKey) {
  test::TempHome home;
  ::mkdir(home.file("agent").c_str(), 0700);
  for (const char* suffix : {".key", ".key.void", ".key.tmp"})
    test::writeFile(*agent_path::recordPath(home.path(), "s1", suffix), "x");
  agent_retained::discard(home.path(), "s1");
  for (const char* suffix : {".key", ".key.void", ".key.tmp"}) {
    struct stat st {};
    EXPECT_NE(::lstat(agent_path::recordPath(home.path(), "s1", suffix)->c_str(), &st), 0) << suffix;
  }
}

// The record a successor reads back: exactly these keys in this order, and
// parsed again to the same pin.
TEST(AgentRetained, TheRecordsKeysComeInTheirOrder) {
  // Fixed values instead of a real socket, so the encoded text can be compared byte for byte on
  // any machine.
  agent_retained::Record r;
  r.backing = "s1.g1";
  r.boot_epoch = "boot-a~one";
  r.pin.path = "/tmp/ssh-AbC123xyz9/agent.4242";
  r.pin.uid = 1000;
  r.pin.dev = 2049;
  r.pin.ino = 77;
  r.pin.source = agent_grant::KeySource::creator_grant;
  r.pin.origin = agent_grant::Origin::direct;
  r.pin.anchor = agent_grant::Anchor::sshd;
  const std::string text = agent_retained::encode(r);
  EXPECT_EQ(text, R"({"version":1,"backing":"s1.g1","boot_epoch":"boot-a~one","source":"creator_grant",)"
                  R"("path":"/tmp/ssh-AbC123xyz9/agent.4242","uid":1000,"dev":2049,"ino":77,"origin":"direct",)"
                  R"("anchor":"sshd"})");
  auto back = agent_retained::parse(text);
  ASSERT_TRUE(back) << errorName(back.error());
  // Compares the pin as a whole, so the enum values written as words must also come back as the
  // same values.
  EXPECT_EQ(back->pin, r.pin);
  EXPECT_EQ(back->backing, r.backing);
}

// An attach declares SSH_AUTH_SOCK as it is, unless KEL_AGENT is exactly
// "none".
TEST(AgentSocket, AttachUpstreamFollowsTheExactOptOut) {
  test::EnvGuard env;
  struct Case {
    const char* kel_agent;  // nullptr: unset
    const char* sock;       // nullptr: unset
    // Unset and empty are different results: SSH_AUTH_SOCK set to "" is expected back as an empty
    // string, while an unset one gives nullopt.
    std::optional<std::string> want;
  } cases[] = {
      {"none", "/tmp/a.sock", std::nullopt}, {"None", "/tmp/a.sock", "/tmp/a.sock"}, {"", "/tmp/a.sock", "/tmp/a.sock"},
      {nullptr, "/tmp/a.sock", "/tmp/a.sock"}, {nullptr, "", ""},                      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row settles both variables, setting or unsetting them, so no value is carried over from
    // the row before.
    if (c.kel_agent) env.set("KEL_AGENT", c.kel_agent); else env.unset("KEL_AGENT");
    if (c.sock) env.set("SSH_AUTH_SOCK", c.sock); else env.unset("SSH_AUTH_SOCK");
    EXPECT_EQ(agent_socket::attachUpstream(), c.want) << (c.kel_agent ? c.kel_agent : "unset");
  }
}

}  // namespace
}  // namespace kel
