// Where a shell's SSH_AUTH_SOCK comes from and where it leads, through the
// built kel in a temporary home: a login zsh keeps the shell's own socket
// whatever its start-up files export, a daemon started with an agent drops
// it so that no shell sees it, a kel run inside a shell follows the shell's
// socket to the agent its host relays to, and a shell created over ssh -A
// (a real sshd on loopback) takes the forwarded agent as its creation grant
// and its successor serves that key again. A kel run inside a shell of each
// agent source (a declaring client, a creation grant, none) creates shells
// and the doctor names that source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "session_host/ipc.h"
#include "state/shell_identity.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::test {
namespace agent_birth_road_test {

using nlohmann::json;

constexpr std::uint8_t kList = 1;

class AgentBirthRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    paneShellEnvironment(env_, account_.path());
  }
  void TearDown() override {
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
    // Safety only: the kill above ends every shell, those a shell started
    // included.
    killHomeProcesses(home_.path());
  }
  RunResult kel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, env);
  }
  void ensureDaemon(const std::vector<std::string>& env = {}) {
    const RunResult r = kel({"daemon", "--ensure"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  json rpc(std::uint8_t method, const json& payload) {
    RpcClient c(home_.file("kel.sock"));
    EXPECT_TRUE(c.ok());
    c.send(method, payload.dump());
    auto f = c.read();
    return f ? json::parse(f->payload, nullptr, false) : json();
  }
  // A detached shell; its backing id.
  std::string newDetached(const std::vector<std::string>& env = {}) {
    auto r = kel({"new", "--no-attach"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string id = r.out;
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  static std::string handleOf(const std::string& backing) { return backing.substr(0, backing.find('.')); }
  std::string sockOf(const std::string& backing) const {
    return home_.path() + "/agent/" + handleOf(backing) + ".sock";
  }
  std::string hostLog(const std::string& backing) { return readFile(home_.file("dod/logs/" + backing + ".log")); }
  // `line` typed into the detached shell; what it wrote into `out` by the
  // time "rc=" appears there.
  std::string sendAndRead(const std::string& backing, const std::string& line) {
    const std::string out = dir_.file("out-" + std::to_string(++sends_));
    auto sent = kel({"send", backing, "--enter", "{ " + line + "; } > " + out + " 2>&1; echo rc=$? >> " + out});
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::string text;
    EXPECT_TRUE(waitUntil([&] {
      text = readFile(out);
      return text.find("rc=") != std::string::npos;
    }, std::chrono::seconds(30))) << hostLog(backing);
    return text;
  }
  // The session host's version 3 agent state answer, asked on a control
  // connection that opens with the Info exchange.
  std::string agentState(const std::string& backing) {
    std::string state;
    EXPECT_TRUE(waitUntil([&] {
      const auto d = ipc::Deadline::after(2'000'000'000ULL);
      auto fd = ipc::connectWithin(home_.path() + "/dod/" + backing, d);
      if (!fd) return false;
      std::array<char, 16384> buf{};
      Result<std::span<char>> answer = fail(Error::Unexpected);
      if (ipc::send(*fd, ipc::Tag::Info, "") &&
          ipc::send(*fd, ipc::Tag::AgentState, R"({"version":3,"authority":"home-and-grant-v1"})"))
        answer = ipc::readFrameWithin(*fd, ipc::Tag::AgentState, buf, d);
      ::close(*fd);
      if (answer) state.assign(answer->data(), answer->size());
      return !state.empty();
    })) << hostLog(backing);
    return state;
  }
  pid_t shellPid(const std::string& backing) { return rpc(kList, json::object())["shell_pids"].value(backing, 0); }

  EnvGuard env_;
  TempHome home_;
  TempDir account_;
  ShortDir dir_;
  int sends_ = 0;
};

// A login zsh reads the user's ~/.zshrc, which exports an agent of its
// own; the shell's first command still sees the shell's socket.
TEST_F(AgentBirthRoad, ALoginZshKeepsTheShellsOwnSocket) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  writeFile(account_.file(".zshrc"),
            "export SSH_AUTH_SOCK=" + account_.file("the-users-own-agent.sock") + "\nPS1='Z> '\n");
  // As a system profile does for a login shell.
  writeFile(account_.file(".zprofile"), "export PATH=/usr/bin:/bin\n");
  ensureDaemon();
  const std::string backing = newDetached({"SHELL=/usr/bin/zsh"});
  ASSERT_FALSE(backing.empty());
  const std::string seen =
      sendAndRead(backing, "echo \"S=$SSH_AUTH_SOCK\"; echo \"Z=$ZSH_VERSION\"; echo \"K=$(command -v kel)\"");
  EXPECT_NE(seen.find("Z=5"), std::string::npos) << seen;
  EXPECT_NE(seen.find("S=" + sockOf(backing) + "\n"), std::string::npos) << seen;
  // The home's kel is the one the shell finds, its start-up files notwithstanding.
  EXPECT_NE(seen.find("K=" + std::filesystem::canonical(home_.path()).string() + "/cli/kel\n"), std::string::npos)
      << seen;
  // The user's start-up files did run.
  EXPECT_EQ(sendAndRead(backing, "echo \"P=$PS1\"").find("P=Z> "), 0u);
}

// A daemon started from a shell that had an agent logs that it dropped it,
// and the shells it starts never see that agent.
TEST_F(AgentBirthRoad, TheDaemonDropsAnInheritedAgentSocket) {
  const std::string inherited = dir_.file("inherited-agent.sock");
  ensureDaemon({"SSH_AUTH_SOCK=" + inherited, "KEL_LOG_LEVEL=info"});
  EXPECT_TRUE(waitUntil([&] {
    return readFile(home_.file("daemon-stderr.log")).find("inherited SSH_AUTH_SOCK dropped at daemon start") !=
           std::string::npos;
  })) << readFile(home_.file("daemon-stderr.log"));
  const std::string backing = newDetached();
  ASSERT_FALSE(backing.empty());
  const std::string seen = sendAndRead(backing, "echo \"S=$SSH_AUTH_SOCK\"");
  EXPECT_NE(seen.find("S=" + sockOf(backing) + "\n"), std::string::npos) << seen;
  const pid_t shell = shellPid(backing);
  ASSERT_GT(shell, 0);
  EXPECT_EQ(readFile("/proc/" + std::to_string(shell) + "/environ").find(inherited), std::string::npos);
}

// A kel run inside a shell whose client declared an agent finds, through
// the shell's session host, that agent behind the shell's socket and
// selects it directly; a shell it creates with a creation grant is granted
// that agent.
TEST_F(AgentBirthRoad, AKelRunInAShellFollowsItsSocketToTheDeclaredAgent) {
  RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  ensureDaemon();
  const TmuxPane pane("kel-abr-" + std::to_string(::getpid()));
  // s1, attached from a pane whose client brings the agent.
  const std::string cmd = "env SSH_AUTH_SOCK=" + agent.path() + " KEL_HOME=" + home_.path() + " HOME=" +
                          account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new";
  ASSERT_EQ(pane.start(cmd), 0);
  auto screen = [&] { return pane.screen(); };
  auto type = [&](const std::string& line) { pane.type(line); };
  ASSERT_TRUE(pane.shellAnswers()) << screen();
  const json pids = rpc(kList, json::object())["shell_pids"];
  ASSERT_EQ(pids.size(), 1u) << pids.dump();
  const std::string first = pids.begin().key();
  ASSERT_TRUE(waitUntil([&] {
    return hostLog(first).find("agent upstream handle=" + handleOf(first) + " winner=" + agent.path()) !=
           std::string::npos;
  })) << hostLog(first);

  // Inside s1, SSH_AUTH_SOCK is s1's own socket; kel follows it.
  const std::string out = dir_.file("inner");
  type("KEL_LOG_LEVEL=debug " + std::string(KEL_BINARY) + " new --no-attach --no-grant-agent > " + out + " 2> " +
       out + ".err; echo rc=$? >> " + out);
  std::string created;
  ASSERT_TRUE(waitUntil([&] {
    created = readFile(out);
    return created.find("rc=") != std::string::npos;
  }, std::chrono::seconds(30))) << screen();
  const std::string err = readFile(out + ".err");
  EXPECT_NE(err.find("agent socket selected source=inherited identities=null path=" + agent.path()), std::string::npos)
      << err;
  ASSERT_NE(created.find("rc=0"), std::string::npos) << created << err;
  const std::string second = created.substr(0, created.find('\n'));
  EXPECT_NE(second, first);

  // With a creation grant, the shell's socket is offered and the birth
  // follows it to the client's agent: the new shell serves that agent with
  // no client of its own.
  const std::string granted_out = dir_.file("granted");
  type(std::string(KEL_BINARY) + " new --no-attach > " + granted_out + " 2> " + granted_out + ".err; echo rc=$? >> " +
       granted_out);
  std::string granted;
  ASSERT_TRUE(waitUntil([&] {
    granted = readFile(granted_out);
    return granted.find("rc=") != std::string::npos;
  }, std::chrono::seconds(30))) << screen();
  ASSERT_NE(granted.find("rc=0"), std::string::npos) << granted << readFile(granted_out + ".err");
  const std::string third = granted.substr(0, granted.find('\n'));
  const std::string state = agentState(third);
  EXPECT_NE(state.find(R"("path":")" + agent.path() + "\""), std::string::npos) << state;
  EXPECT_NE(state.find(R"("origin":"flattened_client")"), std::string::npos) << state;
  const std::string listed = sendAndRead(third, "ssh-add -l");
  EXPECT_NE(listed.find("(ECDSA)"), std::string::npos) << listed << hostLog(third);
}

// ssh -A into this machine, and `kel new --no-attach` there: the shell's
// creation grant is the socket sshd forwarded, served with no client
// attached; a successor of the stopped host serves the same key again and
// names its predecessor.
TEST_F(AgentBirthRoad, AShellCreatedOverSshAServesTheForwardedAgentAcrossItsHost) {
  LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // An agent of the test's own, whose key the shells must list: where a
  // shell's agent comes from is what this test is about.
  RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  ensureDaemon();
  const std::string out = dir_.file("created");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t ssh = ::fork();
  if (ssh == 0) {
    ::dup2(input[0], STDIN_FILENO);
    const std::string cmd = "echo \"$SSH_AUTH_SOCK\" > " + out + ".sock; env KEL_HOME=" + home_.path() + " HOME=" +
                            account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new --no-attach < /dev/null > " +
                            out + ".tmp 2> " + out + ".err; echo rc=$? >> " + out + ".tmp; mv " + out + ".tmp " +
                            out + "; exec cat > /dev/null";
    const std::string identity = "IdentityAgent=" + agent.path();
    ::execl("/usr/bin/ssh", "ssh", "-F", sshd.config().c_str(), "-o", "ForwardAgent=yes", "-o", identity.c_str(), "box",
            cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // The command holds the login open until its input, a pipe only this
  // test holds, ends: it ends with the session, never outliving it on the
  // server.
  struct Session {
    pid_t pid;
    int input;
    ~Session() {
      ::close(input);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } session{ssh, input[1]};
  std::string created;
  ASSERT_TRUE(waitUntil([&] {
    created = readFile(out);
    return !created.empty();
  }, std::chrono::seconds(60)));
  ASSERT_NE(created.find("rc=0"), std::string::npos) << created << readFile(out + ".err");
  std::string forwarded = readFile(out + ".sock");
  if (!forwarded.empty() && forwarded.back() == '\n') forwarded.pop_back();
  ASSERT_EQ(forwarded.rfind("/tmp/ssh-", 0), 0u) << forwarded;
  const std::string backing = created.substr(0, created.find('\n'));
  const std::string handle = handleOf(backing);

  // No client is attached: the grant serves the forwarded agent's key.
  const std::string listed = sendAndRead(backing, "ssh-add -l");
  EXPECT_NE(listed.find("(ECDSA)"), std::string::npos) << listed << hostLog(backing);
  EXPECT_NE(listed.find("rc=0"), std::string::npos) << listed;
  const std::string state = agentState(backing);
  EXPECT_NE(state.find(R"("path":")" + forwarded + "\""), std::string::npos) << state;
  const std::string key = home_.path() + "/agent/" + handle + ".key";
  ASSERT_TRUE(waitUntil([&] { return ::access(key.c_str(), F_OK) == 0; })) << hostLog(backing);
  const std::string record = readFile(key);
  EXPECT_NE(record.find(R"("source":"creator_grant")"), std::string::npos) << record;

  // The host is the shell's parent; stopped, it leaves the record.
  const pid_t shell = shellPid(backing);
  ASSERT_GT(shell, 0);
  const pid_t host = parentOf(shell);
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; })) << hostLog(backing);
  ::kill(shell, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return ::kill(shell, 0) != 0; }));
  EXPECT_EQ(readFile(key), record);

  auto revived = kel({"attach", "--detached", handle});
  ASSERT_EQ(revived.status, 0) << revived.err;
  auto split = shell_identity::parseSplitBackingId(backing);
  ASSERT_TRUE(split);
  const std::string successor = std::string(split->handle) + ".g" + std::to_string(split->generation + 1);
  const std::string again = agentState(successor);
  EXPECT_NE(again.find(R"("path":")" + forwarded + "\""), std::string::npos) << again;
  EXPECT_NE(again.find(R"("restored_from":")" + backing + "\""), std::string::npos) << again;
  const std::string relisted = sendAndRead(successor, "ssh-add -l");
  EXPECT_NE(relisted.find("(ECDSA)"), std::string::npos) << relisted << hostLog(successor);
}

