// `kel attach` as a person meets it: the real binary in a temporary home,
// a daemon serving that home, session hosts the binary forks, and a tmux
// pane as the user's terminal for the interactive road.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_grant.h"
#include "agent/agent_path.h"
#include "agent/agent_retained.h"
#include "cli/attach_verb.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_test_client.h"
#include "session_host/ipc.h"
#include "session_host/release_authority.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/fake_route.h"
#include "support/json.h"
#include "support/bare_server_services.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::test {
namespace attach_test {

using json = nlohmann::json;

constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A home served by a daemon of this very build.
class AttachHome {
 public:
  explicit AttachHome(bool serve = true) {
    if (serve) start();
  }
  void start() {
    // The home's state as a daemon finds it at start: an epoch stamp, a
    // daemon document, and the state claimed by this process.
    ::mkdir(home.file("dod").c_str(), 0700);
    writeFile(home.file("dod/epoch"), readFile("/proc/sys/kernel/random/boot_id").substr(0, 36) + "~" +
                                          std::string(32, 'c'));
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(session_state::SessionState{}));
    auto claimed = daemon_state::claim(home.path());
    ASSERT_TRUE(claimed) << errorName(claimed.error());
    store_ = *claimed;
    rpc_server::Budgets b;
    auto s = rpc_server::RpcServer::initProven(home.path(), 16, b, std::string(64, 'a'), test::bareServerServices());
    ASSERT_TRUE(s) << errorName(s.error());
    server_ = std::move(*s);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_r_ = p[0];
    stop_w_ = p[1];
    thread_ = std::thread([this] { (void)server_->listenUntilStopped(stop_r_, rpc_server::BindPolicy::reclaim_socket); });
    ASSERT_TRUE(waitUntil([&] { return RpcClient(home.file("kel.sock")).ok(); }));
  }
  ~AttachHome() {
    for (const auto& s : sessions_) {
      std::string cmd = "tmux -L " + s + " kill-server >/dev/null 2>&1";
      (void)!std::system(cmd.c_str());
    }
    // The hosts the binary forked are told to end through their own sockets.
    for (const auto& b : backings_) (void)session_liveness::killSessionWithConfig(home.path() + "/dod", b, 1000);
    if (thread_.joinable()) {
      (void)!::write(stop_w_, "x", 1);
      thread_.join();
      ::close(stop_r_);
      ::close(stop_w_);
    }
    server_.reset();
    if (store_) daemon_state::release(store_);
  }

  std::string call(std::uint8_t method, std::string_view payload) {
    RpcClient c(home.file("kel.sock"));
    c.send(method, payload);
    auto f = c.read();
    return f ? f->payload : std::string();
  }

  // A reserved slot, as `kel new` would have the daemon make one.
  std::pair<std::string, std::string> reserve() {
    json req = {{"create_request_id", std::string(kOp.substr(0, 31)) + char('0' + reserved_++)},
                {"cmd", {"/bin/sh"}},
                {"cwd", home.path()}};
    auto j = json::parse(call(15, req.dump()));
    EXPECT_TRUE(j.contains("backing_id")) << j.dump();
    backings_.push_back(j.value("backing_id", ""));
    last_token = j.value("release_token", "");
    return {j.value("handle", ""), j.value("backing_id", "")};
  }
  std::string last_token;  // of the last reservation
  // A backing started by the binary that the test did not reserve; ended with the rest.
  void track(const std::string& backing) { backings_.push_back(backing); }

