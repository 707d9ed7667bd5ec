// A shell's agent socket as a person meets it, through the built kel in a
// temporary home: the shell's SSH_AUTH_SOCK is its own socket, an attached
// client's agent (a real ssh-agent) answers `ssh-add -l` typed in the shell,
// a peer of another account is turned away, the key it serves is kept in
// the shell's key record while its client is attached, the detached shell
// of a home that enrolled no source has no agent, and `kel kill` takes the
// socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/place_table.h"
#include "daemon/rpc_test_client.h"
#include "session_host/ipc.h"
#include "state/shell_identity.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/host_flood.h"
#include "support/json.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace agent_road_test {

using nlohmann::json;
using test::readFile;
using test::waitUntil;

constexpr std::uint8_t kList = 1, kCreate = 15;
constexpr const char* kTmux = "/usr/bin/tmux";

class AgentRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.unset("SSH_AUTH_SOCK");
    env_.unset("KEL_AGENT");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    for (pid_t shell : shells_) {
      test::killGroup(shell);
      ::kill(shell, SIGKILL);
    }
    (void)kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, env);
  }
  json rpc(std::uint8_t method, const json& payload) {
    test::RpcClient c(home_.file("kel.sock"));
    EXPECT_TRUE(c.ok());
    c.send(method, payload.dump());
    auto f = c.read();
    return f ? json::parse(f->payload, nullptr, false) : json();
  }
  std::string screen() { return kel::test::paneScreen(tmux_, {"-S", "-50"}); }
  bool screenShows(const std::string& text) {
    return waitUntil([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(30));
  }
  void type(const std::string& line) { (void)test::run({kTmux, "-L", tmux_, "send-keys", line, "Enter"}); }
  std::string log() { return readFile(home_.file("dod/logs/" + backing_ + ".log")); }

  // Reserves a shell and creates it from a tmux pane whose client runs
  // with `env` (an attach that brings its agent along, or not). With
  // `exported` the shell's command exports its agent socket the way a
  // remote launch command does.
  void createAttached(const std::string& env, bool exported = false) {
    json reply = rpc(kCreate, {{"create_request_id", std::string(32, 'b')}, {"cmd", {"/bin/sh"}}});
    handle_ = reply.value("handle", "");
    backing_ = reply.value("backing_id", "");
    ASSERT_FALSE(backing_.empty()) << reply.dump();
    const std::string shell =
        exported ? "/bin/sh -c 'export SSH_AUTH_SOCK=" + sock() + " && exec /bin/sh'" : std::string("/bin/sh");
    const std::string cmd = "env " + env + " KEL_HOME=" + home_.path() + " PS1='P> ' " + KEL_BINARY +
                            " attach --expect-backing " + backing_ + " " + handle_ + " -- " + shell;
    auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                              "-e", "TERM=tmux-256color", cmd});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(screenShows("P>")) << screen();
    if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing_, 0); pid > 0) shells_.push_back(pid);
  }
  std::string sock() const { return home_.path() + "/agent/" + handle_ + ".sock"; }
  // `ssh-add -l` run in the detached shell through `kel send`; its output
  // and status as the shell wrote them.
  std::string sendSshAddList() {
    const std::string out = dir_.file("out-" + std::to_string(++sends_));
    auto sent = kel({"send", backing_, "--enter", "ssh-add -l > " + out + " 2>&1; echo rc=$? >> " + out});
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::string text;
    EXPECT_TRUE(waitUntil([&] {
      text = readFile(out);
      return text.find("rc=") != std::string::npos;
    }, std::chrono::seconds(30)));
    return text;
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS", "SSH_AUTH_SOCK", "KEL_AGENT"};
  test::TempHome home_;
  test::ShortDir dir_;
  const std::string tmux_ = "kel-agent-" + std::to_string(::getpid());
  std::string handle_, backing_;
  std::vector<pid_t> shells_;
  int sends_ = 0;
};