// Inside a shell whose agent an attached client declared, one whose agent
// is its creation grant (made over ssh -A, a socket of the shape sshd
// forwards) and one with no agent, `kel new --no-attach` follows the
// shell's socket to its route and creates a shell, and the doctor reports
// each shell's source from its session host's answer.
TEST_F(AgentBirthRoad, AKelRunInAShellOfEverySourceCreatesShellsAndTheDoctorNamesIt) {
  LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // An agent of the test's own, whose key the shells must list: where a
  // shell's agent comes from is what this test is about.
  RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  ensureDaemon();

  // declared_client: attached from a pane whose client brings the agent.
  const TmuxPane pane("kel-abs-" + std::to_string(::getpid()));
  const std::string attach = "env SSH_AUTH_SOCK=" + agent.path() + " KEL_HOME=" + home_.path() + " HOME=" +
                             account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new";
  ASSERT_EQ(pane.start(attach), 0);
  std::string declared;
  ASSERT_TRUE(waitUntil([&] {
    const json pids = rpc(kList, json::object())["shell_pids"];
    if (pids.size() != 1) return false;
    declared = pids.begin().key();
    return hostLog(declared).find("agent upstream handle=" + handleOf(declared) + " winner=" + agent.path()) !=
           std::string::npos;
  }, std::chrono::seconds(30)));

  // creator_grant: created over ssh -A with no client attached.
  const std::string out = dir_.file("created");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t ssh = ::fork();
  if (ssh == 0) {
    ::dup2(input[0], STDIN_FILENO);
    const std::string cmd = "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " +
                            KEL_BINARY + " new --no-attach < /dev/null > " + out + ".tmp 2> " + out +
                            ".err; echo rc=$? >> " + out + ".tmp; mv " + out + ".tmp " + out + "; exec cat > /dev/null";
    const std::string identity = "IdentityAgent=" + agent.path();
    ::execl("/usr/bin/ssh", "ssh", "-F", sshd.config().c_str(), "-o", "ForwardAgent=yes", "-o", identity.c_str(), "box",
            cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // The command holds the login open until its input, a pipe only this
  // test holds, ends: it ends with the session, never outliving it on the
  // server.
  struct Session {
    pid_t pid;
    int input;
    ~Session() {
      ::close(input);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } session{ssh, input[1]};
  std::string created;
  ASSERT_TRUE(waitUntil([&] {
    created = readFile(out);
    return !created.empty();
  }, std::chrono::seconds(60)));
  ASSERT_NE(created.find("rc=0"), std::string::npos) << created << readFile(out + ".err");
  const std::string granted = created.substr(0, created.find('\n'));

  // none: a detached shell of a client without an agent.
  const std::string bare = newDetached();
  ASSERT_FALSE(bare.empty());

  const std::pair<std::string, std::string> shells[] = {
      {declared, "declared_client"}, {granted, "creator_grant"}, {bare, "none"}};
  for (const auto& [backing, source] : shells) {
    SCOPED_TRACE(source);
    const std::string made = sendAndRead(backing, std::string(KEL_BINARY) + " new --no-attach --exec -- true");
    EXPECT_NE(made.find("rc=0"), std::string::npos) << made << hostLog(backing);
    const std::string doctor = sendAndRead(backing, std::string(KEL_BINARY) + " doctor --shell " + handleOf(backing));
    const auto at = doctor.find(backing + " handle=");
    ASSERT_NE(at, std::string::npos) << doctor;
    const std::string row = doctor.substr(at, doctor.find('\n', at) - at);
    EXPECT_NE(row.find("agent_source=" + source + " "), std::string::npos) << doctor;
    EXPECT_EQ(doctor.find("upgrade the session daemon"), std::string::npos) << doctor;
  }
}

}  // namespace agent_birth_road_test
}  // namespace kel::test