  // One query frame to a backing's host after Info: the answer's payload,
  // or empty (with a failure) when none came.
  std::string askHost(const std::string& backing, std::uint8_t tag, std::string_view payload = {}) {
    const auto d = ipc::Deadline::after(5'000'000'000ULL);
    auto fd = ipc::connectWithin(home.path() + "/dod/" + backing, d);
    EXPECT_TRUE(fd) << errorName(fd.error());
    if (!fd) return "";
    std::array<char, 16384> buf{};
    Result<std::span<char>> answer = fail(Error::Unexpected);
    if (ipc::send(*fd, ipc::Tag::Info, "") && ipc::send(*fd, static_cast<ipc::Tag>(tag), payload)) {
      answer = ipc::readFrameWithin(*fd, static_cast<ipc::Tag>(tag), buf, d);
    }
    ::close(*fd);
    EXPECT_TRUE(answer) << errorName(answer.error());
    return answer ? std::string(answer->data(), answer->size()) : std::string();
  }

  // A reserved shell started detached and then left cold (leaveCold); the
  // successor is empty when any step failed.
  struct Cold {
    std::string handle, backing, successor;
  };
  Cold coldShell() {
    Cold c;
    std::tie(c.handle, c.backing) = reserve();
    startDetached(c.handle, c.backing);
    if (!hostAnswers(c.backing)) {
      ADD_FAILURE() << c.backing << " does not answer";
      return c;
    }
    c.successor = leaveCold(c.backing);
    return c;
  }

  // Kills the host and the shell of a started backing without a goodbye, so
  // the daemon finds the shell cold. The backing a revival starts (tracked),
  // or empty when that failed.
  std::string leaveCold(const std::string& backing) {
    auto p = ipc::probeSessionBy(home.path() + "/dod/" + backing, ipc::Deadline::after(5'000'000'000ull));
    EXPECT_TRUE(p);
    if (!p) return "";
    const pid_t shell = p->info.pid;
    ::close(p->fd);
    // The host is the shell's parent.
    const std::string stat = readFile("/proc/" + std::to_string(shell) + "/stat");
    const auto fields = stat.substr(stat.rfind(')') + 2);
    const pid_t host = std::stoi(fields.substr(fields.find(' ') + 1));
    if (host <= 1 || ::kill(host, SIGKILL) != 0) {
      ADD_FAILURE() << "host " << host << " of shell " << shell;
      return "";
    }
    ::kill(shell, SIGKILL);
    if (!waitUntil([&] { return ::kill(shell, 0) != 0 && ::kill(host, 0) != 0; })) {
      ADD_FAILURE() << "host or shell still running";
      return "";
    }
    auto split = shell_identity::parseSplitBackingId(backing);
    EXPECT_TRUE(split);
    if (!split) return "";
    std::string successor = std::string(split->handle) + ".g" + std::to_string(split->generation + 1);
    track(successor);
    return successor;
  }

  // A transfer record holding `token` for an attach of handle and backing;
  // its 32-digit reference.
  std::string transfer(const std::string& token, const std::string& handle, const std::string& backing) {
    auto held = release_authority::ReleaseAuthority::acquire(token);
    EXPECT_TRUE(held);
    if (!held) return "";
    release_authority::Binding binding;
    binding.home = home.path();
    binding.target = handle;
    binding.expect_backing = backing;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    auto prepared = release_authority::prepare(**held, binding, ts.tv_sec * 1000LL + ts.tv_nsec / 1000000);
    (*held)->drop();
    EXPECT_TRUE(prepared) << errorName(prepared.error());
    if (!prepared) return "";
    auto digits = prepared->exportReference().print();
    return std::string(digits.data(), digits.size());
  }

  RunResult kel(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    env.insert(env.begin(), "HOME=" + user.path());
    env.push_back("KEL_HOME=" + home.path());
    return run(args, env);
  }

  // Starts the reserved slot detached, the way `kel new` runs it.
  void startDetached(const std::string& handle, const std::string& backing, std::vector<std::string> env = {}) {
    auto r = kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  bool hostAnswers(const std::string& backing) {
    std::string sock = home.path() + "/dod/" + backing;
    return waitUntil([&] { return exists(sock); }) &&
           session_liveness::probeSocketPathWithConfig(sock, 1000) ==
               Result<session_state::BackingSocketPresence>(session_state::BackingSocketPresence::reachable);
  }

  // A tmux server of its own running `cmd` in a pane of cols x rows.
  std::string pane(const std::string& cmd, std::vector<std::string> env = {}, int cols = 80, int rows = 24) {
    std::string s = "kelat" + std::to_string(::getpid()) + "x" + std::to_string(sessions_.size());
    sessions_.push_back(s);
    std::string full = "env HOME=" + user.path() + " KEL_HOME=" + home.path();
    for (const auto& e : env) full += " '" + e + "'";
    full += " " + cmd + "; echo EXIT=\\$?; sleep 600";
    std::string line = "tmux -L " + s + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
                       std::to_string(rows) + " \"" + full + "\"";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return s;
  }
  void resize(const std::string& s, int cols, int rows) {
    std::string line = "tmux -L " + s + " resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows);
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
  }
  void keys(const std::string& s, const std::string& args) {
    EXPECT_EQ(std::system(("tmux -L " + s + " send-keys " + args).c_str()), 0);
  }
  std::string screen(const std::string& s) { return kel::test::paneScreen(s); }
  bool shows(const std::string& s, const std::string& text, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return waitUntil([&] { return screen(s).find(text) != std::string::npos; }, t);
  }

  TempHome home;
  // The account's home the binary and its shells see: empty, so that a
  // revived shell, which starts through the user's login shell, runs none of
  // the startup files of whoever runs the suite (a slow or blocking
  // ~/.bashrc would hold its prompt back past every deadline here).
  TempDir user;

 private:
  std::unique_ptr<rpc_server::RpcServer> server_;
  daemon_state::Store* store_ = nullptr;
  std::thread thread_;
  int stop_r_ = -1, stop_w_ = -1;
  int reserved_ = 0;
  std::vector<std::string> sessions_;
  std::vector<std::string> backings_;
};

// ---- refusals before anything is attached --------------------------------------------

TEST(AttachRefusals, SpellingsAndIdentitiesRefusedWithTheirSentences) {
  AttachHome h(false);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"attach"}, {}, "kel: missing shell handle. Usage: kel attach <handle>\n"},
      {{"attach", "s3.g2"}, {}, "kel: raw backing id requires --expect-backing: s3.g2\n"},
      {{"attach", "box/s1"}, {}, "kel: 'box' is not a configured host. `kel host ls` lists them\n"},
      {{"attach", "a/b/c"},
       {},
       "kel: 'a/b/c' is not a shell spelling. A shell on another host is addressed as <host>/<name>; pass the "
       "line `kel new --no-attach` printed unchanged\n"},
      {{"attach", "/x"}, {}, "kel: '/x' is not a shell spelling. A shell on another host is addressed as <host>/<name>\n"},
      {{"attach", "s4"},
       {"DOD_SESSION_PREFIX=dev-"},
       "kel: DOD_SESSION_PREFIX 'dev-' would make this attach's session 'dev-s4', not the shell 's4' it names; a Kel "
       "shell id is never rewritten by a session prefix. Unset DOD_SESSION_PREFIX and attach again; nothing was "
       "started\n"},
  };
  for (const auto& c : cases) {
    auto r = h.kel(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // None of them reached for a daemon.
  EXPECT_FALSE(exists(h.home.file("kel.sock")));
  // Without a daemon an exact attach that never creates asks the home's
  // sockets alone, and names the slot nobody holds.
  auto r = h.kel({"attach", "--no-create", "--expect-backing", "s999.g1", "s999"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "kel: unresolvable identity: shell slot not found for 's999.g1'\n");
  EXPECT_FALSE(exists(h.home.file("kel.sock")));
}

TEST(AttachRefusals, UnknownHandleAndMissingSlot) {
  AttachHome h;
  auto r = h.kel({"attach", "s99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kel: no shell 's99' on this host. A shell on another host is addressed as <host>/s99; `kel ls` prints "
            "each one that way.\n");
  // The daemon's own word on an exact attach of a handle it never held.
  r = h.kel({"attach", "--no-create", "--expect-backing", "s999.g1", "s999"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.substr(0, 24), "kel: no shell 's999' on ") << r.err;
}

TEST(AttachRefusals, UnsafeTermPreferenceStartsNothing) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  auto r = h.kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"},
                 {"KEL_TERM_PREFERENCE=a b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kel: shell creation failed: UnsafeTerm\n");
  EXPECT_FALSE(exists(h.home.path() + "/dod/" + backing));
  // The failure is recorded in the home's arrangement journal.
  auto line = json::parse(readFile(h.home.file("logs/arrangement-journal.jsonl")));
  EXPECT_EQ(line["op"], "materialize_failed");
  EXPECT_EQ(line["shell"], backing);
  EXPECT_EQ(line["error"], "UnsafeTerm");
  EXPECT_TRUE(line["slug"].is_null());
}

// `kel kill --all` at a terminal asks before it destroys anything: anything
// but a yes refuses; a yes in any case, between blanks, kills.
TEST(KillAll, ThePromptTakesOnlyAYes) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing);
  ASSERT_TRUE(h.hostAnswers(backing));
  const std::string cmd = std::string(KEL_BINARY) + " kill --all local";

  auto no = h.pane(cmd);
  ASSERT_TRUE(h.shows(no, "Kill these shells? [y/N]")) << h.screen(no);
  EXPECT_NE(h.screen(no).find("  " + backing + "\n  destroys 1 shell"), std::string::npos) << h.screen(no);
  h.keys(no, "ye Enter");
  ASSERT_TRUE(h.shows(no, "EXIT=1")) << h.screen(no);
  EXPECT_NE(h.screen(no).find("kel: refusing to destroy shells without assent"), std::string::npos) << h.screen(no);
  ASSERT_TRUE(h.hostAnswers(backing));

  auto yes = h.pane(cmd);
  ASSERT_TRUE(h.shows(yes, "Kill these shells? [y/N]")) << h.screen(yes);
  h.keys(yes, "' YeS ' Enter");
  ASSERT_TRUE(h.shows(yes, "EXIT=0")) << h.screen(yes);
  const std::string screen = h.screen(yes);
  EXPECT_TRUE(screen.find("Killed: " + backing) != std::string::npos ||
              screen.find("kill accepted: shell '" + backing + "'") != std::string::npos)
      << screen;
  EXPECT_TRUE(waitUntil([&] { return !exists(h.home.path() + "/dod/" + backing); }));
}

// ---- the road of a reserved shell ----------------------------------------------------

TEST(AttachRoad, DetachedStartThenAttachTypeDetachAndReattach) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing,
                  {"KEL_ATTACH_CAPS=history-apc-v1", "BASH_ENV=/nonexistent", "DIRENV_DIR=-/x",
                   "KEL_TERM_PREFERENCE=xterm-256color"});
  ASSERT_TRUE(h.hostAnswers(backing));
  // A host the attach started was born of no known responsible process.
  EXPECT_EQ(h.askHost(backing, 34), R"({"state":"unsupported","responsible":{"state":"unknown","pid":0,"name":""}})");

  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'echo hi-$((40+2))' Enter");
  ASSERT_TRUE(h.shows(s, "hi-42")) << h.screen(s);
  // The caller's hand-offs never reach the shell.
  h.keys(s, "'env | grep -c -E \"^(KEL_ATTACH_CAPS|BASH_ENV|DIRENV_DIR|KEL_TERM_PREFERENCE)=\"; echo T=$TERM' Enter");
  ASSERT_TRUE(h.shows(s, "T=xterm-256color")) << h.screen(s);
  EXPECT_NE(h.screen(s).find("\n0\n"), std::string::npos) << h.screen(s);

  h.keys(s, "-H 1c");
  ASSERT_TRUE(h.shows(s, "EXIT=0")) << h.screen(s);
  ASSERT_TRUE(h.hostAnswers(backing));

  // Attaching again shows the old screen first.
  auto again = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(again, "hi-42")) << h.screen(again);