TEST_F(AgentRoad, AnAttachedClientsAgentSignsThroughTheShellsOwnSocket) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  createAttached("SSH_AUTH_SOCK=" + agent.path());

  // The shell's agent is its own socket, private to the user.
  type("echo \"A=$SSH_AUTH_SOCK.\"");
  ASSERT_TRUE(screenShows("A=" + sock() + ".")) << screen();
  struct stat st {}, dir {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  ASSERT_EQ(::stat((home_.path() + "/agent").c_str(), &dir), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen();
  EXPECT_NE(screen().find("(ECDSA)"), std::string::npos) << screen();
  EXPECT_NE(log().find("agent upstream handle=" + handle_ + " winner=" + agent.path() + " declarers=1"),
            std::string::npos)
      << log();

  // The key it serves is kept for a successor host, private to the user.
  const std::string key = home_.path() + "/agent/" + handle_ + ".key";
  ASSERT_TRUE(waitUntil([&] { return ::access(key.c_str(), F_OK) == 0; })) << log();
  struct stat key_st {};
  ASSERT_EQ(::stat(key.c_str(), &key_st), 0);
  EXPECT_EQ(key_st.st_mode & 0777, 0600u);
  auto record = json::parse(readFile(key), nullptr, false);
  ASSERT_TRUE(record.is_object()) << readFile(key);
  EXPECT_EQ(record.value("backing", ""), backing_);
  EXPECT_EQ(record.value("source", ""), "declared_client");
  EXPECT_EQ(record.value("path", ""), agent.path());

  // Another account reaching the socket (its modes opened for the test)
  // is closed before a byte is read.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home_.path() + "/agent").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sock().c_str(), 0666), 0);
    auto stranger = test::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                               "SSH_AUTH_SOCK=" + sock(), "/usr/bin/ssh-add", "-l"});
    ::chmod(sock().c_str(), 0600);
    ::chmod((home_.path() + "/agent").c_str(), 0700);
    ::chmod(home_.path().c_str(), 0700);
    EXPECT_NE(stranger.status, 0);
    EXPECT_EQ(stranger.out.find("ECDSA"), std::string::npos) << stranger.out;
    EXPECT_TRUE(waitUntil([&] { return log().find("reason=wrong_peer uid=65534") != std::string::npos; })) << log();
  }

  // Detached, in a home that enrolled no source: its broker says the home
  // agent route does not apply, and with no other agent the shell has none;
  // the key record goes with the client that declared it.
  (void)test::run({kTmux, "-L", tmux_, "kill-server"});
  EXPECT_TRUE(waitUntil([&] { return ::access(key.c_str(), F_OK) != 0; })) << log();
  EXPECT_NE(::access((key + ".void").c_str(), F_OK), 0);
  const std::string detached = sendSshAddList();
  EXPECT_NE(detached.find("The agent has no identities."), std::string::npos) << detached;
  EXPECT_NE(detached.find("rc=1"), std::string::npos) << detached;

  auto killed = kel({"kill", handle_});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(waitUntil([&] { return ::access(sock().c_str(), F_OK) != 0; })) << "socket left at " << sock();
}

