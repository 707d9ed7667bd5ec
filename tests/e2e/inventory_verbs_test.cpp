// `kel ls`, `kel completions` and `kel kill --all` as a person runs them:
// the built kel in a temporary home served by the daemon `kel daemon
// --ensure` starts, shells reserved through shell_create and started by a
// detached attach, the listing read through a pipe and in a tmux pane, and
// the kill plan answered at a real terminal prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

extern char** environ;

namespace kel {
namespace inventory_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::writeFile;

constexpr std::uint8_t kList = 1, kCreate = 15;
constexpr const char* kTmux = "/usr/bin/tmux";

// A `kel` run in the background with its standard output on a pipe, read
// as it comes; killed and reaped when the object goes.
class Running {
 public:
  explicit Running(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> a;
    for (auto& arg : argv) a.push_back(arg.data());
    a.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Running() {
    // A pid of 0 or below would name a group or every process: never signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Reads until a complete line contains every one of `parts`, or the
  // deadline passes.
  bool waitForLine(const std::vector<std::string>& parts, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& line : lines())
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
          return true;
      if (!readSome(deadline)) return false;
    }
  }
  // The exit status (128 + signal for a signal) once the process has ended
  // and its output is read, or none at the deadline.
  std::optional<int> waitForExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_)
      if (!readSome(deadline) && !closed_) return std::nullopt;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return out_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    for (std::size_t at = 0; at < out_.size();) {
      const auto nl = out_.find('\n', at);
      if (nl == std::string::npos) break;
      v.push_back(out_.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }

 private:
  // One read of what arrives before the deadline; false at the deadline or
  // once the pipe is closed.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool closed_ = false;
  std::string out_;
};

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    // The account's configuration file is this test's.
    fs::create_directories(home_.path() + "/account");
    env_.set("HOME", home_.path() + "/account");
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
  void ensure() {
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool daemonAnswers() { return ::access(home_.file("kel.sock").c_str(), F_OK) == 0 && listed().is_object(); }
  std::string frame(std::uint8_t method, std::string_view payload) {
    test::RpcClient c(home_.file("kel.sock"));
    if (!c.ok()) return {};
    c.send(method, payload);
    auto f = c.read();
    return f ? f->payload : std::string();
  }
  json listed() { return json::parse(frame(kList, "{}"), nullptr, false); }

  struct Shell {
    std::string handle, backing;
  };
  Shell reserve(char id) {
    json reply = json::parse(frame(kCreate, json({{"create_request_id", std::string(32, id)}, {"cmd", {"/bin/sh"}}}).dump()));
    Shell s{reply.value("handle", ""), reply.value("backing_id", "")};
    EXPECT_FALSE(s.backing.empty()) << reply.dump();
    return s;
  }
  Shell start(char id) {
    Shell s = reserve(id);
    auto attach = kel({"attach", "--local-only", "--detached", "--expect-backing", s.backing, s.handle, "--", "/bin/sh"});
    EXPECT_EQ(attach.status, 0) << attach.out << attach.err;
    json roster;
    EXPECT_TRUE(waitUntil([&] {
      roster = listed();
      return roster.is_object() && roster["shell_pids"].contains(s.backing);
    })) << roster.dump();
    if (roster.is_object() && roster["shell_pids"].contains(s.backing)) {
      shells_.push_back(roster["shell_pids"][s.backing].get<pid_t>());
    }
    return s;
  }
  // This machine recorded as a connected host, as a start does.
  void connectLocalhost() {
    writeFile(home_.file("config.json"),
              R"({"version":1,"default_host":null,"hosts":[{"source_id":"h-0000000000000001",)"
              R"("display_name":"localhost","ssh_host":"localhost","connected":true}]})");
  }
  std::string h() const { return home_.path(); }

  // A pane running one command line; its text.
  void pane(const std::string& cmd) {
    auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40",
                              "env KEL_HOME=" + h() + " HOME=" + h() + "/account " + cmd + "; echo EXIT=$?; sleep 600"});
    ASSERT_EQ(started.status, 0) << started.err;
  }
  std::string screen() { return kel::test::paneScreen(tmux_, {"-J"}); }
  bool shows(const std::string& needle) {
    return waitUntil([&] { return screen().find(needle) != std::string::npos; }, std::chrono::seconds(30));
  }
  void keys(const std::string& text) { (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", text}); }
  void enter() { (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"}); }
  // Each pane gets a server of its own: a server being killed may still
  // hold its socket when the next one starts.
  void endPane() {
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    tmux_ = base_ + "-" + std::to_string(++panes_);
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS", "HOME"};
  test::TempHome home_;
  std::vector<pid_t> shells_;
  const std::string base_ = "kel-inv-" + std::to_string(::getpid());
  std::string tmux_ = base_;
  int panes_ = 0;
};

std::string summary(int shells, int started) {
  return R"({"kind":"summary","complete":true,"hosts_queried":1,"hosts_answered":1,"shell_count":)" +
         std::to_string(shells) + R"(,"has_more":false,"daemons_started":)" + std::to_string(started) + "}\n";
}

TEST_F(Inventory, EmptyAndAbsentDaemon) {
  ensure();
  auto text = kel({"ls"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "KEL_HOME=" + h() + "\nNo shells found.\n");
  auto lines = kel({"ls", "--json"});
  EXPECT_EQ(lines.out, summary(0, 0));
  auto none = kel({"completions"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  // An absent daemon is started once and reported on standard error.
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto started = kel({"ls"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "KEL_HOME=" + h() + "\nNo shells found.\n");
  EXPECT_EQ(started.err, "kel ls: started absent daemon on localhost\n");
  EXPECT_TRUE(daemonAnswers());
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto counted = kel({"ls", "--json"});
  EXPECT_EQ(counted.out, summary(0, 1));

  // The authoritative id walk and completions never start one.
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto ids = kel({"ls", "--backing-ids"});
  EXPECT_EQ(ids.status, 1);
  EXPECT_EQ(ids.out, "");
  EXPECT_EQ(ids.err,
            "unreachable  local  local daemon transport failed (FileNotFound)\n"
            "kel: authoritative backing-id walk failed: this home's daemon did not answer; no ids were emitted\n");
  EXPECT_NE(::access(home_.file("kel.sock").c_str(), F_OK), 0);
  auto quiet = kel({"completions"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(::access(home_.file("kel.sock").c_str(), F_OK), 0);

  auto nosuch = kel({"ls", "nosuch"});
  EXPECT_EQ(nosuch.status, 1);
  EXPECT_EQ(nosuch.out, "");
  EXPECT_EQ(nosuch.err, "kel: host 'nosuch' is not configured; connect with `kel up nosuch --no-attach` first\n");
}

TEST_F(Inventory, ListsTwoShellsThroughTheLocalhostRoute) {
  ensure();
  const Shell s1 = start('a');
  const Shell s2 = start('b');
  // Both roads print the same rows: this machine alone, then through the
  // localhost route a start records.
  for (bool walked : {false, true}) {
    SCOPED_TRACE(walked ? "walked" : "this machine");
    if (walked) connectLocalhost();
    auto piped = kel({"ls"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "KEL_HOME=" + h() + "\n" + s1.handle + "  " + s1.backing + "  live  sh  " + fs::current_path().string() +
                             "\n" + s2.handle + "  " + s2.backing + "  live  sh  " + fs::current_path().string() + "\n")
        << piped.out;
    EXPECT_EQ(kel({"ls", "--backing-ids"}).out, s1.backing + "\n" + s2.backing + "\n");
    EXPECT_EQ(kel({"ls", "--backing-ids", "--prefix", s1.backing}).out, s1.backing + "\n");
    auto completions = kel({"completions"});
    EXPECT_EQ(completions.out, s1.handle + "\tsh " + fs::current_path().string() + "\n" + s2.handle + "\tsh " +
                                   fs::current_path().string() + "\n");
    auto lines = kel({"ls", "--json"});
    std::vector<std::string> rows;
    for (std::size_t at = 0, next; at < lines.out.size(); at = next + 1) {
      next = lines.out.find('\n', at);
      rows.push_back(lines.out.substr(at, next - at));
    }
    ASSERT_EQ(rows.size(), 3u) << lines.out;
    const std::string place = walked ? R"("slug":"localhost","host":"localhost")" : R"("slug":null,"host":null)";
    for (std::size_t i = 0; i < 2; ++i) {
      const Shell& s = i == 0 ? s1 : s2;
      EXPECT_TRUE(rows[i].starts_with(R"({"kind":"shell","backing_id":")" + s.backing + R"(","handle":")" + s.handle +
                                      R"(","target":")" + s.handle + R"(","send_target":")" + s.backing + R"(",)" +
                                      place + R"(,"status":"live",)"))
          << rows[i];
      EXPECT_TRUE(rows[i].ends_with(R"("last_exit_code":null,"ended_at_ms":null,"cached":false})")) << rows[i];
    }
    EXPECT_EQ(rows[2] + "\n", summary(2, 0));
  }
  // Naming this machine lists as plain ls does; no ssh is needed for it.
  auto named = kel({"ls", "localhost"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, kel({"ls"}).out);
  auto no_ssh = test::run({KEL_BINARY, "ls"}, {"PATH=/nonexistent"});
  EXPECT_EQ(no_ssh.status, 0) << no_ssh.err;
  EXPECT_EQ(no_ssh.out, named.out);

  // At a terminal the backing column is left out.
  pane(std::string(KEL_BINARY) + " ls");
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  const std::string seen = screen();
  EXPECT_NE(seen.find(s1.handle + "  live  sh  "), std::string::npos) << seen;
  EXPECT_EQ(seen.find(s1.backing), std::string::npos) << seen;
}

// Hosts that cannot be listed are reported in host order before the rows;
// naming one of them fails the verb, and the id walk refuses to print any id.
TEST_F(Inventory, UnreachedAndUnusableHostsAreReported) {
  ensure();
  const Shell s1 = start('a');
  writeFile(home_.file("config.json"),
            R"({"version":1,"default_host":null,"hosts":[)"
            R"({"source_id":"h-0000000000000001","display_name":"localhost","ssh_host":"localhost","connected":true},)"
            R"({"source_id":"h-0000000000000002","display_name":"far","ssh_host":"far.invalid","connected":true},)"
            R"({"source_id":"h-0000000000000003","display_name":"bad","ssh_host":"-oProxyCommand=x","connected":true}]})");
  auto text = kel({"ls", "--deadline-ms", "5000"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string head = "KEL_HOME=" + h() + "\nunreachable  far  ";
  ASSERT_TRUE(text.out.starts_with(head)) << text.out;
  const std::size_t far_end = text.out.find('\n', head.size());
  ASSERT_NE(far_end, std::string::npos);
  EXPECT_EQ(text.out.substr(far_end + 1),
            "unusable  bad  its ssh destination starts with '-', which ssh reads as an option\n" + s1.handle + "  " +
                s1.backing + "  live  sh  " + fs::current_path().string() + "\n");

  auto lines = kel({"ls", "--json", "--deadline-ms", "5000"});
  EXPECT_NE(lines.out.find(R"({"kind":"unreachable","slug":"bad","host":"bad","reason":"its ssh destination starts )"
                           R"(with '-', which ssh reads as an option","ssh_error":null,"complete":false})"),
            std::string::npos)
      << lines.out;
  EXPECT_TRUE(lines.out.ends_with(R"({"kind":"summary","complete":false,"hosts_queried":3,"hosts_answered":1,)"
                                  R"("shell_count":1,"has_more":false,"daemons_started":0})"
                                  "\n"))
      << lines.out;
  auto named = kel({"ls", "far", "--deadline-ms", "5000"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.out.ends_with("Shells not listed: no host answered.\n")) << named.out;
  auto ids = kel({"ls", "--backing-ids", "--deadline-ms", "5000"});
  EXPECT_EQ(ids.status, 1);
  EXPECT_EQ(ids.out, "");
  EXPECT_TRUE(ids.err.ends_with("kel: authoritative backing-id walk failed: 2 of 3 selected host(s) did not answer; no "
                                "ids were emitted\n"))
      << ids.err;
  // Completions drop what did not answer.
  auto completions = kel({"completions", "--deadline-ms", "5000"});
  EXPECT_EQ(completions.status, 0);
  EXPECT_EQ(completions.out, s1.handle + "\tsh " + fs::current_path().string() + "\n");
}

TEST_F(Inventory, KillAllPlansAsksAndKillsThroughTheHostTable) {
  ensure();
  connectLocalhost();
  const Shell s1 = start('a');
  const Shell s2 = start('b');
  const std::string plan = "kill plan\n  home " + h() + " (from KEL_HOME)\n  host localhost\n  " + s1.backing +
                           "\n  " + s2.backing + "\n  destroys 2 shells\n";
  auto refused = kel({"kill", "--all", "localhost"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, plan);
  EXPECT_EQ(refused.err,
            "kel: refusing to destroy shells without assent: pass --yes, or answer the terminal prompt "
            "(kill-needs-assent)\n");
  EXPECT_EQ(kel({"ls", "--backing-ids"}).out, s1.backing + "\n" + s2.backing + "\n");

  const struct {
    std::string home_arg, host, err;
  } refusals[] = {
      {"/x", "localhost",
       "kel: --home /x is not the home this process resolved: " + h() + " (from KEL_HOME). Nothing was destroyed.\n"},
      {"", "nosuch", "kel: 'nosuch' is not a configured host. `kel host ls` lists them\n"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args{"kill", "--all", r.host, "--yes"};
    if (!r.home_arg.empty()) args.insert(args.end(), {"--home", r.home_arg});
    auto got = kel(args);
    EXPECT_EQ(got.status, 1) << r.host;
    EXPECT_EQ(got.err, r.err);
  }

  // At the prompt only y or yes, in any case between blanks, assents.
  for (const std::string answer : {"", "n", "ye", "yess"}) {
    pane(std::string(KEL_BINARY) + " kill --all localhost");
    ASSERT_TRUE(shows("Kill these shells? [y/N] ")) << screen();
    keys(answer);
    enter();
    ASSERT_TRUE(shows("EXIT=1")) << answer << "\n" << screen();
    EXPECT_NE(screen().find("(kill-needs-assent)"), std::string::npos) << screen();
    endPane();
  }
  EXPECT_EQ(kel({"ls", "--backing-ids"}).out, s1.backing + "\n" + s2.backing + "\n");
  pane(std::string(KEL_BINARY) + " kill --all localhost");
  ASSERT_TRUE(shows("Kill these shells? [y/N] ")) << screen();
  keys(" Y ");
  enter();
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  EXPECT_NE(screen().find("Killed: " + s1.backing), std::string::npos) << screen();
  endPane();
  EXPECT_TRUE(waitUntil([&] { return kel({"ls", "--backing-ids"}).out.empty(); }));

  const Shell s3 = start('c');
  pane(std::string(KEL_BINARY) + " kill --all localhost");
  ASSERT_TRUE(shows("Kill these shells? [y/N] ")) << screen();
  keys("YeS");
  enter();
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  endPane();

  // With --yes, and a reserved slot not started: cancelled before start.
  const Shell s4 = start('d');
  const Shell slot = reserve('e');
  auto killed = kel({"kill", "--all", "localhost", "--yes"}, {"PATH=/nonexistent"});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "kill plan\n  home " + h() + " (from KEL_HOME)\n  host localhost\n  " + s4.backing + "\n  " +
                            slot.backing + " (not started)\n  destroys 2 shells, 1 of them not started\nKilled: " +
                            s4.backing + "\nCancelled before start: " + slot.backing + "\n");
  EXPECT_TRUE(waitUntil([&] { return kel({"ls", "--backing-ids"}).out.empty(); }));
  auto again = kel({"kill", "--all", "localhost"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "kill plan\n  home " + h() + " (from KEL_HOME)\n  host localhost\n  destroys 0 shells\n"
                       "No shells to kill.\n");
}

// `kel watch --all --json` through the real binary: this machine's daemon
// read directly, then the localhost route walked, each first cycle printing
// the host and the shell with no previous state; the timeout ends it with 0,
// a reader that goes away with 141, a bad label with its sentence.
TEST_F(Inventory, WatchAllStreamsChangesUntilItsTimeoutOrItsReaderGoes) {
  ensure();
  Shell s = start('e');
  auto lines = [](const std::string& out) {
    std::vector<json> v;
    for (std::size_t at = 0; at < out.size();) {
      const auto nl = out.find('\n', at);
      v.push_back(json::parse(out.substr(at, nl - at)));
      at = nl + 1;
    }
    return v;
  };
  for (bool walked : {false, true}) {
    if (walked) {
      // A blocked report on the shell: the first cycle prints it whole.
      ASSERT_EQ(frame(13, "{\"surface_key\":\"" + s.backing + "\",\"state\":\"blocked\",\"reason\":\"approve?\",\"ts\":100}"),
                "{\"ok\":true}");
      auto r = kel({"watch", "--all", "--json", "--timeout", "8"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(regexMatch(
          r.out, kel::test::Regex(R"(\{"kind":"host","host":"local","status":"connected","reason":null,"ssh_error":null,)"
                            R"("at_ms":[0-9]+\}\n\{"kind":"attention","host":"local","backing_id":")" +
                            s.backing + R"(","target":")" + s.backing +
                            R"(","state":"blocked","previous":null,"reason":"approve\?","native_session":null,)"
                            R"("labels":null,"ts_ms":100000,"at_ms":[0-9]+\}\n)")))
          << r.out;
      ASSERT_EQ(frame(13, "{\"surface_key\":\"" + s.backing + "\",\"clear\":true}"), "{\"ok\":true}");
      connectLocalhost();
    }
    auto r = kel({"watch", "--all", "--json", "--timeout", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = lines(r.out);
    ASSERT_EQ(v.size(), 2u) << r.out;
    const std::string host = walked ? "localhost" : "local";
    EXPECT_EQ(v[0]["kind"], "host");
    EXPECT_EQ(v[0]["host"], host);
    EXPECT_EQ(v[0]["status"], "connected");
    EXPECT_EQ(v[1]["kind"], "attention");
    EXPECT_EQ(v[1]["host"], host);
    EXPECT_EQ(v[1]["backing_id"], s.backing);
    EXPECT_EQ(v[1]["target"], s.backing);
    EXPECT_EQ(v[1]["state"], "none");
    EXPECT_TRUE(v[1]["previous"].is_null());
    EXPECT_TRUE(v[1]["ts_ms"].is_null());
  }
  // The reader closes after the first line: the next write or wait ends the
  // stream with 141.
  auto gone = test::run({"/bin/bash", "-c",
                         std::string(KEL_BINARY) + " watch --all --json | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}"});
  EXPECT_EQ(gone.out, "141\n") << gone.err;
  auto bad = kel({"watch", "--all", "--json", "--label", "team"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kel: invalid --label 'team': expected k=v\n");
  auto keyless = kel({"watch", "--all", "--json", "--label", "=x"});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err, "kel: invalid --label '=x': the key is empty\n");

  // This machine's daemon stopped: its host line says so, with no ssh error.
  // The look at the local daemon gets what the timeout leaves less half a
  // second, and a sample the deadline cuts short prints nothing, so the
  // timeout leaves a loaded machine room for it.
  fs::remove(home_.file("config.json"));
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto down = kel({"watch", "--all", "--json", "--timeout", "8"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(regexSearch(down.out, kel::test::Regex(R"(^\{"kind":"host","host":"local","status":"unreachable",)"
                                                     R"("reason":"(?:[^"\\]|\\.)*","ssh_error":null,"at_ms":[0-9]+\}\n)")))
      << down.out << down.err;
}

// `kel watch --all --json` while it runs: each change of a shell it follows
// is a line as it happens (a new blocked episode, another state, the shell's
// end), and a shell whose labels miss the --label filter is never printed
// even as it changes. Every wait is for a line to appear.
TEST_F(Inventory, WatchAllPrintsChangesAsTheyHappenForTheShellsItsLabelsSelect) {
  ensure();
  Shell a = start('a');
  Shell b = start('b');
  const pid_t a_shell = shells_.empty() ? 0 : shells_.front();
  ASSERT_GT(a_shell, 1);
  auto label = [&](const Shell& s, const char* team) {
    return frame(23, json({{"backing_id", s.backing}, {"assignments", {{{"key", "team"}, {"value", team}}}}}).dump());
  };
  ASSERT_EQ(label(a, "b"), R"({"backing_id":")" + a.backing + R"(","labels":"team=b"})");
  ASSERT_EQ(label(b, "a"), R"({"backing_id":")" + b.backing + R"(","labels":"team=a"})");
  auto report = [&](const Shell& s, const std::string& rest) {
    ASSERT_EQ(frame(13, "{\"surface_key\":\"" + s.backing + "\"," + rest + "}"), "{\"ok\":true}") << rest;
  };
  report(a, R"("state":"blocked","reason":"approve?","ts":100)");
  // Timeouts far beyond the test's waits: only what happens ends a line.
  Running all({KEL_BINARY, "watch", "--all", "--json", "--timeout", "300"});
  Running team({KEL_BINARY, "watch", "--all", "--json", "--label", "team=a", "--timeout", "300"});
  const std::string of_a = "\"backing_id\":\"" + a.backing + "\"", of_b = "\"backing_id\":\"" + b.backing + "\"";
  ASSERT_TRUE(all.waitForLine({of_a, R"("state":"blocked","previous":null)", R"("ts_ms":100000)"})) << all.out();
  ASSERT_TRUE(team.waitForLine({of_b, R"("previous":null)", R"("labels":{"team":"a"})"})) << team.out();

  report(a, R"("state":"blocked","reason":"again?","ts":200)");
  EXPECT_TRUE(all.waitForLine({of_a, R"("state":"blocked","previous":"blocked","reason":"again?")", R"("ts_ms":200000)"}))
      << all.out();
  report(a, R"("state":"working","ts":201)");
  EXPECT_TRUE(all.waitForLine({of_a, R"("state":"working","previous":"blocked")"})) << all.out();
  ASSERT_EQ(::kill(a_shell, SIGKILL), 0);
  EXPECT_TRUE(all.waitForLine({of_a, R"("state":"gone","previous":"working")"})) << all.out();
  // A change of the selected shell after all of that: the filtered watch
  // has sampled every change of the other one by the time it prints this.
  report(b, R"("state":"blocked","reason":"team a","ts":300)");
  const std::string b_blocked = R"("state":"blocked","previous":"none","reason":"team a")";
  ASSERT_TRUE(team.waitForLine({of_b, b_blocked})) << team.out();
  EXPECT_TRUE(all.waitForLine({of_b, b_blocked})) << all.out();
  EXPECT_EQ(team.out().find(a.backing), std::string::npos) << team.out();
  for (const auto& line : all.lines()) EXPECT_TRUE(json::accept(line)) << line;
}

// Shells that begin and end between two of the watch's walks (five made and
// killed at once, each living a fraction of the 2 s between walks): every one
// gets its first line and then its gone line, read from the journal of
// births and deaths, though no walk ever listed it. Before, the walks missed
// most of them, and which ones depended on timing.
TEST_F(Inventory, WatchAllPrintsEveryShellThatBeganAndEndedBetweenTwoWalks) {
  ensure();
  Running all({KEL_BINARY, "watch", "--all", "--json", "--timeout", "300"});
  ASSERT_TRUE(all.waitForLine({R"("kind":"host")", R"("status":"connected")"})) << all.out();
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto created = kel({"new", "--no-attach"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    auto killed = kel({"kill", id.substr(0, id.find('.'))});
    ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
    made.push_back(id);
  }
  for (const std::string& id : made) {
    const std::string of = "\"backing_id\":\"" + id + "\"";
    ASSERT_TRUE(all.waitForLine({of, R"("state":"gone","previous":"none")"})) << id << "\n" << all.out();
    const auto lines = all.lines();
    const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(of) != std::string::npos;
    });
    ASSERT_NE(first, lines.end());
    EXPECT_NE(first->find(R"("state":"none","previous":null)"), std::string::npos) << *first;
  }
  for (const auto& line : all.lines()) EXPECT_TRUE(json::accept(line)) << line;
}

// A reader that is gone at once ends the watch with 141 long before its own
// timeout would.
TEST_F(Inventory, WatchAllEndsWith141WhenItsReaderIsGone) {
  ensure();
  Running piped({"/bin/bash", "-c",
                 "set -o pipefail; \"$0\" watch --all --json --timeout 300 | true; echo $?", KEL_BINARY});
  EXPECT_EQ(piped.waitForExit(std::chrono::seconds(30)), 0) << piped.out();
  EXPECT_EQ(piped.out(), "141\n");
}

}  // namespace
}  // namespace kel