  // The shell's own end is reported with its status.
  h.keys(again, "'exit 3' Enter");
  ASSERT_TRUE(h.shows(again, "EXIT=42")) << h.screen(again);
  EXPECT_NE(h.screen(again).find("kel: shell ended: '" + handle + "' exited with status 3"), std::string::npos)
      << h.screen(again);
}

// The reservation's token handed over through the home's transfer store: it
// starts the slot once; a transfer is claimed once; another slot's token is
// refused by the daemon and starts nothing; a token read from an inherited
// pipe starts its own slot.
TEST(AttachRoad, ReleaseTokenSourcesStartAReservationOnce) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  const std::string token = h.last_token;
  ASSERT_FALSE(token.empty());
  auto [other, other_backing] = h.reserve();
  const std::string other_token = h.last_token;

  auto attach = [&](const std::string& ref, const std::string& hd, const std::string& bk) {
    return h.kel({"attach", "--local-only", "--detached", "--expect-backing", bk, "--release-token-file", ref, hd,
                  "--", "/bin/sh"});
  };
  const std::string ref = h.transfer(token, handle, backing);
  auto started = attach(ref, handle, backing);
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(h.hostAnswers(backing));
  EXPECT_EQ(started.err.find(token), std::string::npos);

  auto twice = attach(ref, handle, backing);
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(twice.err.starts_with("kel: attach release token refused: ")) << twice.err;
  // The token is read before the target is routed: one that cannot be read
  // is refused even where the host word names no host.
  auto unread = h.kel({"attach", "--release-token-fd", "9", "nosuch/" + handle});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err, "kel: attach release token refused: ReleaseTokenDescriptorInvalid\n");

  auto crossed = attach(h.transfer(token, other, other_backing), other, other_backing);
  EXPECT_EQ(crossed.status, 1);
  EXPECT_EQ(crossed.err, "kel: release token mismatch: shell '" + other_backing +
                             "' is reserved, and the presented release token is another reservation's; nothing was "
                             "started\n");
  EXPECT_FALSE(exists(h.home.path() + "/dod/" + other_backing));

  // The same token through an inherited pipe starts the other slot.
  auto piped = run({"/bin/sh", "-c",
                    "printf %s \"$T\" | \"$KEL\" attach --local-only --detached --expect-backing \"$B\" "
                    "--release-token-fd 3 \"$H\" -- /bin/sh 3<&0"},
                   {"KEL_HOME=" + h.home.path(), "T=" + other_token, "KEL=" + std::string(KEL_BINARY),
                    "B=" + other_backing, "H=" + other});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(h.hostAnswers(other_backing));
}