// The shell's socket keeps 64 ordinary relays. Connections of the account
// flood it in each way an agent client can (silent; one byte, then
// nothing; a request for identities, answered, then idle), each dialled
// again when dropped, as many as its relays and four times as many, and
// four times as many silent or one-byte ones that make twenty thousand
// connections while the list is typed again and again: `ssh-add -l` typed
// in the shell still lists the attached client's key, each its first and
// only try, and the flood makes its twenty thousand in half the time a
// floor of silence on each place would allow. Before, 64 idle ones left
// every other client "agent refused operation", a relay stalled
// mid-request held its place for good, and a flood that redials held each
// place the table's whole floor of silence.
TEST_F(AgentRoad, SilentRelaysGiveWayToSshAddTypedInTheShell) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  createAttached("SSH_AUTH_SOCK=" + agent.path());
  struct Kind {
    const char* name;
    std::string first;
    bool over_the_run = false;
  };
  const Kind kinds[] = {{"silent", "", true}, {"one_byte", std::string(1, '\0'), true}, {"answered", {0, 0, 0, 1, 11}}};
  constexpr int kRelays = 64;
  int asked = 0;
  const auto listed = [&] {
    const std::string n = std::to_string(++asked);
    type("ssh-add -l; echo rc-" + n + "=$?");
    if (!screenShows("rc-" + n + "=")) {
      ADD_FAILURE() << screen();
      return false;
    }
    const bool served = screenShows("rc-" + n + "=0");
    EXPECT_TRUE(served) << screen();
    return served;
  };
  struct Size {
    int count;
    bool over_the_run;
  };
  for (const Kind& kind : kinds) {
    for (const Size size : {Size{kRelays, false}, Size{4 * kRelays, false}, Size{4 * kRelays, true}}) {
      const auto [count, over_the_run] = size;
      if (over_the_run && !kind.over_the_run) continue;
      SCOPED_TRACE(std::string(kind.name) + " x" + std::to_string(count) + (over_the_run ? " over the run" : ""));
      test::HostFlood flood(sock(), kind.first, count);
      ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= static_cast<std::uint64_t>(count); }));
      if (!over_the_run) {
        listed();
        continue;
      }
      // Held each the table's floor of silence, its places would take in
      // the flood's twenty thousand no faster than 64 in each floor: a
      // flood that redials sheds its own places at once, in half that.
      const std::chrono::milliseconds floor_bound{test::kConnectionsOverTheRun * place_table::kFloorMs / kRelays};
      const auto started = std::chrono::steady_clock::now();
      const int runs = flood.runWhileDialing(test::kConnectionsOverTheRun, started + floor_bound / 2, listed);
      EXPECT_GE(flood.dialed(), test::kConnectionsOverTheRun) << runs << " runs in " << test::msSince(started) << " ms";
      std::printf("agent socket %s over the run: %llu connections over %d runs, %lld ms\n", kind.name,
                  static_cast<unsigned long long>(flood.dialed()), runs, test::msSince(started));
    }
  }
  EXPECT_EQ(screen().find("agent refused operation"), std::string::npos) << screen();
}

// The socket of a shell with no agent answers `ssh-add -l` itself. Flooded
// by connections of the account in every way an agent client can (silent;
// one byte, then nothing; a request cut short after its first byte; a
// request for identities, answered, then idle; one never read), each
// dialled again when dropped, below its 64 relays, at them and four times
// past them, and by a flood of twenty thousand connections while the list
// runs again and again: each `ssh-add -l` is answered within ten seconds,
// though the flood stands far longer. Before, the socket took in the
// redialing flood without end and answered none taken in: `ssh-add -l`
// hung until the flood stopped.
TEST_F(AgentRoad, AFloodedSocketOfAShellWithoutAnAgentStillAnswers) {
  auto made = kel({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.err;
  backing_ = made.out.substr(0, made.out.find('\n'));
  handle_ = backing_.substr(0, backing_.find('.'));
  ASSERT_TRUE(waitUntil([&] { return ::access(sock().c_str(), F_OK) == 0; })) << sock();
  int asked = 0;
  const auto listed = [&] {
    ++asked;
    const auto r = test::run({"/usr/bin/timeout", "10", "/usr/bin/ssh-add", "-l"}, {"SSH_AUTH_SOCK=" + sock()});
    EXPECT_EQ(r.status, 1) << "run " << asked << " (124: no answer within 10 s)\n" << r.out << r.err;
    EXPECT_EQ(r.out, "The agent has no identities.\n") << r.err;
    return r.status == 1;
  };
  ASSERT_TRUE(listed());
  const std::string identities{0, 0, 0, 1, 11};
  struct Kind {
    const char* name;
    std::string first;
    bool reads;
  };
  const Kind kinds[] = {{"silent", "", true},
                        {"one_byte", std::string(1, '\0'), true},
                        {"partial", std::string{0, 0, 0, 5, 11}, true},
                        {"answered", identities, true},
                        {"never_reading", identities, false}};
  for (const Kind& kind : kinds) {
    for (const int count : {48, 64, 256}) {
      SCOPED_TRACE(std::string(kind.name) + " x" + std::to_string(count));
      test::HostFlood flood(sock(), kind.first, count, kind.reads);
      ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= static_cast<std::uint64_t>(count); }));
      listed();
    }
  }
  test::HostFlood flood(sock(), std::string(1, '\0'), 256);
  ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 256; }));
  const auto started = std::chrono::steady_clock::now();
  const int runs = flood.runWhileDialing(test::kConnectionsOverTheRun, started + std::chrono::seconds(60), listed);
  EXPECT_GE(flood.dialed(), test::kConnectionsOverTheRun) << runs << " runs in " << test::msSince(started) << " ms";
}