// A grant refused at the shell's birth fails the spawn. The claimed birth
// goes back to the daemon as no effect with the refusal; only a refusal the
// daemon did not acknowledge is printed, before the failure.
TEST(AttachRoad, ARefusedAgentGrantGoesBackWithTheClaim) {
  AttachHome h;
  const std::string claimed = R"({"version":1,"outcome":{"claimed":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}})";
  const std::string start_failed =
      R"({"version":1,"outcome":{"observed":{"version":1,"state":"degraded_reserved","policy":{"version":1,)"
      R"("mode":"best_effort"},"home_agent":"unavailable","reason":"start_failed"}}})";
  const std::string refusal = agent_grant::refusalLine(agent_grant::Refusal::unresolved) + "\n";
  TempDir agents;
  auto create = [&](const std::string& handle, const std::string& backing) {
    return h.kel({"attach", "--local-only", "--detached", "--agent-grant=auto", "--expect-backing", backing, handle,
                  "--", "/bin/sh"},
                 {"SSH_AUTH_SOCK=" + agents.file("missing.sock")});
  };
  struct Case {
    const char* what;
    std::string no_effect_answer;
    int status;
    std::string ending;  // %s: the backing
    bool printed;
  } cases[] = {
      {"acknowledged", start_failed, 1, "kel: attach failed: ShellBirthNoEffect\n", false},
      {"not acknowledged", R"({"version":1,"outcome":{"failed":"gone"}})", 44,
       "kel: materialization outcome unknown for '%s' (ShellBirthNoEffectUnacknowledged); retry this identity\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [handle, backing] = h.reserve();
    FakeRoute route(h.home.path(), FakeRoute::Answer([&](const std::string& request) {
                      return request.find("\"no_effect\"") != std::string::npos ? c.no_effect_answer : claimed;
                    }));
    auto r = create(handle, backing);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string ending = c.ending;
    if (auto at = ending.find("%s"); at != std::string::npos) ending.replace(at, 2, backing);
    EXPECT_TRUE(r.err.ends_with(ending)) << r.err;
    const auto shown = r.err.find(refusal);
    EXPECT_EQ(shown != std::string::npos, c.printed) << r.err;
    if (shown != std::string::npos) {
      EXPECT_LT(shown, r.err.rfind(ending)) << r.err;
    }
    auto requests = route.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("{\"birth\":{\"claim\":{\"identity\":{\"backing\":\"" + backing + "\""),
              std::string::npos)
        << requests[0];
    // Without a release token the claim holds none, not a null one.
    EXPECT_NE(requests[0].find("},\"agent_opt_out\":false}}}}"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("{\"birth\":{\"no_effect\":{\"identity\":{\"backing\":\"" + backing + "\""),
              std::string::npos)
        << requests[1];
    EXPECT_NE(requests[1].find(",\"claim\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"refusal\":\"unresolved\"}"),
              std::string::npos)
        << requests[1];
    EXPECT_FALSE(exists(h.home.path() + "/dod/" + backing));
  }
  // No home agent took the claim, so nobody was told: the refusal is printed.
  auto [handle, backing] = h.reserve();
  auto r = create(handle, backing);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
}

// A create in the wrapped exec form starts the program in its directory,
// born with its own agent socket.
TEST(AttachRoad, ExecFormStartsTheProgramInItsDirectory) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  const std::string dir = h.home.path() + "/it's here";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto r = h.kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "bash", "-c",
                  "exit 1", "kel-exec", dir, "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(h.hostAnswers(backing));
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'echo \"D=$(pwd)\"; echo \"A=$SSH_AUTH_SOCK\"' Enter");
  ASSERT_TRUE(h.shows(s, "D=" + dir)) << h.screen(s);
  EXPECT_TRUE(h.shows(s, "A=" + h.home.path() + "/agent/" + handle + ".sock")) << h.screen(s);
}

TEST(AttachRoad, DetachKeyFormsAndTheirOptOut) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing);
  ASSERT_TRUE(h.hostAnswers(backing));

  // Reports that are not Ctrl+\ reach the shell, which shows them raw.
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'stty -echo -icanon; cat -v' Enter");
  ASSERT_TRUE(waitUntil([&] { return h.screen(s).find("cat -v") != std::string::npos; }));
  h.keys(s, "-H 1b 5b 39 32 3b 36 75 0a");
  ASSERT_TRUE(h.shows(s, "^[[92;6u")) << h.screen(s);
  h.keys(s, "-H 1b 5b 39 32 3b 35 3a 33 75 0a");
  ASSERT_TRUE(h.shows(s, "^[[92;5:3u")) << h.screen(s);
  // The kitty and modifyOtherKeys forms of Ctrl+\ detach.
  h.keys(s, "-H 1b 5b 39 32 3b 35 75");
  ASSERT_TRUE(h.shows(s, "EXIT=0")) << h.screen(s);
  // Keys go in once the host has painted the pane.
  auto t = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(t, "#")) << h.screen(t);
  h.keys(t, "-l MARK-T");
  h.keys(t, "-H 0a");
  ASSERT_TRUE(h.shows(t, "MARK-T")) << h.screen(t);
  h.keys(t, "-H 1b 5b 32 37 3b 35 3b 39 32 7e");
  ASSERT_TRUE(h.shows(t, "EXIT=0")) << h.screen(t);

  // With the key turned off, 0x1C is input like any other byte: the shell's
  // terminal takes it as its quit character.
  auto u = h.pane(std::string(KEL_BINARY) + " attach " + handle, {"DOD_NO_DETACH_KEY="});
  ASSERT_TRUE(h.shows(u, "#")) << h.screen(u);
  h.keys(u, "-l MARK-U");
  h.keys(u, "-H 0a");
  ASSERT_TRUE(h.shows(u, "MARK-U")) << h.screen(u);
  h.keys(u, "-H 1c 0a");
  ASSERT_TRUE(h.shows(u, "Quit")) << h.screen(u);
  EXPECT_EQ(h.screen(u).find("EXIT="), std::string::npos) << h.screen(u);
}

TEST(AttachRoad, ResizeReachesTheShell) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing);
  ASSERT_TRUE(h.hostAnswers(backing));
  // A detached attach of a live shell starts nothing and returns at once.
  h.startDetached(handle, backing);
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'stty size' Enter");
  ASSERT_TRUE(h.shows(s, "24 80")) << h.screen(s);
  h.resize(s, 100, 30);
  h.keys(s, "'clear; stty size' Enter");
  ASSERT_TRUE(h.shows(s, "30 100")) << h.screen(s);
}

// With two clients on one shell, the size of the one that attached or
// resized last is the shell's; a client leaving hands nothing back.
TEST(AttachRoad, TwoClientsTheLatestSizeLeads) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing);
  ASSERT_TRUE(h.hostAnswers(backing));
  const std::string attach = std::string(KEL_BINARY) + " attach " + handle;
  auto a = h.pane(attach, {}, 80, 24);
  ASSERT_TRUE(h.shows(a, "#")) << h.screen(a);
  h.keys(a, "'clear; echo R1 $(stty size)' Enter");
  ASSERT_TRUE(h.shows(a, "R1 24 80")) << h.screen(a);

  auto b = h.pane(attach, {}, 100, 30);
  ASSERT_TRUE(h.shows(b, "#")) << h.screen(b);
  h.keys(b, "'clear; echo R2 $(stty size)' Enter");
  ASSERT_TRUE(h.shows(b, "R2 30 100")) << h.screen(b);
  // Both clients show the one shell.
  ASSERT_TRUE(h.shows(a, "R2 30 100")) << h.screen(a);

  // A resize of the first client's window takes the size back.
  h.resize(a, 90, 26);
  h.keys(a, "'clear; echo R3 $(stty size)' Enter");
  ASSERT_TRUE(h.shows(a, "R3 26 90")) << h.screen(a);
  ASSERT_TRUE(h.shows(b, "R3 26 90")) << h.screen(b);

  // The leading client detaches: the size stays until another client sends one.
  h.keys(a, "-H 1c");
  ASSERT_TRUE(h.shows(a, "EXIT=0")) << h.screen(a);
  h.keys(b, "'clear; echo R4 $(stty size)' Enter");
  ASSERT_TRUE(h.shows(b, "R4 26 90")) << h.screen(b);
  h.resize(b, 110, 32);
  h.keys(b, "'clear; echo R5 $(stty size)' Enter");
  ASSERT_TRUE(h.shows(b, "R5 32 110")) << h.screen(b);
}

// A shell whose session host died is revived by a plain attach of its handle
// under the next generation, in one run; the attach that connected records
// the successor as live.
TEST(AttachRoad, ColdShellIsRevivedUnderItsNextGeneration) {
  AttachHome h;
  const auto [handle, backing, successor] = h.coldShell();
  ASSERT_FALSE(successor.empty());
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle, {"KEL_LOG_FORMAT=json"});
  ASSERT_TRUE(h.shows(s, "Shell restarted")) << h.screen(s);
  // Its host died on this boot, and the divider says so.
  EXPECT_TRUE(h.shows(s, "session daemon ended")) << h.screen(s);
  ASSERT_TRUE(h.hostAnswers(successor));
  h.keys(s, "'echo REVIVED-$((6*7))' Enter");
  ASSERT_TRUE(h.shows(s, "REVIVED-42")) << h.screen(s);
  h.keys(s, "-H 1c");
  ASSERT_TRUE(h.shows(s, "EXIT=0")) << h.screen(s);
  auto beliefs = json::parse(readFile(h.home.file("lifecycle-handle-beliefs.v2.json")), nullptr, false);
  ASSERT_FALSE(beliefs.is_discarded());
  EXPECT_EQ(beliefs["local"][handle], "live") << beliefs.dump();
  // The successor is the handle's shell now: killing the handle ends it.
  auto killed = h.kel({"kill", handle});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(waitUntil([&] { return !exists(h.home.path() + "/dod/" + successor); })) << killed.out;
}

// A revived shell continues its predecessor: the agent key the predecessor
// retained in this boot, on a socket that is still the same, is served again
// by the successor's agent binding.
TEST(AttachRoad, RestartCauseComesFromTheEpochsTheSlotRecords) {
  using C = host_loop::RestartCause;
  using Tag = session_state::PredecessorEpoch::Tag;
  const std::string now = "b1~0123456789abcdef0123456789abcdef";
  struct Case {
    bool resurrected;
    std::optional<std::string> created;
    Tag tag;
    std::string predecessor;
    C want;
  } cases[] = {
      {true, now, Tag::known, "b1~0123456789abcdef0123456789abcdef", C::session_daemon_ended},
      {true, now, Tag::known, "b0~0123456789abcdef0123456789abcdef", C::host_restart},
      {true, now, Tag::known, "1700000000.25", C::unknown},
      {true, now, Tag::known, "", C::unknown},
      {true, now, Tag::missing, "", C::unknown},
      {true, now, Tag::unrecorded, "", C::unknown},
      {true, "b0~0123456789abcdef0123456789abcdef", Tag::known, now, C::unknown},
      {true, std::nullopt, Tag::known, now, C::unknown},
      {false, now, Tag::known, now, C::unknown},
  };
  for (const auto& c : cases) {
    session_state::ShellSlot slot;
    slot.backing_id = "s1.g2";
    if (c.resurrected) slot.resurrected_from = "s1.g1";
    slot.creation_epoch = c.created;
    slot.predecessor_epoch = {c.tag, c.predecessor};
    EXPECT_EQ(attach_verb::restartCauseOf(slot, now), c.want) << c.created.value_or("-") << " " << c.predecessor;
  }
}