TEST_F(AgentRoad, AShellBornWithKelAgentNoneHasNoStandingAgent) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  // The client brings no agent either: KEL_AGENT=none declares nothing.
  createAttached("KEL_AGENT=none SSH_AUTH_SOCK=" + agent.path());
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=1")) << screen();
  EXPECT_NE(screen().find("The agent has no identities."), std::string::npos) << screen();
  EXPECT_NE(log().find("agent standing sources denied handle=" + handle_ +
                       " reason=KEL_AGENT=none at birth; declarations still honored"),
            std::string::npos)
      << log();
}

// An attach from a terminal first has the SSH pool select and probe the
// upstream agent it was given; inside an SSH login it leaves the agent as
// the login set it.
TEST_F(AgentRoad, AnAttachProbesItsUpstreamAgentBeforeItDeclaresIt) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  const struct {
    std::string env;
    bool probed;
  } cases[] = {
      {"SSH_AUTH_SOCK=" + agent.path(), true},
      {"SSH_CONNECTION= SSH_AUTH_SOCK=" + agent.path(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    json reply = rpc(kCreate, {{"create_request_id", std::string(31, 'c') + char('0' + n++)}, {"cmd", {"/bin/sh"}}});
    const std::string handle = reply.value("handle", ""), backing = reply.value("backing_id", "");
    ASSERT_FALSE(backing.empty()) << reply.dump();
    auto r = test::run({"/bin/sh", "-c",
                        "exec env " + c.env + " KEL_LOG_LEVEL=debug " + KEL_BINARY + " attach --detached --expect-backing " +
                            backing + " " + handle + " -- /bin/sh"},
                       {"KEL_HOME=" + home_.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string selected = "agent socket selected source=env identities=1 path=" + agent.path();
    EXPECT_EQ(r.err.find(selected) != std::string::npos, c.probed) << c.env << "\n" << r.err;
    if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing, 0); pid > 0) shells_.push_back(pid);
  }
}

// The doctor's shells report asks the shell's own session host what its
// agent socket serves, probes it, and asks the host for its login session.
TEST_F(AgentRoad, TheDoctorReportsTheShellsAgentAndLoginSession) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  createAttached("SSH_AUTH_SOCK=" + agent.path(), true);
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen();

  json reply = rpc(18, json::object());
  ASSERT_TRUE(reply.contains("rows")) << reply.dump();
  json row;
  for (const auto& r : reply["rows"])
    if (r.value("backing_id", "") == backing_) row = r;
  ASSERT_TRUE(row.is_object()) << reply.dump();
  const json& a = row["agent"];
  ASSERT_TRUE(a.is_object()) << row.dump();
  EXPECT_EQ(a.value("owner", ""), "per_handle_export") << a.dump();
  EXPECT_EQ(a.value("path", ""), sock()) << a.dump();
  EXPECT_EQ(a.value("target_kind", ""), "daemon_served") << a.dump();
  EXPECT_EQ(a.value("state", ""), "keyed") << a.dump();
  EXPECT_EQ(a.value("identities", 0), 1) << a.dump();
  EXPECT_EQ(a.value("upstream", ""), agent.path()) << a.dump();
  EXPECT_EQ(a.value("agent_source", ""), "declared_client") << a.dump();
  EXPECT_EQ(a.value("agent_key_record", ""), "published") << a.dump();
  EXPECT_EQ(row["login_session"].value("state", ""), "unsupported") << row.dump();
  // A host born of the attach has no known responsible process here.
  EXPECT_EQ(row["responsible"].value("state", ""), "unknown") << row.dump();
  const std::string details = reply.value("details", "");
  EXPECT_NE(details.find(" agent=keyed agent_owner=per_handle_export agent_path=" + sock() +
                         " agent_target_kind=daemon_served agent_upstream=" + agent.path() + " identities=1"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find(" session=unsupported responsible=unknown"), std::string::npos) << details;
}

// A host that is stopped while its client is attached leaves the key it
// served on disk, and the shell's successor of the same boot serves that
// agent again, naming its predecessor.
TEST_F(AgentRoad, AStoppedHostLeavesItsKeyForTheSuccessor) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  createAttached("SSH_AUTH_SOCK=" + agent.path());
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen();
  const std::string key = home_.path() + "/agent/" + handle_ + ".key";
  ASSERT_TRUE(waitUntil([&] { return ::access(key.c_str(), F_OK) == 0; })) << log();
  const std::string record = readFile(key);

  // The host is the shell's parent.
  const pid_t shell = rpc(kList, json::object())["shell_pids"].value(backing_, 0);
  ASSERT_GT(shell, 0);
  const std::string stat = readFile("/proc/" + std::to_string(shell) + "/stat");
  const auto fields = stat.substr(stat.rfind(')') + 2);
  const pid_t host = std::stoi(fields.substr(fields.find(' ') + 1));
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; })) << log();
  ::kill(shell, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return ::kill(shell, 0) != 0; }));
  (void)test::run({kTmux, "-L", tmux_, "kill-server"});
  EXPECT_EQ(readFile(key), record);

  auto revived = kel({"attach", "--detached", handle_});
  ASSERT_EQ(revived.status, 0) << revived.err;
  auto split = shell_identity::parseSplitBackingId(backing_);
  ASSERT_TRUE(split);
  const std::string successor = std::string(split->handle) + ".g" + std::to_string(split->generation + 1);
  std::string state;
  ASSERT_TRUE(waitUntil([&] {
    const auto d = ipc::Deadline::after(2'000'000'000ULL);
    auto fd = ipc::connectWithin(home_.path() + "/dod/" + successor, d);
    if (!fd) return false;
    std::array<char, 16384> buf{};
    Result<std::span<char>> answer = fail(Error::Unexpected);
    // A control connection opens with the Info exchange.
    if (ipc::send(*fd, ipc::Tag::Info, "") &&
        ipc::send(*fd, ipc::Tag::AgentState, R"({"version":3,"authority":"home-and-grant-v1"})"))
      answer = ipc::readFrameWithin(*fd, ipc::Tag::AgentState, buf, d);
    ::close(*fd);
    if (answer) state.assign(answer->data(), answer->size());
    return !state.empty();
  })) << log();
  EXPECT_NE(state.find(R"("path":")" + agent.path() + "\""), std::string::npos) << state;
  EXPECT_NE(state.find(R"("restored_from":")" + backing_ + "\""), std::string::npos) << state;
  if (auto pid = rpc(kList, json::object())["shell_pids"].value(successor, 0); pid > 0) shells_.push_back(pid);
}

}  // namespace
}  // namespace kel