TEST(AttachRoad, ARevivedShellServesItsPredecessorsRetainedAgentKey) {
  AttachHome h;
  const auto [handle, backing, successor] = h.coldShell();
  ASSERT_FALSE(successor.empty());

  ForwardDir dir;
  FakeAgent agent(dir.socket(), FakeAgent::Kind::answer);
  struct stat st{};
  ASSERT_EQ(::stat(agent.path().c_str(), &st), 0);
  agent_retained::Record record;
  record.backing = backing;
  record.boot_epoch = readFile(h.home.file("dod/epoch"));
  record.pin.path = agent.path();
  record.pin.uid = ::geteuid();
  record.pin.dev = st.st_dev;
  record.pin.ino = st.st_ino;
  writeFile(*agent_path::recordPath(h.home.path(), handle, ".key"), agent_retained::encode(record));

  auto revived = h.kel({"attach", "--detached", handle});
  ASSERT_EQ(revived.status, 0) << revived.err;
  ASSERT_TRUE(h.hostAnswers(successor));
  // A shell with a grant answers the version 3 query only, which names it.
  const std::string state = h.askHost(successor, 33, R"({"version":3,"authority":"home-and-grant-v1"})");
  EXPECT_NE(state.find(R"("creator_grant":{"state":)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("path":")" + agent.path() + "\""), std::string::npos) << state;
}

TEST(AttachRoad, HostKilledWhileAttachedIsUnconfirmed) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  h.startDetached(handle, backing);
  ASSERT_TRUE(h.hostAnswers(backing));
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'echo $PPID' Enter");
  // The shell's parent is its session host: the first all-digit line.
  pid_t host = 0;
  ASSERT_TRUE(waitUntil([&] {
    std::string sc = h.screen(s);
    for (std::size_t at = 0; at < sc.size();) {
      std::size_t nl = sc.find('\n', at);
      std::string line = sc.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!line.empty() && line.size() < 10 && line.find_first_not_of("0123456789") == std::string::npos) {
        host = std::stoi(line);
        return true;
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return false;
  }));
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(h.shows(s, "EXIT=43")) << h.screen(s);
  EXPECT_NE(h.screen(s).find("kel: attach ended: '" + handle + "' closed without a reason and does not answer"),
            std::string::npos)
      << h.screen(s);
}

TEST(AttachRoad, MissingDefaultTermFallsBackWithANotice) {
  AttachHome h;
  auto [handle, backing] = h.reserve();
  // An empty terminfo directory: the default entry is missing there.
  TempDir terminfo;
  auto r = h.kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"},
                 {"TERM", "TERMINFO=" + terminfo.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  if (r.err.empty()) GTEST_SKIP() << "this machine's own terminfo has xterm-devivad";
  EXPECT_EQ(r.err,
            "kel: TERM requested=xterm-devivad effective=xterm-256color: entry unavailable. Install the entry or "
            "choose another TERM in Settings/config. Settings is unchanged.\n");
  ASSERT_TRUE(h.hostAnswers(backing));
  auto s = h.pane(std::string(KEL_BINARY) + " attach " + handle);
  ASSERT_TRUE(h.shows(s, "#")) << h.screen(s);
  h.keys(s, "'echo T=$TERM' Enter");
  ASSERT_TRUE(h.shows(s, "T=xterm-256color")) << h.screen(s);
}

// ---- pieces with their own rules ---------------------------------------------------------

TEST(AttachPieces, DetachKeyRecognition) {
  struct Case {
    std::string bytes;
    bool detach;
  } cases[] = {
      {"\x1c", true},
      {"\x1cmore", true},
      {"a\x1c", false},
      {"\x1b[92;5u", true},
      {"\x1b[92;5:1u", true},
      {"\x1b[92;5:2u", true},
      {"\x1b[92;69u", true},
      {"x\x1b[92;5uy", true},
      {"\x1b[92:124;5u", true},
      {"\x1b[92;5;92u", true},
      {"\x1b[92;5:3u", false},
      {"\x1b[92;6u", false},
      {"\x1b[92;0u", false},
      {"\x1b[93;5u", false},
      {"\x1b[92;5;xu", false},
      {"\x1b[92::93;5u", true},
      {"\x1b[4294967388;5u", false},
      {"\x1b[92;4294967301u", false},
      {"\x1b[27;5;92~", true},
      {"\x1b[27;69;92~", true},
      {"\x1b[27;6;92~", false},
      {"\x1b[27;5;93~", false},
      {"plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_verb::isDetachKey(c.bytes), c.detach) << testing::PrintToString(c.bytes);
}

TEST(AttachPieces, WireAndMessageForms) {
  attach_verb::AttachCaps caps{1048576, true, false};
  EXPECT_EQ(attach_verb::encodeAttachCaps(caps), std::string("\x01\x00\x01\x00\x00\x00\x00\x00\x10\x00", 10));
  EXPECT_EQ(owning_daemon::peerBuildClause(""), "from a build too old to name its commit");
  EXPECT_EQ(owning_daemon::peerBuildClause("abc"), "from commit abc");
  EXPECT_EQ(owning_daemon::peerBuildClause(std::string(200, 'f')), "from a commit too long for this message");
  EXPECT_EQ(attach_verb::sessionNameTooLongMessage(90, "/tmp/dod"),
            "session name is too long (90 bytes, max 98 for socket directory \"/tmp/dod\")");
  EXPECT_EQ(attach_verb::sessionNameTooLongMessage(1, std::string(106, 'd')),
            "socket directory path is too long (\"" + std::string(106, 'd') + "\")");
  for (std::string_view ok : {"xterm-256color", "xterm-devivad", "a", "vt100+x_y.z"}) EXPECT_TRUE(attach_verb::isSafeTerm(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("a b"), std::string_view("x/y"),
                               std::string_view("-x"), std::string_view("0123456789012345678901234567890123")}) {
    EXPECT_FALSE(attach_verb::isSafeTerm(bad)) << bad;
  }
}

TEST(AttachPieces, CommittedSuccessorOfAFailedRevival) {
  const std::string identity =
      ",\"shell_identity\":{\"s3.g2\":{\"resurrected_from\":\"s3.g1\"},\"s4.g2\":{\"resurrected_from\":\"s4.g1\"}}";
  struct Case {
    std::string snapshot;
    std::optional<std::string> successor;
  };
  const std::vector<Case> cases = {
      {"{\"shells\":[\"s3.g2\",\"s4.g2\"]" + identity + "}", "s3.g2"},
      // The list no longer names the successor.
      {"{\"shells\":[\"s4.g2\"]" + identity + "}", std::nullopt},
      // No provenance at all.
      {"{\"shells\":[\"s3.g2\"]}", std::nullopt},
      // Two successors of one predecessor.
      {"{\"shells\":[\"s3.g2\",\"s3.g3\"],\"shell_identity\":{\"s3.g2\":{\"resurrected_from\":\"s3.g1\"},"
       "\"s3.g3\":{\"resurrected_from\":\"s3.g1\"}}}",
       std::nullopt},
      // A successor under another handle.
      {"{\"shells\":[\"s9.g1\"],\"shell_identity\":{\"s9.g1\":{\"resurrected_from\":\"s3.g1\"}}}",
       std::nullopt},
      {"{\"error\":\"nope\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attach_verb::committedSuccessorFromSnapshot(c.snapshot, "s3.g1", "s3"), c.successor) << c.snapshot;
  }
}

TEST(AttachPieces, SpawnPlans) {
  EnvGuard env{"PATH", "HOME"};
  env.unset("PATH");
  env.set("HOME", "/home/u");
  using R = spawn_authority::Route;
  using V = std::vector<std::string>;
  auto plan = [](std::vector<std::string_view> argv, R route) {
    return attach_verb::attachSpawnPlan("/srv/kel", "s3.g2", argv, route, "/work");
  };
  const std::string env_path = ::access("/usr/local/bin/env", X_OK) == 0 ? "/usr/local/bin/env"
                               : ::access("/bin/env", X_OK) == 0         ? "/bin/env"
                                                                          : "/usr/bin/env";
  // The wrapped exec form: the program found on the default search path,
  // every word quoted, the directory quoted whole.
  EXPECT_EQ(plan({"bash", "-c", "exit 1", "kel-exec", "~/it's", "env", "A=b c"}, R::ordinary_create),
            (V{"/bin/sh", "-c",
               "export SSH_AUTH_SOCK=/srv/kel/agent/s3.sock && cd -- '/home/u/it'\"'\"'s' && exec '" + env_path +
                   "' 'A=b c'"}));
  EXPECT_EQ(plan({"bash", "-c", "exit 1", "kel-exec", "sub", "/bin/sh"}, R::ordinary_create),
            (V{"/bin/sh", "-c", "export SSH_AUTH_SOCK=/srv/kel/agent/s3.sock && cd -- '/work/sub' && exec '/bin/sh'"}));
  // Five words are no wrapped form: the argv runs as given.
  EXPECT_EQ(plan({"bash", "-c", "exit 1", "kel-exec", "/x"}, R::ordinary_create),
            (V{"bash", "-c", "exit 1", "kel-exec", "/x"}));
  // A reserved successor without an argv logs in.
  auto login = plan({}, R::successor_completion);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)[0], "bash");
  EXPECT_EQ((*login)[2], "export SSH_AUTH_SOCK=/srv/kel/agent/s3.sock && " + std::string(attach_verb::kLoginCommand));
  EXPECT_EQ(plan({}, R::ordinary_create), std::nullopt);
  // A home the agent export cannot hold is said of that home, escaped.
  for (const auto& [argv, what] : {std::pair<std::vector<std::string_view>, std::string>{
                                       {"bash", "-c", "exit 1", "kel-exec", "/x", "/bin/sh"}, "exec"},
                                   {{}, "successor"}}) {
    EXPECT_EXIT(attach_verb::attachSpawnPlan("/srv/k\x01" "el", "s3.g2", argv, R::successor_completion, "/work"),
                testing::ExitedWithCode(1),
                "kel: could not build " + what +
                    " spawn for 's3.g2': agent export home '/srv/k.x01el' must contain only letters, digits, ~, "
                    "/, ., _ and - without traversal");
  }
}

TEST(AttachPieces, TheResolutionsAnswerStandsInForTheSpawnQuestion) {
  // A home no daemon serves: whatever is asked goes unanswered, so a grant
  // that reconnects came from the resolution's answer alone.
  TempHome home;
  using D = session_state::ShellDisposition;
  struct Case {
    std::optional<D> disposition;
    std::string answered;
    attach_verb::AttachResolvePeer peer;
    bool cold_successor;
    bool reused;
  };
  const Case cases[] = {
      {D::live, "s3.g2", attach_verb::AttachResolvePeer::this_build, false, true},
      {D::cold, "s3.g2", attach_verb::AttachResolvePeer::this_build, false, true},
      {D::reserved, "s3.g2", attach_verb::AttachResolvePeer::this_build, false, false},
      {D::unowned_socket, "s3.g2", attach_verb::AttachResolvePeer::this_build, false, false},
      {D::live, "s3.g1", attach_verb::AttachResolvePeer::this_build, false, false},
      {D::live, "s3.g2", attach_verb::AttachResolvePeer::foreign, false, false},
      {D::cold, "s3.g2", attach_verb::AttachResolvePeer::this_build, true, false},
      {std::nullopt, "s3.g2", attach_verb::AttachResolvePeer::this_build, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.disposition ? static_cast<int>(*c.disposition) : -1) << " " << c.answered);
    attach_verb::AttachDisposition answer;
    answer.disposition = c.disposition;
    answer.backing_id = c.answered;
    answer.peer = c.peer;
    attach_verb::SpawnRequest q;
    q.home = home.path();
    q.backing_id = "s3.g2";
    q.cold_successor = c.cold_successor;
    q.resolution = &answer;
    auto grant = attach_verb::grantSpawnAuthority(q);
    auto* rc = std::get_if<spawn_authority::Reconnect>(&grant.value);
    EXPECT_EQ(rc != nullptr && *rc == spawn_authority::Reconnect::roster, c.reused);
    if (!c.reused) {
      auto* refusal = std::get_if<spawn_authority::Refusal>(&grant.value);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->kind, spawn_authority::Refusal::Kind::unanswered);
    }
    grant.deinit();
  }
}

TEST(AttachPieces, AgentExportPrefixForms) {
  struct Case {
    std::string home, handle;
    std::optional<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"/", "s1", "export SSH_AUTH_SOCK=/agent/s1.sock && "},
      {"~/.kel", "s1", "export SSH_AUTH_SOCK=~/.kel/agent/s1.sock && "},
      {"/srv/kel/", "s1", "export SSH_AUTH_SOCK=/srv/kel/agent/s1.sock && "},
      {"/srv/my kel", "s1", "export SSH_AUTH_SOCK=\"/srv/my kel/agent/s1.sock\" && "},
      {"/srv/$(x)", "s1", std::nullopt},
      {"/srv/../etc", "s1", std::nullopt},
      {"my kel", "s1", std::nullopt},
      {"/srv/kel", "../s1", std::nullopt},
      {"/srv/kel", ".s1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = agent_path::agentExportPrefix(c.home, c.handle);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.prefix) << c.home << " " << c.handle;
  }
}

std::atomic<int> prior_term_hits{0};
void countTerm(int) { prior_term_hits.fetch_add(1); }

TEST(AttachPieces, SigtermTakenOverForAScopeOnly) {
  struct sigaction mine {};
  mine.sa_handler = countTerm;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
  attach_verb::native_sigterm_received.store(false);
  {
    attach_verb::SigtermTakeover takeover;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(attach_verb::native_sigterm_received.load());
    EXPECT_EQ(prior_term_hits.load(), 0);
  }
  attach_verb::native_sigterm_received.store(false);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(prior_term_hits.load(), 1);
  EXPECT_FALSE(attach_verb::native_sigterm_received.load());
  ::sigaction(SIGTERM, &before, nullptr);
}

TEST(AttachPieces, ZshWrapperOnlyInAPrivateDirectory) {
  TempHome home;
  attach_verb::writeZdotWrapper(home.path());
  struct stat st{};
  ASSERT_EQ(::stat(home.file("zdot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = readFile(home.file("zdot/.zshenv"));
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "# Kel ZDOTDIR wrapper (REQ-AF-007). Sourced because ZDOTDIR points here.");
  // A wrapper that already holds the text is left as it is (same inode);
  // other bytes, or a mode that lets others write, are replaced.
  auto inode = [&] {
    struct stat s{};
    EXPECT_EQ(::stat(home.file("zdot/.zshenv").c_str(), &s), 0);
    return s.st_ino;
  };
  const ino_t first = inode();
  attach_verb::writeZdotWrapper(home.path());
  EXPECT_EQ(inode(), first);
  writeFile(home.file("zdot/.zshenv"), "stale");
  attach_verb::writeZdotWrapper(home.path());
  EXPECT_EQ(readFile(home.file("zdot/.zshenv")), text);
  ASSERT_EQ(::chmod(home.file("zdot/.zshenv").c_str(), 0666), 0);
  const ino_t loose = inode();
  attach_verb::writeZdotWrapper(home.path());
  EXPECT_NE(inode(), loose);
  ASSERT_EQ(::stat(home.file("zdot/.zshenv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(readFile(home.file("zdot/.zshenv")), text);
  // A directory others may write into is left alone.
  ASSERT_EQ(::chmod(home.file("zdot").c_str(), 0777), 0);
  writeFile(home.file("zdot/.zshenv"), "theirs");
  attach_verb::writeZdotWrapper(home.path());
  EXPECT_EQ(readFile(home.file("zdot/.zshenv")), "theirs");
}

TEST(AttachPieces, ReadOnlyFailuresAreWordedByKind) {
  AttachHome h;
  shell_rpc::RefusalToken token;
  // A socket file nobody listens on is not repaired: unreachable. Its
  // refused dial asks for an ensure, here of an executable that is no kel,
  // so it fails before it starts anything: the running image is this test
  // program, whose "daemon" would run the whole suite again, unowned.
  EnvGuard env{"KEL_BINARY_PATH"};
  env.set("KEL_BINARY_PATH", "/bin/true");
  TempHome other;
  ASSERT_EQ(::mkfifo(other.file("kel.sock").c_str(), 0600), 0);
  auto c = owning_daemon::connectOwningDaemon(other.path(), token);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), Error::DaemonUnreachable);
  EXPECT_FALSE(token.slice().empty());

  // The roster read of a served home never starts anything and parses.
  shell_rpc::RefusalToken refusal;
  auto roster = owning_daemon::shellListFromOwningDaemon(h.home.path(), refusal);
  ASSERT_TRUE(roster) << errorName(roster.error());
  auto names = shell_rpc::parseShellListNames(*roster, "");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());

  // Kill refuses a reservation whose shell never started.
  auto [handle, backing] = h.reserve();
  auto k = owning_daemon::resolveShellReferenceFromDaemon(h.home.path(), handle, std::nullopt, refusal, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), Error::KillUnmaterializedReservation);
  auto missing = owning_daemon::resolveShellReferenceFromDaemon(h.home.path(), "s77", std::nullopt, refusal, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::ShellHandleNotFound);
}

}  // namespace
}  // namespace kel::test
