// One home under many verbs at once, as a script or a coding agent fanning
// out over its shells drives it: the real kel in a temporary home whose
// shells run `cat` into a file each, so what a send typed can be counted.
// Verbs that find every daemon worker taken wait for one within their
// deadline instead of giving up or reporting an empty home, and screen read
// one after another over more shells than there are screen leases. A
// session host under many connections of the account keeps its memory and
// its new-connection slots for the peers that use them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/native_channel.h"
#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "base/env_vars.h"
#include "session_host/dod_dir.h"
#include "session_host/snapshot.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/child_words.h"
#include "support/env_guard.h"
#include "support/fake_agent.h"
#include "support/fake_session_host.h"
#include "support/host_client.h"
#include "support/host_flood.h"
#include "support/listed_shells.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

extern char** environ;

namespace kel {
namespace busy_home_test {

using test::readFile;
using test::waitUntil;

// A session host's places for connections that have not attached, under
// the descriptor limit tests run with.
constexpr std::uint64_t kHostPlaces = 256;

class BusyHome : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportHome(env_, account_, home_);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // Shells each running `cat` into a file of their own; their backing ids.
  std::vector<std::string> catShells(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const std::string out = files_.file("typed." + std::to_string(i));
      auto r = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat > " + out});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (r.out.size() < 2) return ids;
      ids.push_back(r.out.substr(0, r.out.size() - 1));
      files_of_[ids.back()] = out;
    }
    return ids;
  }

  // A kel verb started in the background, its output in files.
  struct Started {
    pid_t pid = -1;
    std::string out, err;
    int status = -1;
  };
  Started start(const std::vector<std::string>& args) {
    Started s;
    const std::string base = files_.file("run." + std::to_string(runs_++));
    s.out = base + ".out";
    s.err = base + ".err";
    std::vector<std::string> argv{KEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::CStrings cargv(argv);
    s.pid = ::fork();
    if (s.pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(cargv.first(), cargv.data(), environ);
      ::_exit(127);
    }
    running_.push_back(s.pid);
    return s;
  }
  // Reaps every started verb; false when one still runs at the deadline.
  bool reap(std::vector<Started>& all, std::chrono::seconds deadline) {
    return waitUntil(
        [&] {
          bool done = true;
          for (auto& s : all) {
            if (s.status >= 0) continue;
            int st = 0;
            if (::waitpid(s.pid, &st, WNOHANG) == s.pid) {
              s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
              std::erase(running_, s.pid);
            } else {
              done = false;
            }
          }
          return done;
        },
        deadline);
  }

  // A connection to kel.sock that has sent `frame`; -1 when the daemon could
  // not be reached.
  int sent(const std::string& frame) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string sock = home_.file("kel.sock");
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Opens a connection to the Unix socket at `path`, sends `frame` and
  // closes it; false when the socket could not be reached.
  static bool sendAndClose(const std::string& path, const std::string& frame) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    ::close(fd);
    return ok;
  }
  // Appends a little over the 2 MiB rotation size to the log at `path`.
  static void overfill(const std::string& path) {
    // Never waits for a reader, should a pipe be at the name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    const std::string filler(1023, 'x');
    for (int i = 0; i < 2100; ++i) ASSERT_EQ(::write(fd, (filler + "\n").data(), 1024), 1024);
    ::close(fd);
  }
  static std::size_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // A connection that keeps one daemon worker taken until it is closed
  // (KEL_RPC_PIPELINE_WAIT_MS long): a request whose payload is still
  // coming. -1 when the daemon could not be reached.
  int holdAWorker() {
    // A shell_list header announcing 64 KiB and 2 bytes of payload (its
    // length counts the method byte, big-endian), and all but those 2.
    const std::uint32_t n = (64u << 10) + 2 + 1;
    std::string frame{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF), char(1)};
    frame += std::string(64u << 10, ' ');
    return sent(frame);
  }

  // Runs `verb` again and again while `flood` makes twenty thousand
  // connections, and prints what the row cost.
  static void overTheRun(const char* name, const test::HostFlood& flood, const std::function<bool()>& verb) {
    const auto started = std::chrono::steady_clock::now();
    const int runs = flood.runWhileDialing(test::kConnectionsOverTheRun, started + std::chrono::seconds(240), verb);
    EXPECT_GE(flood.dialed(), test::kConnectionsOverTheRun) << name << ": " << runs << " runs";
    std::printf("%s over the run: %llu connections over %d runs, %lld ms\n", name,
                static_cast<unsigned long long>(flood.dialed()), runs, test::msSince(started));
  }

  // A running daemon with one worker, whose requests may take `wait_ms` to
  // come whole (so holdAWorker holds it that long).
  void ensureOneWorkerDaemon(const std::string& wait_ms) {
    env_.set("KEL_DAEMON_RPC_POOL_MAX", "1");
    env_.set("KEL_RPC_PIPELINE_WAIT_MS", wait_ms);
    ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  }
  // Writes an executable stand-in at `path` that, past its `gate` lines,
  // marks that it runs and waits a minute at most for the test's word, then
  // runs its `last` lines. The mark's and the word's paths.
  std::pair<std::string, std::string> waitingStandIn(const std::string& path, const std::string& gate,
                                                     const std::string& last) {
    const std::string mark = path + ".started", go = files_.file("go");
    test::writeFile(path, "#!/bin/sh\n" + gate + ": >'" + mark + "'\ni=0\n"
                          "while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" + last);
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return {mark, go};
  }
  // A waiting `tput` first on PATH: a call its `gate` lets through answers
  // at once, as a terminal database lookup would.
  std::pair<std::string, std::string> waitingTput(const std::string& gate) {
    const std::string bin = files_.file("bin");
    EXPECT_EQ(::mkdir(bin.c_str(), 0700), 0);
    env_.set("PATH", bin + ":" + std::string(env_vars::get(env_vars::Var::PATH).value_or("/usr/bin:/bin")));
    return waitingStandIn(bin + "/tput", gate, "exit 0\n");
  }
  // Starts `args` while the one worker is free; once the stand-in marks
  // that it runs, takes the worker (`holder`) and gives the stand-in its word.
  void startThenTakeTheWorker(const std::vector<std::string>& args, const std::string& mark, const std::string& go,
                              std::vector<Started>& created, int& holder) {
    created.push_back(start(args));
    ASSERT_TRUE(waitUntil([&] { return ::access(mark.c_str(), F_OK) == 0; }, std::chrono::seconds(60)))
        << readFile(created[0].err);
    holder = holdAWorker();
    ASSERT_GE(holder, 0);
    test::writeFile(go, "");
  }
  // Waits for `sentence` in the verb's error output, then gives the worker
  // back and reaps the verb.
  void hearThenGiveTheWorkerBack(std::vector<Started>& created, const std::string& sentence, int holder) {
    const bool said = waitUntil([&] { return readFile(created[0].err).find(sentence) != std::string::npos; },
                                std::chrono::seconds(60));
    ::close(holder);
    ASSERT_TRUE(said) << readFile(created[0].err);
    ASSERT_TRUE(reap(created, std::chrono::seconds(120)));
  }
  // The verb ended with status 1 and printed nothing, and its error output
  // from its first "kel: " on is one line from `head` to `tail`, after the
  // line a start that waits on its attach says once it has waited a while.
  void expectOneBusyLine(const Started& verb, const std::string& head, const std::string& tail) {
    const std::string err = readFile(verb.err);
    EXPECT_EQ(verb.status, 1) << err;
    EXPECT_EQ(readFile(verb.out), "");
    std::size_t first = err.find("kel: ");
    ASSERT_NE(first, std::string::npos) << err;
    if (err.compare(first, 40, "kel: waiting for the attach that starts ") == 0) first = err.find("kel: ", err.find('\n', first));
    ASSERT_NE(first, std::string::npos) << err;
    const std::string lines = err.substr(first);
    EXPECT_TRUE(lines.starts_with(head)) << err;
    EXPECT_TRUE(lines.ends_with(tail)) << err;
    EXPECT_EQ(lines.find('\n'), lines.size() - 1) << err;
  }

  // A connection whose version request was answered and that then stays
  // open without a second request; -1 when it could not be made or was not
  // answered within the deadline.
  int idleAfterVersion() {
    const int fd = sent(std::string{0, 0, 0, 3, 7, '{', '}'});
    if (fd < 0) return -1;
    // The reply's header, then its payload.
    std::string got;
    std::size_t want = 5;
    const bool answered = waitUntil(
        [&] {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) != 1) return false;
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) return true;
          got.append(buf, static_cast<std::size_t>(n));
          if (got.size() >= 5 && want == 5) {
            want = 4 + ((std::uint32_t(std::uint8_t(got[0])) << 24) | (std::uint32_t(std::uint8_t(got[1])) << 16) |
                        (std::uint32_t(std::uint8_t(got[2])) << 8) | std::uint8_t(got[3]));
          }
          return got.size() >= want && want > 5;
        },
        std::chrono::seconds(30));
    if (!answered || got.size() < want || want <= 5) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  test::EnvGuard env_;
  test::TempDir account_;
  test::TempHome home_;
  test::TempDir files_;
  std::map<std::string, std::string> files_of_;
  std::vector<pid_t> running_;
  int runs_ = 0;
};

// Verbs of each kind started at once: enough to keep four workers busy many
// times over, few enough that each one's five-second answer window holds on
// a machine loaded far past its cores.
constexpr int kVerbs = 32;
// The silent peers of the memory test and what the shell prints to them
// (base64 of this many zero bytes).
constexpr int kSilentPeers = 100;
constexpr std::size_t kPrintedBytes = 24000000;

// 32 sends and 32 listings started at once against one home whose daemon
// has four workers: every send is typed exactly once, and every listing
// lists every shell or says the home was too busy to answer.
TEST_F(BusyHome, VerbsStartedTogetherWaitForAWorker) {
  // Four workers, so that the daemon is busy for many of them.
  env_.set("KEL_DAEMON_RPC_POOL_MAX", "4");
  auto ids = catShells(4);
  ASSERT_EQ(ids.size(), 4u);
  std::vector<Started> sends, lists;
  for (int i = 0; i < kVerbs; ++i) {
    sends.push_back(start({"send", ids[i % 4], "--enter", "--", "tok" + std::to_string(i) + "x"}));
    lists.push_back(start({"ls"}));
  }
  ASSERT_TRUE(reap(sends, std::chrono::seconds(300)));
  ASSERT_TRUE(reap(lists, std::chrono::seconds(300)));
  // A send whose answer window closed first fails saying the home was busy,
  // and its word is typed at most once; every other is typed exactly once.
  std::vector<bool> sent(kVerbs, true);
  for (int i = 0; i < kVerbs; ++i) {
    if (sends[i].status == 0) continue;
    sent[i] = false;
    const std::string err = readFile(sends[i].err);
    EXPECT_NE(err.find("Busy"), std::string::npos) << sends[i].status << ": " << err;
  }
  for (const auto& l : lists) {
    const std::string out = readFile(l.out);
    // A listing whose answer window closed before the daemon answered says
    // the home did not answer and fails: never an empty or partial home.
    // Loaded far past its cores, the window can close on the busy answer or
    // on the connection; a daemon that was there all along is never taken
    // for an absent one and started again.
    if (out.find("Shells not listed: no host answered.") != std::string::npos) {
      EXPECT_EQ(l.status, 1) << out;
      const bool busy_form = out.find("(ServerBusy)") != std::string::npos ||
                             out.find("(RpcDaemonUnreachable)") != std::string::npos;
      EXPECT_TRUE(busy_form) << out << readFile(l.err);
      EXPECT_EQ((out + readFile(l.err)).find("DaemonReadyTimeout"), std::string::npos) << out << readFile(l.err);
      continue;
    }
    if (l.status != 0) continue;
    for (const auto& id : ids) EXPECT_TRUE(test::listedByBacking(out, id)) << out << readFile(l.err);
  }
  // What each shell's `cat` was given: every token once, none twice.
  for (int shell = 0; shell < 4; ++shell) {
    const std::string& file = files_of_[ids[shell]];
    auto all_in = [&] {
      const std::string typed = readFile(file);
      for (int i = shell; i < kVerbs; i += 4) {
        if (sent[i] && typed.find("tok" + std::to_string(i) + "x\n") == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(waitUntil(all_in, std::chrono::seconds(60))) << readFile(file);
    const std::string typed = readFile(file);
    for (int i = shell; i < kVerbs; i += 4) {
      const std::string line = "tok" + std::to_string(i) + "x\n";
      const std::size_t first = typed.find(line);
      if (first != std::string::npos) {
        EXPECT_EQ(typed.find(line, first + 1), std::string::npos) << typed;
      }
    }
    std::size_t lines = 0;
    for (char c : typed) lines += c == '\n';
    EXPECT_LE(lines, static_cast<std::size_t>(kVerbs / 4)) << typed;
  }
}

// Twenty `kel watch --all` streams, each asking the daemon again every cycle,
// leave the daemon's sixteen workers to the verbs beside them: a listing
// lists the shell, a create creates one, and no request is answered busy.
TEST_F(BusyHome, WatchersLeaveTheWorkersToShortVerbs) {
  auto ids = catShells(1);
  ASSERT_EQ(ids.size(), 1u);
  std::vector<Started> watchers;
  for (int i = 0; i < 20; ++i) watchers.push_back(start({"watch", "--all", "--json", "--timeout", "120"}));
  // Every watcher has taken its first sample.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& w : watchers)
          if (readFile(w.out).find("\"" + ids[0] + "\"") == std::string::npos) return false;
        return true;
      },
      std::chrono::seconds(60)));
  // Twenty first samples at once may meet a full pool; from here on none may.
  const std::size_t settled = readFile(home_.file("daemon-stderr.log")).size();
  for (int round = 0; round < 3; ++round) {
    auto ls = kel({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(test::listedByBacking(ls.out, ids[0])) << ls.out << ls.err;
  }
  auto created = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec sleep 600"});
  EXPECT_EQ(created.status, 0) << created.out << created.err;
  const std::string log = readFile(home_.file("daemon-stderr.log"));
  EXPECT_EQ(log.find("token=server-busy", settled), std::string::npos) << log.substr(settled, 4000);
}

// A daemon whose one worker is taken (a request whose payload is still
// coming holds it for the pipeline wait) answers no probe, but it is there:
// a listing waits for it within its deadline and then says the home did not
// answer, where it took the unanswered probe for an absent daemon, tried to
// start one and reported the start's readiness timeout.
TEST_F(BusyHome, AListingWaitsForABusyDaemonInsteadOfStartingOne) {
  env_.set("KEL_DAEMON_RPC_POOL_MAX", "1");
  // The worker stays taken past the listing's own deadline.
  env_.set("KEL_RPC_PIPELINE_WAIT_MS", "30000");
  auto ids = catShells(1);
  ASSERT_EQ(ids.size(), 1u);
  const int holder = holdAWorker();
  ASSERT_GE(holder, 0);
  auto ls = kel({"ls"});
  // Busy to the end: the listing says the home did not answer, and names no
  // daemon start.
  EXPECT_NE(ls.out.find("no host answered"), std::string::npos) << ls.out << ls.err;
  EXPECT_EQ((ls.out + ls.err).find("DaemonReadyTimeout"), std::string::npos) << ls.out << ls.err;
  EXPECT_EQ(ls.err.find("started absent daemon"), std::string::npos) << ls.err;
  ::close(holder);
}

// A daemon whose one worker is held (a request whose payload is still
// coming) is running, not stopped, and answers every ask "busy": a kill
// --all waits its shell-RPC budget for a snapshot, then says this home's
// daemon answered only busy for that long, offers no resume, and kills
// nothing. Before, it printed the bare error name alone.
TEST_F(BusyHome, AKillAllOfABusyDaemonSaysItDidNotAnswerWithinItsBudget) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("30000"));
  auto ids = catShells(1);
  ASSERT_EQ(ids.size(), 1u);
  env_.set("KEL_SHELL_RPC_MS", "5000");
  const int holder = holdAWorker();
  ASSERT_GE(holder, 0);
  auto all = kel({"kill", "--all", "localhost", "--yes"});
  ::close(holder);
  EXPECT_EQ(all.status, 1) << all.err;
  // Which process, that it answered, only busy, and for how long.
  const std::string opening = "This home's daemon (pid ";
  const std::string busy = ") answered only that every worker was busy, for ";
  EXPECT_TRUE(all.err.starts_with(opening)) << all.err;
  const std::size_t at = all.err.find(busy);
  ASSERT_NE(at, std::string::npos) << all.err;
  EXPECT_EQ(::kill(std::stoi(all.err.substr(opening.size(), at - opening.size())), 0), 0) << all.err;
  EXPECT_GE(std::stol(all.err.substr(at + busy.size())), 4000) << all.err;
  EXPECT_TRUE(all.err.ends_with(" its socket\nkel: kill-all daemon for localhost unreachable: DaemonBusy\n")) << all.err;
  for (const char* guess : {"stopped", "kill -CONT", "did not answer"}) {
    EXPECT_EQ(all.err.find(guess), std::string::npos) << guess << ": " << all.err;
  }
  auto listed = kel({"ls", "--backing-ids"});
  EXPECT_TRUE(test::listedByBacking(listed.out, ids[0])) << listed.out << listed.err;
}

// A detached create whose attach child finds the daemon's one worker taken
// (from the moment the child starts: a stand-in in its place waits for the
// word, then runs the attach command it was given) is refused as busy before
// it starts anything. The child's sentence says so, and it is the whole
// failure: no "outcome unknown" after it, exit 1, and no reservation left.
TEST_F(BusyHome, ACreateRefusedBusyBeforeItStartsSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("30000"));
  const std::string stand_in = files_.file("attach-child.sh");
  const auto [ready, go] = waitingStandIn(stand_in, "", "exec /bin/sh -c \"$2\"\n");
  env_.set("KEL_TEST_DETACHED_ATTACH_CHILD", stand_in);
  std::vector<Started> created;
  int holder = -1;
  ASSERT_NO_FATAL_FAILURE(startThenTakeTheWorker({"new", "--no-attach"}, ready, go, created, holder));
  const std::string refused = "nothing was started; retry the create";
  ASSERT_NO_FATAL_FAILURE(hearThenGiveTheWorkerBack(created, refused, holder));
  ASSERT_NO_FATAL_FAILURE(expectOneBusyLine(
      created[0], "kel: DaemonBusy: this home's daemon at " + home_.path() + "/kel.sock kept refusing '", refused + "\n"));
  EXPECT_EQ(readFile(home_.file("keld-state.json")).find("\"materialized\":false"), std::string::npos)
      << readFile(home_.file("keld-state.json"));
}

// A create that got past its checks and finds the daemon's one worker taken
// when it dials for the shell's birth claim (a `tput` of the test's stands
// for the new shell's TERM lookup in between, and waits for the worker to be
// taken; the start's own terminfo check is answered at once):
// the daemon is busy and nothing was started, said in the busy sentence,
// never a bare error name.
TEST_F(BusyHome, ACreateFindingTheDaemonBusyAtItsClaimSaysNothingWasStarted) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("30000"));
  const auto [looked, go] = waitingTput("[ \"$TERM\" = xterm-devivad ] && exit 0\n");
  std::vector<Started> created;
  int holder = -1;
  ASSERT_NO_FATAL_FAILURE(startThenTakeTheWorker({"new", "--no-attach", "--exec", "--", "/bin/sleep", "600"}, looked,
                                                 go, created, holder));
  // The worker is given back once the create has said it, so the create's
  // reservation can be handed back too.
  const std::string refused = "nothing was started; retry the create";
  ASSERT_NO_FATAL_FAILURE(hearThenGiveTheWorkerBack(created, refused, holder));
  EXPECT_EQ(readFile(created[0].err).find("ServerBusy"), std::string::npos) << readFile(created[0].err);
  ASSERT_NO_FATAL_FAILURE(expectOneBusyLine(
      created[0], "kel: DaemonBusy: this home's daemon at " + home_.path() + "/kel.sock kept refusing '", refused + "\n"));
  EXPECT_EQ(readFile(home_.file("keld-state.json")).find("\"materialized\":false"), std::string::npos)
      << readFile(home_.file("keld-state.json"));
}

// A create whose own check of the daemon finds its one worker taken for
// the whole check (a `tput` of the test's stands for the start's terminfo
// check and waits for the worker to be taken): the daemon runs and is busy,
// so the create says nothing was started, never that the daemon did not
// respond.
TEST_F(BusyHome, ACreateWhoseDaemonCheckFindsItBusySaysNothingWasStarted) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("30000"));
  const auto [looked, go] = waitingTput("[ \"$TERM\" = xterm-devivad ] || exit 0\n");
  std::vector<Started> created;
  int holder = -1;
  ASSERT_NO_FATAL_FAILURE(startThenTakeTheWorker({"new", "--no-attach", "--exec", "--", "/bin/sleep", "600"}, looked,
                                                 go, created, holder));
  const bool ended = reap(created, std::chrono::seconds(120));
  ::close(holder);
  ASSERT_TRUE(ended) << readFile(created[0].err);
  EXPECT_EQ(readFile(created[0].err).find("did not respond on its socket"), std::string::npos)
      << readFile(created[0].err);
  ASSERT_NO_FATAL_FAILURE(expectOneBusyLine(created[0],
                                            "kel: session start failed: DaemonBusy: this home's daemon at " +
                                                home_.path() + "/kel.sock kept every",
                                            "nothing was started; retry\n"));
}

// Thirty creates started at once against a daemon whose one worker is held
// by a request still coming: each waits for the worker within its deadline,
// its version check included, and either prints its shell or says in a
// sentence that nothing was started; none ends on a bare error name.
TEST_F(BusyHome, ABurstOfCreatesWaitsForABusyDaemon) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("3000"));
  int holder = holdAWorker();
  ASSERT_GE(holder, 0);
  std::vector<Started> creates;
  for (int i = 0; i < 30; ++i) creates.push_back(start({"new", "--no-attach", "--exec", "--", "/bin/sleep", "600"}));
  ASSERT_TRUE(reap(creates, std::chrono::seconds(600)));
  ::close(holder);
  int made = 0;
  for (const auto& c : creates) {
    const std::string err = readFile(c.err);
    EXPECT_EQ(err.find(": ServerBusy"), std::string::npos) << err;
    if (c.status == 0) {
      made += readFile(c.out).size() > 1;
      continue;
    }
    EXPECT_NE(err.find("nothing was started; retry"), std::string::npos) << c.status << ": " << err;
  }
  EXPECT_GT(made, 0);
}

// Three hundred connections that each had their version answered and then
// stay open, more than the daemon lets wait for a second request without a
// worker: the oldest give way, and a listing beside them lists the home.
TEST_F(BusyHome, IdleConnectionsLeaveAWorkerToAListing) {
  // The idle ones would otherwise hold their workers past the listing.
  env_.set("KEL_RPC_PIPELINE_WAIT_MS", "60000");
  auto ids = catShells(1);
  ASSERT_EQ(ids.size(), 1u);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = idleAfterVersion();
    if (fd >= 0) idle.push_back(fd);
  }
  auto ls = kel({"ls"});
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(test::listedByBacking(ls.out, ids[0])) << ls.out << ls.err;
  EXPECT_EQ(ls.out.find("no host answered"), std::string::npos) << ls.out << ls.err;
}

// A client that spins against a busy daemon is refused thousands of times
// in a few seconds: the daemon's log holds a line for the first refusal and
// one line with a count per interval after it, not a line per refusal. A
// log that grows past its rotation size while the daemon runs is rotated,
// and the daemon goes on logging into the new file.
TEST_F(BusyHome, RefusalLinesAreBoundedAndTheLogRotatesWhileTheDaemonRuns) {
  ASSERT_NO_FATAL_FAILURE(ensureOneWorkerDaemon("60000"));
  const std::string log_path = home_.file("daemon-stderr.log");
  const std::size_t before = readFile(log_path).size();
  int holder = holdAWorker();
  ASSERT_GE(holder, 0);
  auto lines = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Refused connections, each one version request answered "server-busy".
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const int fd = idleAfterVersion();
    if (fd < 0) continue;
    ++refused;
    ::close(fd);
  }
  ASSERT_GT(refused, 2000);
  // The count of those after the first goes out once its interval is over.
  ASSERT_TRUE(waitUntil([&] { return readFile(log_path).find("repeated=", before) != std::string::npos; },
                        std::chrono::seconds(30)))
      << readFile(log_path).substr(before, 4000);
  const std::string logged = readFile(log_path).substr(before);
  EXPECT_LT(lines(logged, "token=server-busy"), 200u) << logged.substr(0, 4000);

  // Three MiB appended to the running daemon's log: it is rotated, and the
  // next refusal is written into the new file.
  {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string filler(1024, 'x');
    for (int i = 0; i < 3 * 1024; ++i) ASSERT_EQ(::write(fd, filler.data(), filler.size()), 1024);
    ::close(fd);
  }
  ASSERT_TRUE(waitUntil([&] { return readFile(log_path).size() < (1u << 20); }, std::chrono::seconds(30)));
  EXPECT_GE(readFile(log_path + ".1").size(), 3u << 20);
  ASSERT_TRUE(waitUntil(
      [&] {
        const int fd = idleAfterVersion();
        if (fd >= 0) ::close(fd);
        return readFile(log_path).find("token=server-busy") != std::string::npos;
      },
      std::chrono::seconds(30)));
  ::close(holder);
}

int connectAndSend(const std::string& path, std::string_view bytes);

// Connections past the home broker's admission table and a shell's agent
// relays, each taking a silent one's place, and answered clients of a
// session host that all leave at once:
// every line such a connection costs is folded per cause and second, so a
// few thousand of them leave each log a few lines, each count kept.
TEST_F(BusyHome, FloodsPastTheBrokerAndAgentTablesLeaveAFewLinesEach) {
  auto made = kel({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  const std::string handle = backing.substr(0, backing.find('.'));
  const std::string daemon_log = home_.file("daemon-stderr.log");
  const std::string shell_log = home_.file("dod/logs/" + backing + ".log");
  const std::string route = home_.file("a/r.sock"), agent = home_.file("agent/" + handle + ".sock");
  auto dial = [](const std::string& path, const std::string& first) { return connectAndSend(path, first); };
  std::vector<int> held;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close_held{held};
  // Every place of both tables taken: the broker's 8 by a byte each, the
  // shell's 64 relays and 2 reserved ones by connections that send nothing.
  for (int i = 0; i < 8; ++i) held.push_back(dial(route, "{"));
  for (int i = 0; i < 66; ++i) held.push_back(dial(agent, ""));
  for (int fd : held) ASSERT_GE(fd, 0);
  // The next ones take the places of the silent ones: the first line of
  // each is written at once.
  ASSERT_TRUE(waitUntil([&] {
    return sendAndClose(route, "") && readFile(daemon_log).find("place given way reason=silent") != std::string::npos;
  })) << readFile(daemon_log);
  ASSERT_TRUE(waitUntil([&] {
    return sendAndClose(agent, "") && readFile(shell_log).find("agent relay gave way") != std::string::npos;
  })) << readFile(shell_log);
  int flood = 0;
  for (int i = 0; i < 3000; ++i) flood += sendAndClose(route, "") + sendAndClose(agent, "");
  ASSERT_GT(flood, 2000);
  // Forty attached clients of the host, leaving together.
  {
    std::vector<std::unique_ptr<test::HostClient>> attached;
    for (int i = 0; i < 40; ++i) {
      attached.push_back(std::make_unique<test::HostClient>(home_.file("dod/" + backing)));
      ASSERT_TRUE(attached.back()->ok());
      attached.back()->init(24, 80);
    }
    ASSERT_TRUE(waitUntil([&] { return count(readFile(shell_log), "attach.client_open") >= 40; },
                          std::chrono::seconds(30)))
        << readFile(shell_log).substr(0, 4000);
  }
  // Each count goes out once its interval is over.
  ASSERT_TRUE(waitUntil([&] {
    const std::string d = readFile(daemon_log), l = readFile(shell_log);
    return d.find("place given way reason=silent repeated=") != std::string::npos &&
           l.find("gave way handle=" + handle + " reason=silent repeated=") != std::string::npos &&
           l.find("client disconnected remaining=0") != std::string::npos;
  }, std::chrono::seconds(30))) << readFile(shell_log).substr(0, 4000);
  const std::string d = readFile(daemon_log), l = readFile(shell_log);
  EXPECT_LT(count(d, "home broker local place given way"), 20u) << d.substr(0, 4000);
  // The connections that closed without a request.
  EXPECT_LT(count(d, "home broker local admission closed"), 20u) << d.substr(0, 4000);
  EXPECT_LT(count(l, "agent relay gave way"), 20u) << l.substr(0, 4000);
  EXPECT_LT(count(l, "home agent admission unavailable"), 20u) << l.substr(0, 4000);
  EXPECT_LT(count(l, "client disconnected"), 20u) << l.substr(0, 4000);
  // The daemon's own start lines stay in its live log.
  EXPECT_NE(d.find("[kel-daemon] started pid="), std::string::npos) << d.substr(0, 2000);
}

// The home broker's route socket keeps eight places. Connections of the
// account flood it in each way a peer can (silent; one byte, then nothing;
// a "service" request, answered, and closed by the broker, its answer read
// or never read), each dialled again when dropped, as many as its places,
// 48, four times its places, and a flood of answered requests that makes
// twenty thousand connections while creates run, and a silent one that
// does the same: every `kel new` claims its shell's birth
// through that socket and is served, its first and only try. Before, the eight held every place and each create
// failed at once, "materialization outcome unknown ... (InvalidDocument)".
TEST_F(BusyHome, TheBrokersRoutePlacesGiveWayToACreate) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string route = home_.file("a/r.sock");
  ASSERT_TRUE(waitUntil([&] { return ::access(route.c_str(), F_OK) == 0; }));
  const std::string service = R"({"version":1,"command":{"service":{}}})";
  const std::string asked = std::string{0, 0, 0, char(service.size())} + service;
  struct Kind {
    const char* name;
    std::string first;
    bool reads = true;
  };
  const Kind kinds[] = {{"silent", ""},
                        {"one_byte", std::string(1, '\0')},
                        {"answered", asked},
                        {"never_reading", asked, false}};
  constexpr int kPlaces = 8;
  const auto create = [&] {
    auto made = kel({"new", "--no-attach"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(made.err.find("InvalidDocument"), std::string::npos) << made.err;
    return made.status == 0;
  };
  for (const Kind& kind : kinds) {
    for (int count : {kPlaces, 48, 4 * kPlaces}) {
      SCOPED_TRACE(std::string(kind.name) + " x" + std::to_string(count));
      test::HostFlood flood(route, kind.first, count, kind.reads);
      // The flood holds the places before the create asks.
      ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= static_cast<std::uint64_t>(count); }));
      create();
    }
  }
  // Creates at each fifth of the twenty thousand connections a flood of
  // answered requests makes (the broker ends each once it has answered, so
  // they churn at its pace), or a silent one (a process that redials after
  // its place gave way loses the next at once, with no floor of silence).
  for (const Kind& kind : {kinds[2], kinds[0]}) {
    SCOPED_TRACE(std::string(kind.name) + " over the run");
    test::HostFlood flood(route, kind.first, 4 * kPlaces);
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t fifth = 1; fifth <= 5; ++fifth) {
      ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= test::kConnectionsOverTheRun * fifth / 5; },
                            std::chrono::seconds(240)))
          << flood.dialed();
      ASSERT_TRUE(create()) << fifth;
    }
    std::printf("route %s over the run: %llu connections, %lld ms\n", kind.name,
                static_cast<unsigned long long>(flood.dialed()), test::msSince(started));
  }
}

// A create whose kel binary is made non-executable after the create began
// (its attach child's shell cannot execute it) knows that nothing started:
// it says so, releases the reservation, and never reports the outcome as
// unknown.
TEST_F(BusyHome, ACreateWhoseAttachCommandCannotRunStartedNothing) {
  const std::string copy = files_.file("kel");
  {
    const std::string bytes = readFile(KEL_BINARY);
    test::writeFile(copy, bytes);
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  }
  ASSERT_EQ(test::run({copy, "daemon", "--ensure"}).status, 0);
  const std::string stand_in = files_.file("attach-child.sh");
  test::writeFile(stand_in, "#!/bin/sh\nchmod 0600 '" + copy + "'\nexec /bin/sh -c \"$2\"\n");
  ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
  env_.set("KEL_TEST_DETACHED_ATTACH_CHILD", stand_in);
  auto created = test::run({copy, "new", "--no-attach", "--exec", "--", "/bin/sleep", "600"});
  env_.unset("KEL_TEST_DETACHED_ATTACH_CHILD");
  EXPECT_EQ(created.status, 1) << created.err;
  EXPECT_EQ(created.out, "");
  EXPECT_NE(created.err.find("nothing was started; retry"), std::string::npos) << created.err;
  EXPECT_EQ(created.err.find("outcome unknown"), std::string::npos) << created.err;
  EXPECT_EQ(readFile(home_.file("keld-state.json")).find("\"materialized\":false"), std::string::npos)
      << readFile(home_.file("keld-state.json"));
}

// Screen reads one after another over more shells than the account has
// screen leases each read the shell's screen, even while other readers
// (three of the four leases taken from outside) leave one lease to share.
TEST_F(BusyHome, ScreenReadsOneAfterAnotherReadEveryShell) {
  auto ids = catShells(8);
  ASSERT_EQ(ids.size(), 8u);
  auto listed = kel({"ls", "--backing-ids"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<int> taken;
  for (const char* digit : {"0", "1", "2"}) {
    int lease = ::open((home_.file("peek/budget/") + digit).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lease, 0) << digit;
    ASSERT_EQ(::flock(lease, LOCK_EX | LOCK_NB), 0) << digit;
    taken.push_back(lease);
  }
  std::size_t read = 0;
  for (std::size_t at = 0; at < listed.out.size();) {
    const std::size_t nl = listed.out.find('\n', at);
    const std::string id = listed.out.substr(at, nl - at);
    at = nl == std::string::npos ? listed.out.size() : nl + 1;
    auto screen = kel({"history", id, "--screen"});
    EXPECT_EQ(screen.status, 0) << id << ": " << screen.err;
    read += screen.status == 0;
  }
  EXPECT_EQ(read, 8u) << listed.out;
  // Eight at once share the one lease left: each waits for it in turn.
  std::vector<Started> screens;
  for (const auto& id : ids) screens.push_back(start({"history", id, "--screen"}));
  ASSERT_TRUE(reap(screens, std::chrono::seconds(120)));
  for (const auto& s : screens) EXPECT_EQ(s.status, 0) << readFile(s.err);
  for (int lease : taken) ::close(lease);
}

// A stream of connections whose first frame the session host refuses: the
// shell's log gets a line per cause and second with its count, not a line
// per connection, and once the log reaches its rotation size it becomes
// <backing>.log.1 and the host goes on in a fresh file.
TEST_F(BusyHome, RefusedFirstFramesLeaveTheSessionLogBoundedAndRotated) {
  auto made = kel({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + backing);
  const std::string log = home_.file("dod/logs/" + backing + ".log");
  // A header with a tag no client sends, and no payload.
  const std::string refused{char(200), 0, 0, 0, 0, 0, 0, 0};
  overfill(log);
  ASSERT_TRUE(waitUntil([&] { return sendAndClose(sock, refused) && fileSize(log + ".1") > 0; },
                        std::chrono::seconds(30)))
      << "never rotated: " << fileSize(log);
  const std::size_t rotated = fileSize(log + ".1");
  EXPECT_GE(rotated, 2u << 20);
  int flood = 0;
  for (int i = 0; i < 3000; ++i) flood += sendAndClose(sock, refused);
  ASSERT_GT(flood, 2900);
  ASSERT_TRUE(waitUntil([&] { return readFile(log).find("client disconnected remaining=0 repeated=") != std::string::npos; },
                        std::chrono::seconds(30)))
      << readFile(log).substr(0, 4000);
  const std::string live = readFile(log);
  EXPECT_LT(count(live, "client disconnected"), 60u) << live.substr(0, 4000);
  EXPECT_LT(count(live, "ignoring unknown IPC tag=200"), 60u) << live.substr(0, 4000);
  EXPECT_LT(live.size(), 64u << 10) << live.substr(live.size() > 6000 ? live.size() - 6000 : 0);
  EXPECT_LT(fileSize(log + ".1"), rotated + 4096);
}

// A program that reads a shell's history again and again (a poll of its
// tail, a flood of answered readers) costs the shell's log a line per cause
// and second with its count, not a line per read: the log keeps the host's
// start lines instead of rotating them away.
TEST_F(BusyHome, AnsweredHistoryReadersLeaveTheSessionLogAFewLines) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + backing);
  const std::string log = home_.file("dod/logs/" + backing + ".log");
  ASSERT_TRUE(waitUntil([&] { return readFile(log).find('\n') != std::string::npos; })) << log;
  const std::string before = readFile(log);
  const std::string start = before.substr(0, before.find('\n') + 1);
  for (int i = 0; i < 300; ++i) {
    test::HostClient reader(sock);
    ASSERT_TRUE(reader.ok()) << i;
    reader.send(ipc::Tag::History);
    ASSERT_TRUE(reader.readFrame(ipc::Tag::History)) << i;
  }
  ASSERT_TRUE(waitUntil([&] {
    const std::string l = readFile(log);
    return l.find("history.reader_close session=") != std::string::npos &&
           l.find(" repeated=", l.find("history.reader_close session=")) != std::string::npos;
  })) << readFile(log).substr(0, 4000);
  const std::string after = readFile(log);
  EXPECT_LT(count(after, "history.reader_close"), 30u) << after.substr(0, 4000);
  EXPECT_EQ(after.substr(0, start.size()), start);
  EXPECT_EQ(fileSize(log + ".1"), 0u);
}

// Once the daemon rotates its log, the watch hub that shares it writes into
// the live file, not the rotated one, and a stream of malformed watch
// payloads costs it a line per cause and second.
TEST_F(BusyHome, TheWatchHubWritesIntoTheLiveDaemonLogAfterARotation) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string log = home_.file("daemon-stderr.log");
  const std::string hub = home_.file("dod/watch/hub.sock");
  ASSERT_TRUE(waitUntil([&] { return fileSize(hub) == 0 && ::access(hub.c_str(), F_OK) == 0; }));
  overfill(log);
  ASSERT_TRUE(waitUntil([&] { return fileSize(log + ".1") > 0; }, std::chrono::seconds(30)));
  const std::size_t rotated = fileSize(log + ".1");
  // Frames of the hub's tag whose payload is not JSON.
  const std::string malformed = std::string{char(11), 8, 0, 0, 0, 0, 0, 0} + "not json";
  int flood = 0;
  for (int i = 0; i < 3000; ++i) flood += sendAndClose(hub, malformed);
  ASSERT_GT(flood, 2900);
  ASSERT_TRUE(waitUntil(
      [&] {
        sendAndClose(hub, malformed);
        return readFile(log).find("kel watch hub dropping malformed watch payload") != std::string::npos &&
               readFile(log).find("repeated=") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << readFile(log).substr(0, 4000);
  EXPECT_LT(count(readFile(log), "kel watch hub dropping malformed"), 60u) << readFile(log).substr(0, 4000);
  EXPECT_LT(fileSize(log + ".1"), rotated + 4096);
}

// A number of /proc/<pid>/status ("VmHWM" in kB, "PPid"); 0 when absent.
std::size_t statusNumber(pid_t pid, const std::string& field) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// How a silent peer of the memory test becomes a client: by one byte of
// input (it has not attached, so it is fed nothing), or by a native channel
// it asked for and was granted (fed the shell's output).
enum class Silent { one_byte, native_channel };

std::unique_ptr<test::HostClient> silentPeer(const std::string& sock, Silent kind) {
  auto peer = std::make_unique<test::HostClient>(sock);
  if (!peer->ok()) return nullptr;
  if (kind == Silent::one_byte) return ::send(peer->fd(), "", 1, MSG_NOSIGNAL) == 1 ? std::move(peer) : nullptr;
  const auto frame = [&](native_channel::IpcTag tag, const auto& bytes) {
    peer->send(static_cast<ipc::Tag>(tag), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  const auto got = [&](std::uint8_t tag) -> std::optional<std::string> {
    for (const auto& [t, p] : peer->frames)
      if (t == tag) return p;
    return std::nullopt;
  };
  frame(native_channel::IpcTag::challenge_request, native_ipc::encodeChallengeRequest());
  if (!peer->readUntil([&] { return got(136).has_value(); })) return nullptr;
  const std::string p = *got(136);
  auto challenge = native_ipc::decodeChallenge(native_protocol::Bytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  if (!challenge) return nullptr;
  frame(native_channel::IpcTag::offer, native_ipc::encodeOffer(native_protocol::Offer{*challenge, native_ipc::kFeatureNative}));
  return peer->readUntil([&] { return got(132).has_value(); }) ? std::move(peer) : nullptr;
}

// Peers of the account that connect to a shell's socket, become clients and
// never read, while the shell prints tens of megabytes: one that sent one
// byte has not attached and is fed nothing, and a native channel's queues
// are bounded together with the terminals', not only each one's. Without
// that the host grew by the client queue's cap for every such peer (1.3 GB
// for a hundred).
TEST_F(BusyHome, PeersThatNeverReadLeaveTheHostsMemoryBounded) {
  for (Silent kind : {Silent::one_byte, Silent::native_channel}) {
    const std::string name = kind == Silent::one_byte ? "one_byte" : "native_channel";
    SCOPED_TRACE(name);
    const std::string go = files_.file(name + ".go"), done = files_.file(name + ".done");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                     "read x < " + go + "; head -c " + std::to_string(kPrintedBytes) + " /dev/zero | base64 -w 100; : > " +
                         done + "; exec cat"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string sock = home_.file("dod/" + made.out.substr(0, made.out.find('\n')));
    std::vector<std::unique_ptr<test::HostClient>> silent;
    for (int i = 0; i < kSilentPeers; ++i) {
      silent.push_back(silentPeer(sock, kind));
      ASSERT_TRUE(silent.back()) << i;
    }
    // Answered after every earlier connection was taken in.
    test::HostClient asker(sock);
    ASSERT_TRUE(asker.ok());
    asker.send(ipc::Tag::Info);
    ASSERT_TRUE(asker.readFrame(ipc::Tag::Info));
    // The shell's parent is its host.
    auto info = ipc::decodeInfo(*asker.frame(ipc::Tag::Info));
    ASSERT_TRUE(info);
    const pid_t host = static_cast<pid_t>(statusNumber(info->pid, "PPid"));
    ASSERT_GT(host, 1);
    const std::size_t before_kb = statusNumber(host, "VmHWM");
    int fifo = -1;
    ASSERT_TRUE(waitUntil([&] { return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_EQ(::write(fifo, "\n", 1), 1);
    ::close(fifo);
    ASSERT_TRUE(waitUntil([&] { return ::access(done.c_str(), F_OK) == 0; }, std::chrono::seconds(240)));
    const std::size_t peak_kb = statusNumber(host, "VmHWM");
    // Under AddressSanitizer freed blocks stay resident in its quarantine (up
    // to 256 MiB), so the bound here is loose: the queues of a hundred peers
    // held 1.6 GiB. bench/silent_peers measures the release host.
    EXPECT_LT(peak_kb, before_kb + (512u << 10)) << "from " << before_kb << " kB";
  }
}

// A shell's socket flooded by connections of the account that each ask for
// a native channel's challenge, read it and stall, dialing again whenever
// dropped: at the host's bound of native admissions and at four times it,
// a native client (the app attaching) is challenged and accepted on its
// first try, the flood's connections giving their admissions up as the
// longest silent. Before, the flood held every admission silent until the
// handshake's deadline and the native client was refused at once.
TEST_F(BusyHome, ChallengedFloodsLeaveANativeClientItsHandshake) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + id);
  const int bound = static_cast<int>(native_ipc::kAdmissionMax);
  for (int size : {bound, 4 * bound}) {
    const std::string name = std::string(test::floodName(test::FloodKind::challenged)) + "x" + std::to_string(size);
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    test::HostFlood flood(sock, test::FloodKind::challenged, size);
    // Until every place was taken and the table turned over.
    const auto turned = static_cast<std::uint64_t>(size + bound);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= turned; }, std::chrono::seconds(120))) << flood.dialed();
    const auto flooded = std::chrono::steady_clock::now();
    EXPECT_TRUE(silentPeer(sock, Silent::native_channel));
    std::printf("%s: %llu connections dialed, flood %lld ms, handshake %lld ms\n", name.c_str(),
                static_cast<unsigned long long>(flood.dialed()), test::msSince(started) - test::msSince(flooded),
                test::msSince(flooded));
  }
  EXPECT_NE(readFile(home_.file("dod/logs/" + id + ".log")).find("close_reason=unattached_limit"), std::string::npos);
}

// A hundred connections that sent one byte and never read, while the shell
// prints 32 MB: they have not attached, so the host feeds them nothing, and
// its memory grows by no more than 16 MiB beyond what the same output costs
// a host without them, measured side by side. Before, the host queued the
// output for each of them up to the bound over all queues (32 MiB).
TEST_F(BusyHome, PeersThatSentOneByteCostTheHostNoMemoryForTheOutput) {
  std::size_t growth_kb[2] = {0, 0};
  for (int with : {0, 1}) {
    const std::string name = with ? "with" : "without";
    SCOPED_TRACE(name);
    const std::string go = files_.file(name + ".go"), done = files_.file(name + ".done");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                     "read x < " + go + "; head -c " + std::to_string(kPrintedBytes) + " /dev/zero | base64 -w 100; : > " +
                         done + "; exec cat"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string sock = home_.file("dod/" + made.out.substr(0, made.out.find('\n')));
    std::vector<std::unique_ptr<test::HostClient>> silent;
    for (int i = 0; with && i < kSilentPeers; ++i) {
      silent.push_back(silentPeer(sock, Silent::one_byte));
      ASSERT_TRUE(silent.back()) << i;
    }
    test::HostClient asker(sock);
    ASSERT_TRUE(asker.ok());
    asker.send(ipc::Tag::Info);
    ASSERT_TRUE(asker.readFrame(ipc::Tag::Info));
    auto info = ipc::decodeInfo(*asker.frame(ipc::Tag::Info));
    ASSERT_TRUE(info);
    const pid_t host = static_cast<pid_t>(statusNumber(info->pid, "PPid"));
    ASSERT_GT(host, 1);
    const std::size_t before_kb = statusNumber(host, "VmHWM");
    int fifo = -1;
    ASSERT_TRUE(waitUntil([&] { return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_EQ(::write(fifo, "\n", 1), 1);
    ::close(fifo);
    ASSERT_TRUE(waitUntil([&] { return ::access(done.c_str(), F_OK) == 0; }, std::chrono::seconds(240)));
    growth_kb[with] = statusNumber(host, "VmHWM") - before_kb;
  }
  EXPECT_LT(growth_kb[1], growth_kb[0] + (16u << 10)) << "without peers " << growth_kb[0] << " kB";
}

// A host's whole table of places for connections that have not attached,
// each held by a peer that asked its question and stays open: the next
// request is answered, as an answered peer's place gives way to it. Were an
// answered peer counted as one that speaks, every place would be held and
// the newcomer refused at once, which no load turns into an answer; a held
// peer ended for it shows the table was full.
TEST_F(BusyHome, AnsweredPeersThatStayOpenLeaveTheNextRequestAnsweredAtOnce) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string sock = home_.file("dod/" + made.out.substr(0, made.out.find('\n')));
  std::vector<std::unique_ptr<test::HostClient>> held;
  for (std::uint64_t i = 0; i < kHostPlaces; ++i) {
    held.push_back(std::make_unique<test::HostClient>(sock));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send(ipc::Tag::Info);
    ASSERT_TRUE(held.back()->readFrame(ipc::Tag::Info)) << i;
  }
  test::HostClient next(sock);
  ASSERT_TRUE(next.ok());
  next.send(ipc::Tag::Info);
  ASSERT_TRUE(next.readFrame(ipc::Tag::Info, std::chrono::seconds(30))) << "the newcomer was not answered";
  // The place it took was an answered peer's, ended for it: one of them, or,
  // should the machine have stalled past their silence limit, more.
  std::size_t ended = 0;
  for (const auto& h : held) {
    pollfd p{h->fd(), POLLIN, 0};
    ended += ::poll(&p, 1, 0) == 1;
  }
  EXPECT_GE(ended, 1u);
}

// A shell's host at its bound of connections that have not attached, under
// four times as many connections of another process that send nothing and
// dial again when dropped: once that process has lost places, its places
// give way to its own redials at once, so a connection of the test's that
// was answered and waits between two requests keeps its place while the
// flood turns the table over twice, and is answered again; a listing's
// newcomer beside it is served. Before, any place gave way once silent
// 100 ms, the longest silent first, and the test's was the first to go.
TEST_F(BusyHome, ARedialingFloodShedsItsOwnPlacesBeforeAClientBetweenRequests) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + id);
  constexpr std::uint64_t kPlaces = kHostPlaces;
  test::HostFlood flood(sock, test::FloodKind::silent, 4 * kPlaces);
  // Past the bound, and places of the flood's have given way.
  ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 5 * kPlaces; }, std::chrono::seconds(120))) << flood.dialed();
  test::HostClient between(sock);
  ASSERT_TRUE(between.ok());
  between.send(ipc::Tag::Info);
  ASSERT_TRUE(between.readFrame(ipc::Tag::Info));
  const std::uint64_t mark = flood.dialed();
  ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= mark + 2 * kPlaces; }, std::chrono::seconds(120)))
      << flood.dialed();
  // Asked without a SIGPIPE should the host have closed it.
  std::string again;
  ASSERT_TRUE(ipc::appendMessage(again, ipc::Tag::Info, {}));
  ASSERT_EQ(::send(between.fd(), again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()))
      << "closed: " << readFile(home_.file("dod/logs/" + id + ".log"));
  EXPECT_TRUE(between.readFrame(ipc::Tag::Info)) << readFile(home_.file("dod/logs/" + id + ".log"));
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  const std::string line = test::listedLine(ls.out, id.substr(0, id.find('.')));
  ASSERT_FALSE(line.empty()) << ls.out;
  EXPECT_EQ(line.find("unknown"), std::string::npos) << ls.out;
}

// A connection to the Unix socket at `path` that has sent `bytes` and stays
// open; -1 when it could not be made.
int connectAndSend(const std::string& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer of `fd` has closed it (a read sees the end or a reset).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// Closes each of `fds` once its peer has closed it, until none is left or
// `timeout` passes, and then the rest; returns how many were left open.
// One poll over all that are open waits for the next close, so a wait for
// thousands costs nothing between them.
std::size_t closeAsPeersClose(std::vector<int>& fds, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (int fd : fds)
      if (fd >= 0) polled.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (polled.empty() || left.count() <= 0) break;
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    // `polled` holds the open ones in the order of `fds`.
    std::size_t at = 0;
    for (int& fd : fds) {
      if (fd < 0) continue;
      if (polled[at++].revents != 0 && closedByPeer(fd)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  std::size_t open = 0;
  for (int& fd : fds) {
    if (fd < 0) continue;
    ::close(fd);
    fd = -1;
    ++open;
  }
  return open;
}

// The children of `pid` (its threads' children alike).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string list = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (std::size_t at = 0; at < list.size();) {
    char* end = nullptr;
    const long v = std::strtol(list.c_str() + at, &end, 10);
    if (end == list.c_str() + at) break;
    out.push_back(static_cast<pid_t>(v));
    at = static_cast<std::size_t>(end - list.c_str());
  }
  return out;
}

// The process a tmux server's pane runs (the first child of its shell), once
// it runs; -1 when none shows.
pid_t paneClient(const std::string& server) {
  const pid_t pane_shell = static_cast<pid_t>(
      std::stol(test::run({test::kTmuxProgram, "-L", server, "display", "-p", "#{pane_pid}"}).out));
  pid_t client = -1;
  waitUntil([&] {
    auto kids = childrenOf(pane_shell);
    if (kids.empty()) return false;
    client = kids.front();
    return true;
  });
  return client;
}

// An attach in a tmux pane whose client is stopped (a suspended laptop, a
// terminal's flow control) while the shell prints 12 MB and thirty
// connections of the account sit on its socket having sent one byte: the
// terminal keeps its connection and, resumed, shows everything up to the
// end. Stopped again while the shell prints more than the terminal's own
// queue holds, it is told in one line that it fell behind and its attach
// exits non-zero. The silent connections never attached, so they are fed
// nothing and count toward no bound; before, they did, and the stalled
// terminal's queue, the largest, was dropped with no word.
TEST_F(BusyHome, AStalledAttachKeepsItsOutputWhileSilentConnectionsWait) {
  std::string script;
  for (const char* step : {"1", "2", "3"}) {
    const std::string go = files_.file(std::string("go") + step);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const char* bytes = std::string_view(step) == "3" ? "18000000" : "4500000";
    script += "read x < " + go + "; head -c " + bytes + " /dev/zero | base64 -w 100; echo END-" + step + "; : > " +
              files_.file(std::string("done") + step) + "; ";
  }
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", script + "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + id);
  const std::string log = home_.file("dod/logs/" + id + ".log");
  const test::TmuxPane pane("kel-stall-" + std::to_string(::getpid()));
  ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + KEL_BINARY +
                       " attach " + id.substr(0, id.find('.')) + "; echo attach-rc=$?; sleep 600"),
            0);
  ASSERT_TRUE(waitUntil([&] { return readFile(log).find("attach.client_open") != std::string::npos; }))
      << readFile(log);
  const pid_t client = paneClient("kel-stall-" + std::to_string(::getpid()));
  ASSERT_GT(client, 0);
  const auto trigger = [&](const char* step) {
    int fifo = -1;
    ASSERT_TRUE(waitUntil([&] {
      return (fifo = ::open(files_.file(std::string("go") + step).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
    }));
    ASSERT_EQ(::write(fifo, "\n", 1), 1);
    ::close(fifo);
    ASSERT_TRUE(waitUntil([&] { return ::access(files_.file(std::string("done") + step).c_str(), F_OK) == 0; },
                          std::chrono::seconds(120)));
  };

  ASSERT_EQ(::kill(client, SIGSTOP), 0);
  trigger("1");
  std::vector<std::unique_ptr<test::HostClient>> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(silentPeer(sock, Silent::one_byte));
    ASSERT_TRUE(silent.back()) << i;
  }
  trigger("2");
  ASSERT_EQ(::kill(client, SIGCONT), 0);
  EXPECT_TRUE(pane.shows("END-2", std::chrono::seconds(120))) << pane.screen();
  EXPECT_EQ(::kill(client, 0), 0) << "the attach ended";
  EXPECT_EQ(readFile(log).find("client_output_overflow"), std::string::npos) << readFile(log);
  EXPECT_EQ(pane.screen().find("attach-rc="), std::string::npos) << pane.screen();

  // More than the terminal's own queue while it is stopped again.
  ASSERT_EQ(::kill(client, SIGSTOP), 0);
  trigger("3");
  ASSERT_EQ(::kill(client, SIGCONT), 0);
  EXPECT_TRUE(pane.shows("fell too far behind", std::chrono::seconds(120))) << pane.screen();
  EXPECT_TRUE(pane.shows("attach-rc=49", std::chrono::seconds(30))) << pane.screen();
}

// Thousands of connections of the account that each send the start of a
// frame and never finish it: those that never attached are bounded (the
// oldest that never read go first) and each is closed once its frame is
// cut for five seconds, while the shell still answers Info, an attach and a
// screen read. Before, every one of them became a client at its first byte
// and stayed, and the loop over clients grew with their square.
TEST_F(BusyHome, CutFramesEndOnADeadlineAndLeaveTheShellAnswering) {
  // The host's five-second deadline and grace are a second and a half here:
  // the cut connections beyond the host's bound wait in its backlog, and
  // each place they take is given up only at its deadline.
  env_.set("KEL_TEST_HOST_PLACE_LIMIT_MS", "1500");
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "echo READY-MARK; exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + id);
  struct Cut {
    const char* name;
    std::string bytes;
  };
  // A label header that declares 100 bytes and sends 4; one byte of input.
  const std::string label_header{char(15), char(100), 0, 0, 0, 0, 0, 0};
  const Cut cuts[] = {{"label_frame", label_header + "abcd"}, {"one_byte", std::string(1, '\0')}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    constexpr int kCut = 2000;
    std::vector<int> fds;
    for (int i = 0; i < kCut; ++i) {
      const int fd = connectAndSend(sock, cut.bytes);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
    }
    test::HostClient asker(sock);
    ASSERT_TRUE(asker.ok());
    asker.send(ipc::Tag::Info);
    EXPECT_TRUE(asker.readFrame(ipc::Tag::Info, std::chrono::seconds(30)));
    auto screen = kel({"history", id, "--screen"});
    EXPECT_EQ(screen.status, 0) << screen.err;
    EXPECT_NE(screen.out.find("READY-MARK"), std::string::npos) << screen.out;
    test::HostClient attach(sock);
    ASSERT_TRUE(attach.ok());
    attach.init(24, 80);
    EXPECT_TRUE(attach.readOutput("READY-MARK", std::chrono::seconds(30)));
    // Every cut connection is closed: most at once, the rest at their
    // deadline.
    const std::size_t open = closeAsPeersClose(fds, std::chrono::seconds(60));
    EXPECT_EQ(open, 0u) << open << " still open";
  }
}

// A connection answered once and about to ask again (as kel history --all
// asks Info, then its pages) while forty newcomers ask too: it keeps its
// connection, and its next request is answered. Before, a newcomer past
// the sixteen slots took it by closing it, the oldest answered one.
TEST_F(BusyHome, AnAnsweredConnectionKeepsItsConnectionWhileNewcomersWait) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string sock = home_.file("dod/" + made.out.substr(0, made.out.find('\n')));
  test::HostClient reader(sock);
  ASSERT_TRUE(reader.ok());
  reader.send(ipc::Tag::Info);
  ASSERT_TRUE(reader.readFrame(ipc::Tag::Info));
  // Forty more, answered in turn: past sixteen, each waits for a slot.
  std::vector<std::unique_ptr<test::HostClient>> others;
  for (int i = 0; i < 40; ++i) {
    others.push_back(std::make_unique<test::HostClient>(sock));
    ASSERT_TRUE(others.back()->ok());
    others.back()->send(ipc::Tag::Info);
  }
  for (auto& o : others) ASSERT_TRUE(o->readFrame(ipc::Tag::Info, std::chrono::seconds(30)));
  reader.frames.clear();
  // Sent without a signal: before, the connection was gone.
  const std::string info{char(ipc::Tag::Info), 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(::send(reader.fd(), info.data(), info.size(), MSG_NOSIGNAL), static_cast<ssize_t>(info.size()));
  EXPECT_TRUE(reader.readFrame(ipc::Tag::Info)) << "eof=" << reader.eof;
}

// kel history --all asks Info, then its pages, on one connection, while 48
// connections of the account connect again whenever they are dropped: ones
// that ask Info and stay open, and ones that send nothing. The read is
// never cut between its requests, and every read carries the whole history.
// Before, the host closed the answered reader to free its slot, and the
// reader took the closed connection for a shell of an older kel.
TEST_F(BusyHome, HistoryAllReadsTheWholeHistoryUnderReconnectingConnections) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string sock = home_.file("dod/" + id);
  ASSERT_TRUE(test::hostShows(sock, "line-2999"));
  struct Load {
    const char* name;
    std::string first;  // what each connection sends
  };
  const Load loads[] = {{"info", std::string{char(6), 0, 0, 0, 0, 0, 0, 0}}, {"silent", std::string()}};
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    std::atomic<bool> stop{false};
    std::thread askers([&] {
      std::vector<int> fds(48, -1);
      std::vector<pollfd> polled;
      while (!stop) {
        for (int& fd : fds) {
          if (fd >= 0 && closedByPeer(fd)) {
            ::close(fd);
            fd = -1;
          }
          if (fd < 0) fd = connectAndSend(sock, load.first);
        }
        // Woken by an answer or a close, or within 50 ms to look at `stop`.
        polled.clear();
        for (int fd : fds) polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), polled.size(), 50);
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
    for (int run = 0; run < 8; ++run) {
      auto all = kel({"history", id, "--all"});
      EXPECT_EQ(all.status, 0) << run << ": " << all.err;
      EXPECT_NE(all.out.find("line-0\n"), std::string::npos) << run;
      EXPECT_NE(all.out.find("line-2999\n"), std::string::npos) << run;
    }
    stop = true;
    askers.join();
  }
}

// Every verb of kel's own that talks to a shell's host, run again and again
// while connections of the account flood that host's socket in each way a
// peer can (none; silent and dialing again whenever dropped; asking Info and
// staying open; both; cut frames): `kel history --all` reads the whole
// history, `--tail 5` and `--screen` their rows, `kel send` delivers, and an
// attach in a tmux pane carries a typed line to the shell and back. Each
// run is the verb's first and only try. Before, a newcomer took the place
// of the oldest connection that had not sent a whole frame and an answered
// one was closed a second after its request, so these verbs met closed
// connections and named false causes for them ("older kel", "Restart that
// shell", "Transport"). Five runs of each verb under each flood (the
// stress runs repeat the test twenty times: a hundred).
TEST_F(BusyHome, KelsOwnVerbsAreServedWhateverFloodsTheShellsSocket) {
  constexpr int runs = 5;
  auto reads = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                    "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; exec cat"});
  ASSERT_EQ(reads.status, 0) << reads.err;
  const std::string rid = reads.out.substr(0, reads.out.find('\n'));
  auto io = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "echo IO-READY; exec sed -u 's/^/got-/'"});
  ASSERT_EQ(io.status, 0) << io.err;
  const std::string iid = io.out.substr(0, io.out.find('\n'));
  const std::string ihandle = iid.substr(0, iid.find('.'));
  const std::string ilog = home_.file("dod/logs/" + iid + ".log");
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + rid), "line-2999"));

  // The newest five rows of the history, as a quiet host gives them.
  const std::string want_tail = kel({"history", rid, "--tail", "5"}).out;
  ASSERT_NE(want_tail.find("line-2976\n"), std::string::npos) << want_tail;
  const test::TmuxPane pane("kel-flood-" + std::to_string(::getpid()));
  ASSERT_EQ(pane.start("while read n; do env KEL_HOME=" + home_.path() + " HOME=" + account_.path() +
                       " SHELL=/bin/sh " + KEL_BINARY + " attach " + ihandle + "; echo rc-$n=$?; done"),
            0);
  std::size_t attaches = 0;
  std::size_t looks = 0;  // the test's own attaches that look at the host
  int sends = 0;
  for (test::FloodKind kind : test::kFloods) {
    const std::string flood(test::floodName(kind));
    SCOPED_TRACE(flood);
    {
      test::HostFlood load(home_.file("dod/" + rid), kind);
      // Until the host has ended the flood's first connections at their
      // grace and they dialed again, so the verbs meet it churning too.
      const std::uint64_t first = kind == test::FloodKind::both ? 96 : 48;
      for (int run = 0; run < runs || (kind != test::FloodKind::none && load.dialed() <= first && run < 5000);
           ++run) {
        auto all = kel({"history", rid, "--all"});
        ASSERT_EQ(all.status, 0) << flood << " run " << run << ": " << all.err;
        ASSERT_NE(all.out.find("line-0\n"), std::string::npos) << run;
        ASSERT_NE(all.out.find("line-2999\n"), std::string::npos) << run;
        auto tail = kel({"history", rid, "--tail", "5"});
        ASSERT_EQ(tail.status, 0) << flood << " run " << run << ": " << tail.err;
        ASSERT_EQ(tail.out, want_tail) << run;
        auto screen = kel({"history", rid, "--screen"});
        ASSERT_EQ(screen.status, 0) << flood << " run " << run << ": " << screen.err;
        ASSERT_NE(screen.out.find("line-2999"), std::string::npos) << screen.out;
      }
      if (kind != test::FloodKind::none) {
        EXPECT_GT(load.dialed(), first);
      }
      std::printf("%s: %llu connections dialed by the flood\n", flood.c_str(),
                  static_cast<unsigned long long>(load.dialed()));
    }
    test::HostFlood load(home_.file("dod/" + iid), kind);
    for (int run = 0; run < runs; ++run) {
      auto sent = kel({"send", iid, "--enter", "--", "sent-" + std::to_string(++sends)});
      ASSERT_EQ(sent.status, 0) << flood << " run " << run << ": " << sent.err;
    }
    // The host has the shell's answer to the last line sent (a client of
    // its own attaches under the flood and sees it); the history's one read
    // then shows it.
    ASSERT_TRUE(test::hostShows(home_.file("dod/" + iid), "got-sent-" + std::to_string(sends), std::chrono::seconds(60)));
    ++looks;
    auto shown = kel({"history", iid, "--screen"});
    ASSERT_EQ(shown.status, 0) << flood << ": " << shown.err;
    EXPECT_NE(shown.out.find("got-sent-" + std::to_string(sends)), std::string::npos) << shown.out;
    for (int run = 0; run < runs; ++run) {
      const std::string n = std::to_string(++attaches);
      pane.type(n);
      // The host counts the attach once its Init is in; the line typed then
      // reaches the shell through it, and Ctrl-\ detaches it.
      ASSERT_TRUE(waitUntil([&] { return count(readFile(ilog), "attach.client_open") >= attaches + looks; },
                            std::chrono::seconds(60)))
          << flood << " attach " << n << "\n" << pane.screen();
      pane.type("ping-" + n);
      ASSERT_TRUE(pane.shows("got-ping-" + n, std::chrono::seconds(60))) << flood << "\n" << pane.screen();
      (void)test::run({test::kTmuxProgram, "-L", "kel-flood-" + std::to_string(::getpid()), "send-keys", "C-\\"});
      ASSERT_TRUE(pane.shows("rc-" + n + "=0", std::chrono::seconds(60))) << flood << "\n" << pane.screen();
    }
  }
  EXPECT_EQ(attaches, std::size(test::kFloods) * static_cast<std::size_t>(runs));
  // The flood's connections lost their places for what they did, each close
  // logged with its standing and reason.
  const std::string rlog = readFile(home_.file("dod/logs/" + rid + ".log"));
  for (const char* close : {"close_reason=silent standing=accepted", "close_reason=silent standing=answering",
                            "close_reason=frame_deadline role=unknown standing=unattached"}) {
    EXPECT_NE(rlog.find(close), std::string::npos) << close;
  }
}

// The connections a shell's host keeps for peers that have not attached
// fill up (256, its bound, or four times as many dialing again whenever
// dropped) with peers of each kind a script or a stuck tool makes: silent,
// one byte then a stall, answered then idle, never reading its answer.
// Every verb of kel's own that uses the host's socket is served on its
// first try within its own deadline (history, ls, send, kill of another
// flooded shell and a watch that sees it go, a new shell beside them, an
// attach in a tmux pane that carries a typed line to the shell and back,
// and `ssh-add -l` typed in a flooded shell whose attached client brings a
// real agent, and a send that expects the shell's foreground command): the
// newcomer takes the place of the peer silent the longest. The last row
// runs until twenty thousand connections were made. The agent socket of
// that shell is flooded the same ways (its 64 relays and 2 spare places,
// 48, its limit and four times it, and twenty thousand connections while
// `ssh-add -l` runs), and so is that of a shell with no agent, which
// answers the list itself: each list is answered within ten seconds while
// its flood stands. Before, the socket of the shell with no agent took in
// its redialing flood without end and answered no list until the flood
// ended. Before that, at the bound the host stopped taking
// connections, and the verbs waited in the backlog behind the flood for
// its five-second grace: `ls` showed the shell as unknown, `--tail` sent
// no history reply within 3000 ms, `send` failed.
TEST_F(BusyHome, AFullTableGivesTheLongestSilentPlaceToKelsOwnVerbs) {
  auto reads = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                    "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; exec cat"});
  ASSERT_EQ(reads.status, 0) << reads.err;
  const std::string rid = reads.out.substr(0, reads.out.find('\n'));
  auto io = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec sed -u 's/^/got-/'"});
  ASSERT_EQ(io.status, 0) << io.err;
  const std::string iid = io.out.substr(0, io.out.find('\n'));
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + rid), "line-2999"));
  // The rows' send that expects sed runs once the host has seen sed take
  // the foreground from the shell that execs it (its sidecar names it).
  const std::string io_fg = *dod_dir::shellStateDirPath(home_.path(), iid) + "/kel-fg";
  ASSERT_TRUE(waitUntil([&] { return readFile(io_fg) == "sed"; }, std::chrono::seconds(60))) << readFile(io_fg);
  const std::string want_tail = kel({"history", rid, "--tail", "5"}).out;
  ASSERT_NE(want_tail.find("line-2976\n"), std::string::npos) << want_tail;
  const std::string rhandle = rid.substr(0, rid.find('.'));
  // An attach from a terminal to the flooded io shell, again at each row.
  const std::string ilog = home_.file("dod/logs/" + iid + ".log");
  const std::string server = "kel-full-" + std::to_string(::getpid());
  const test::TmuxPane pane(server);
  ASSERT_EQ(pane.start("while read n; do env KEL_HOME=" + home_.path() + " HOME=" + account_.path() +
                       " SHELL=/bin/sh " + KEL_BINARY + " attach " + iid.substr(0, iid.find('.')) +
                       "; echo rc-$n=$?; done"),
            0);
  std::size_t attaches = 0;
  // A shell attached from a pane whose client brings a real agent: `ssh-add
  // -l` typed in it is answered through the shell's own agent socket.
  test::ShortDir keys;
  test::RealSshAgent agent(keys.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(keys.file("k")));
  const std::string aserver = "kel-full-agent-" + std::to_string(::getpid());
  const test::TmuxPane agent_pane(aserver);
  // The backing ids `kel ls` lists, each its line's second word.
  const auto backings = [&] {
    std::vector<std::string> out;
    const std::string listed = kel({"ls"}).out;
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = std::min(listed.find('\n', at), listed.size());
      const std::string line = listed.substr(at, end - at);
      const std::size_t a = line.find("  "), b = a == std::string::npos ? a : line.find("  ", a + 2);
      if (b != std::string::npos) out.push_back(line.substr(a + 2, b - a - 2));
      at = end + 1;
    }
    return out;
  };
  const auto before = backings();
  ASSERT_EQ(agent_pane.start("env SSH_AUTH_SOCK=" + agent.path() + " KEL_HOME=" + home_.path() + " HOME=" +
                             account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new"),
            0);
  // The shell answers once it runs.
  agent_pane.type("echo ready-$((20+22))");
  ASSERT_TRUE(agent_pane.shows("ready-42", std::chrono::seconds(60))) << agent_pane.screen();
  std::string aid;
  for (const std::string& b : backings())
    if (std::find(before.begin(), before.end(), b) == before.end()) aid = b;
  ASSERT_FALSE(aid.empty()) << kel({"ls"}).out;
  int lists = 0;
  // `ssh-add -l` typed in the agent pane, given ten seconds by the shell
  // itself: it answers in milliseconds, and a flood still standing past the
  // bound (each outlasts the list) makes a socket that serves no one until
  // the flood ends read 124. Through the shell's own socket the attached
  // client's key is listed (0); through `other`, the socket of a shell with
  // no agent, that socket's own answer, no identities (1).
  const auto typedList = [&](const std::string& other = {}) {
    const std::string l = std::to_string(++lists);
    // The quotes keep the typed line from reading as its own answer.
    agent_pane.type((other.empty() ? "" : "SSH_AUTH_SOCK=" + other + " ") + "timeout 10 ssh-add -l; echo agent-rc-" +
                    l + "''=$?");
    if (!agent_pane.shows("agent-rc-" + l + "=", std::chrono::seconds(60))) {
      ADD_FAILURE() << agent_pane.screen();
      return false;
    }
    const bool served =
        agent_pane.screen().find("agent-rc-" + l + (other.empty() ? "=0\n" : "=1\n")) != std::string::npos;
    EXPECT_TRUE(served) << agent_pane.screen();
    return served;
  };
  struct Size {
    int per_kind;
    std::uint64_t dialed;  // connections made before the verbs run
  };
  const Size sizes[] = {{48, 48}, {256, 256}, {1024, 1024}};
  int sends = 0;
  auto row = [&](test::FloodKind kind, Size size) {
    const std::string name = std::string(test::floodName(kind)) + "x" + std::to_string(size.per_kind);
    SCOPED_TRACE(name);
    auto victim = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
    ASSERT_EQ(victim.status, 0) << victim.err;
    const std::string vid = victim.out.substr(0, victim.out.find('\n'));
    test::HostFlood on_reads(home_.file("dod/" + rid), kind, size.per_kind);
    test::HostFlood on_io(home_.file("dod/" + iid), kind, size.per_kind);
    test::HostFlood on_victim(home_.file("dod/" + vid), kind, size.per_kind);
    test::HostFlood on_agent(home_.file("dod/" + aid), kind, size.per_kind);
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto each = static_cast<std::uint64_t>(size.per_kind);
          return on_reads.dialed() >= size.dialed && on_io.dialed() >= each && on_victim.dialed() >= each;
        },
        std::chrono::seconds(120)))
        << on_reads.dialed() << " " << on_io.dialed() << " " << on_victim.dialed();
    auto all = kel({"history", rid, "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("line-0\n"), std::string::npos);
    EXPECT_NE(all.out.find("line-2999\n"), std::string::npos);
    auto tail = kel({"history", rid, "--tail", "5"});
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_EQ(tail.out, want_tail);
    auto screen = kel({"history", rid, "--screen"});
    EXPECT_EQ(screen.status, 0) << screen.err;
    EXPECT_NE(screen.out.find("line-2999"), std::string::npos) << screen.out;
    auto ls = kel({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    const std::string line = test::listedLine(ls.out, rhandle);
    ASSERT_FALSE(line.empty()) << ls.out;
    EXPECT_EQ(line.find("unknown"), std::string::npos) << ls.out;
    auto sent = kel({"send", iid, "--enter", "--", "sent-" + std::to_string(++sends)});
    EXPECT_EQ(sent.status, 0) << sent.err;
    // The foreground it expects is sampled from the flooded host.
    auto expecting = kel({"send", iid, "--expect-fg", "sed", "--enter", "--", "sent-" + std::to_string(++sends)});
    EXPECT_EQ(expecting.status, 0) << expecting.err;
    // A watch of the flooded victim sees it go once it is killed.
    std::vector<Started> watch{start({"watch", vid, "--until", "gone", "--timeout", "60"})};
    auto killed = kel({"kill", vid});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_TRUE(reap(watch, std::chrono::seconds(90)));
    EXPECT_EQ(watch[0].status, 0) << readFile(watch[0].err);
    auto made = kel({"new", "--no-attach"});
    EXPECT_EQ(made.status, 0) << made.err;
    // The attach counts once its Init is in; a line typed then reaches the
    // shell through it and comes back, and Ctrl-\ detaches it.
    const std::string n = std::to_string(++attaches);
    pane.type(n);
    ASSERT_TRUE(waitUntil([&] { return count(readFile(ilog), "attach.client_open") >= attaches; },
                          std::chrono::seconds(60)))
        << name << "\n" << pane.screen();
    pane.type("ping-" + n);
    EXPECT_TRUE(pane.shows("got-ping-" + n, std::chrono::seconds(60))) << name << "\n" << pane.screen();
    (void)test::run({test::kTmuxProgram, "-L", server, "send-keys", "C-\\"});
    ASSERT_TRUE(pane.shows("rc-" + n + "=0", std::chrono::seconds(60))) << name << "\n" << pane.screen();
    EXPECT_TRUE(typedList()) << name;
    std::printf("%s: %llu connections dialed\n", name.c_str(), static_cast<unsigned long long>(on_reads.dialed()));
  };
  for (test::FloodKind kind : test::kPlaceFloods) {
    for (Size size : sizes) row(kind, size);
  }
  row(test::FloodKind::silent, Size{1024, 20000});
  // The agent socket of the shell the agent pane attached: its 64 relays
  // and 2 reserved places, filled by peers that send nothing, one byte, or
  // an identities request they read the answer of or never read, each
  // dialled again when dropped: `ssh-add -l` typed in the shell is
  // answered through the attached client's agent. The socket of the reads
  // shell, which has no agent and answers each connection itself, is
  // flooded the same ways, and answers `ssh-add -l` run against it.
  const std::string asock = home_.file("agent/" + aid.substr(0, aid.find('.')) + ".sock");
  const std::string rsock = home_.file("agent/" + rhandle + ".sock");
  const std::string identities{char(0), char(0), char(0), char(1), char(11)};
  struct AgentKind {
    const char* name;
    std::string first;
    bool reads;
  };
  const AgentKind agent_kinds[] = {{"silent", "", true},
                                   {"one_byte", std::string(1, '\0'), true},
                                   {"answered", identities, true},
                                   {"never_reading", identities, false}};
  for (const AgentKind& kind : agent_kinds) {
    for (int size : {48, 66, 264}) {
      SCOPED_TRACE(std::string("agent socket ") + kind.name + "x" + std::to_string(size));
      test::HostFlood flood(asock, kind.first, size, kind.reads);
      test::HostFlood on_none(rsock, kind.first, size, kind.reads);
      ASSERT_TRUE(waitUntil([&] {
        const auto each = static_cast<std::uint64_t>(size);
        return flood.dialed() >= each && on_none.dialed() >= each;
      }));
      typedList();
      typedList(rsock);
    }
  }
  {
    test::HostFlood flood(asock, std::string(), 264);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 264; }));
    overTheRun("agent socket", flood, [&] { return typedList(); });
  }
  {
    test::HostFlood flood(rsock, std::string(1, '\0'), 264);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 264; }));
    overTheRun("agent socket without an agent", flood, [&] { return typedList(rsock); });
  }
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + iid), "got-sent-" + std::to_string(sends), std::chrono::seconds(60)));
  // The flood's peers gave their places up at the full table.
  EXPECT_NE(readFile(home_.file("dod/logs/" + rid + ".log")).find("close_reason=unattached_limit"), std::string::npos);
}

// A shell's host whose every place for connections that have not attached
// is held by one that speaks (each began a paged history read and owes the
// host its next request) refuses a newcomer at once. Each verb of kel's own
// that talks to that host says so in a sentence of its own: the shell's
// name, that every place is held by a speaking connection, what the verb
// did not do, and when to try again; and it did not do it. Once one of them
// ends, the verb is served. Before, verbs other than attach printed the
// bare error name, or read the refusal as a closed connection.
TEST_F(BusyHome, VerbsRefusedByACrowdedHostSayWhatTheyDidNot) {
  const std::string typed = files_.file("crowded-typed");
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; exec cat > " + typed});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string handle = id.substr(0, id.find('.'));
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "line-199"));
  const std::string want_tail = kel({"history", handle, "--tail", "5"}).out;
  ASSERT_NE(want_tail.find("line-1"), std::string::npos) << want_tail;
  auto crowd = std::make_unique<test::HostCrowd>(home_.file("dod/" + id));
  ASSERT_TRUE(crowd->full()) << crowd->held();
  const auto crowded = [](const std::string& name, const std::string& untouched) {
    return "the session host of '" + name +
           "' refused the connection at once: every place it keeps for connections that have not attached is held "
           "by one that is speaking; " +
           untouched + "; try again once one has ended";
  };
  struct Row {
    std::vector<std::string> args;
    std::string line;  // the verb's one line on standard error
  };
  const Row rows[] = {
      {{"history", handle, "--all"}, "kel: ReadUnavailable: " + crowded(handle, "nothing was read")},
      {{"history", handle, "--tail", "5"}, "kel: ReadUnavailable: " + crowded(handle, "nothing was read")},
      {{"send", id, "--enter", "--", "crowded-send"}, "kel: send refused: " + crowded(id, "nothing was typed")},
      {{"kill", handle}, "kel: kill refused: " + crowded(handle, "nothing was killed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    auto r = kel(row.args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.err, row.line + "\n");
  }
  // An attach from a terminal, its line on one row of a wide pane.
  const test::TmuxPane pane("kel-crowd-" + std::to_string(::getpid()));
  ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + KEL_BINARY +
                           " attach " + handle + "; echo attach-rc=$?; sleep 600",
                       300, 10),
            0);
  EXPECT_TRUE(pane.shows("attach-rc=43")) << pane.screen();
  EXPECT_NE(pane.screen().find("kel: attach refused: " + crowded(id, "nothing was typed") + "\n"), std::string::npos)
      << pane.screen();
  // The listing says why it knows nothing more of the shell.
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(handle + "  " + id + "  crowded  "), std::string::npos) << ls.out;
  // One place free again: the verbs are served, and the shell ran on.
  crowd->releaseOne();
  auto tail = kel({"history", handle, "--tail", "5"});
  EXPECT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tail.out, want_tail);
  crowd.reset();
  auto sent = kel({"send", id, "--enter", "--", "after-crowd"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(waitUntil([&] { return readFile(typed) == "after-crowd\n"; })) << readFile(typed);
}

// Inside a shell, SSH_AUTH_SOCK is that shell's agent socket, and a create
// asks the shell's session host where it leads. A host whose every place is
// held by a connection that speaks refuses the question at once: the create
// typed in that shell names the shell, says its host is crowded in the
// words the other verbs use, and that nothing was created; with
// --no-grant-agent it creates at once, and once a place is free again the
// same create is served. A host that answers Info but lets the agent
// question's time run out is named with how long it was given. Before,
// both read "agent grant refused: unresolved (AgentGrantUnresolved)".
TEST_F(BusyHome, ACreateWhoseAgentsHostCannotBeAskedSaysWhatTheHostDid) {
  const std::string go = files_.file("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Each line read from the pipe is one create in the shell, with the
  // line's words as its flags; its output, error and status land in
  // files numbered in order.
  const std::string at = files_.file("create.");
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; n=0; while read flags < " + go +
                       "; do n=$((n+1)); " + KEL_BINARY + " new --no-attach $flags > " + at + "$n.out 2> " + at +
                       "$n.err; echo $? > " + at + "$n.tmp; mv " + at + "$n.tmp " + at + "$n.rc; done"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "line-199"));
  int creates = 0;
  // One create typed in the shell: its status and its standard error.
  const auto typed = [&](const std::string& flags) -> std::pair<std::string, std::string> {
    int fd = -1;
    // The shell opens the pipe once it waits for a line.
    EXPECT_TRUE(waitUntil([&] { return (fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    if (fd < 0) return {};
    const std::string line = flags + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    const std::string n = std::to_string(++creates);
    EXPECT_TRUE(waitUntil([&] { return !readFile(at + n + ".rc").empty(); }, std::chrono::seconds(60)));
    return {readFile(at + n + ".rc"), readFile(at + n + ".err")};
  };
  // The verb's own line, after the log lines a create writes before it.
  const auto kelLine = [](const std::string& err) {
    const auto from = err.starts_with("kel: ") ? 0 : err.rfind("\nkel: ");
    return from == std::string::npos ? err : err.substr(from == 0 ? 0 : from + 1);
  };
  const std::string grantless = "use --no-grant-agent to create without a grant\n";
  auto crowd = std::make_unique<test::HostCrowd>(home_.file("dod/" + id));
  ASSERT_TRUE(crowd->full()) << crowd->held();
  auto [rc, err] = typed("");
  EXPECT_NE(rc, "0\n");
  EXPECT_EQ(kelLine(err), "kel: agent grant refused: the session host of '" + id +
                     "' refused the connection at once: every place it keeps for connections that have not attached "
                     "is held by one that is speaking; SSH_AUTH_SOCK here is that shell's agent socket, so where it "
                     "leads could not be asked, and no shell was created; try again once one has ended, or " +
                     grantless);
  const auto sockets = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_.file("dod")))
      n += e.is_socket() && e.path().filename().string().find(".g") != std::string::npos;
    return n;
  };
  EXPECT_EQ(sockets(), 1u);
  // The remedies, each typed once: without a grant, at once; as it was,
  // once a place is free.
  std::tie(rc, err) = typed("--no-grant-agent");
  EXPECT_EQ(rc, "0\n") << err;
  crowd.reset();
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "line-199"));
  std::tie(rc, err) = typed("");
  EXPECT_EQ(rc, "0\n") << err;
  EXPECT_EQ(sockets(), 3u);

  // A host that answers Info and never the agent question, given 100 ms.
  const std::string slow = "s900.g1";
  test::FakeSessionHost host(home_.file("dod/" + slow), test::FakeSessionHost::Options{});
  const int agent = test::listenAt(home_.file("agent/s900.sock"));
  ASSERT_GE(agent, 0);
  auto late = test::run({KEL_BINARY, "new", "--no-attach"},
                        {"SSH_AUTH_SOCK=" + home_.file("agent/s900.sock"), "KEL_AGENT_PROBE_MS=100"});
  ::close(agent);
  EXPECT_NE(late.status, 0) << late.out;
  const std::string line = kelLine(late.err);
  EXPECT_TRUE(line.starts_with("kel: agent grant refused: SSH_AUTH_SOCK here is the agent socket of shell '" + slow +
                               "', and its session host did not answer the question where it leads within 100 ms"))
      << line;
  EXPECT_TRUE(line.ends_with("; no shell was created; try again once it answers, or " + grantless)) << line;
}

// The doctor asks every shell's session host for its agent report and its
// login session. A host that cannot answer is named with what it did: one
// whose every place is held by a connection that speaks refused at once,
// in the words the other verbs use for a crowded host (not as a host that
// gave no answer, nor one too old to say); a stopped one did not answer
// within the walk's budget, and is not asked again; one that answered the
// walk but not a question (the agent's, or the login session's after the
// agent was read) is named with that question and its budget. Either way the other shell is still reported whole.
TEST_F(BusyHome, DoctorNamesAShellItCouldNotAskAndReportsTheOthers) {
  const std::string ppid = files_.file("host-pid");
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "echo $PPID > " + ppid + "; i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const auto others = catShells(1);
  ASSERT_EQ(others.size(), 1u);
  const std::string& other = others[0];
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "line-199"));
  const std::string host = readFile(ppid).substr(0, readFile(ppid).find('\n'));
  ASSERT_FALSE(host.empty());
  struct Row {
    std::string name;
    std::function<std::shared_ptr<void>()> hinder;  // held while the doctor runs
    std::vector<std::string> note;                  // the pieces of the shell's one note
  };
  const Row rows[] = {
      {"crowded",
       [&]() -> std::shared_ptr<void> {
         auto crowd = std::make_shared<test::HostCrowd>(home_.file("dod/" + id));
         EXPECT_TRUE(crowd->full()) << crowd->held();
         return crowd;
       },
       {"agent_host_crowded: " + id + " \u2014 the session host of '" + id +
        "' refused the connection at once: every place it keeps for connections that have not attached is held by "
        "one that is speaking; its agent and login session were not read; try again once one has ended\n"}},
      {"stopped",
       [&]() -> std::shared_ptr<void> {
         const pid_t pid = std::stoi(host);
         EXPECT_EQ(::kill(pid, SIGSTOP), 0);
         return std::shared_ptr<void>(nullptr, [pid](void*) { ::kill(pid, SIGCONT); });
       },
       {"agent_host_silent: " + id + " \u2014 its session host (pid " + host +
            ") is stopped, so it did not answer within 1000 ms, and ",
        " its socket; its agent and login session were not read; resume it with `kill -CONT " + host + "`\n"}},
      // A host that answers Info, and so the walk, but never the agent
      // question: named with the question and its budget, not read as a
      // host too old to say.
      {"slow on the agent question",
       [&]() -> std::shared_ptr<void> {
         test::FakeSessionHost::Options standin;
         standin.info.cmd = "/bin/sh";
         return std::make_shared<test::FakeSessionHost>(home_.file("dod/s900.g1"), standin);
       },
       {"agent_host_silent: s900.g1 \u2014 its session host did not answer the agent question within 500 ms",
        "; its agent and login session were not read\n"}},
      // One that answers the agent question, and never the login session's.
      {"slow on the login-session question",
       [&]() -> std::shared_ptr<void> {
         test::FakeSessionHost::Options standin;
         standin.info.cmd = "/bin/sh";
         standin.reply = [](ipc::Tag tag, std::string_view) -> std::optional<std::string> {
           if (tag != ipc::Tag::AgentState) return std::nullopt;
           return std::string(
               R"({"version":3,"authority":"home-and-grant-v1","path":"/h/agent/s901.sock","handle":"s901",)"
               R"("upstream":null,"declarers":0,"clients":0,"pending_declarations":0,"relays":0,)"
               R"("retained_host_relays":0,"retained_grant_relays":0,"retained_home_relays":0,)"
               R"("retained_declared_relays":0,"admission":{"source":"none","path":null},"creator_grant":null,)"
               R"("host_policy":{"state":"absent","error":null,"home":"/h","socket":null,"consent":null},)"
               R"("home_agent":{"unsupported":{}},"opted_out":false,"provider":null,"provider_path":null})");
         };
         return std::make_shared<test::FakeSessionHost>(home_.file("dod/s901.g1"), standin);
       },
       {"agent_host_silent: s901.g1 \u2014 its session host did not answer the login-session question within 500 ms",
        "; its login session was not read\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto held = row.hinder();
    auto doctor = kel({"doctor"});
    const auto at = doctor.out.find(row.note.front());
    EXPECT_NE(at, std::string::npos) << doctor.out << doctor.err;
    if (at != std::string::npos) {
      const std::string note = doctor.out.substr(at, doctor.out.find('\n', at) + 1 - at);
      for (const auto& piece : row.note) EXPECT_NE(note.find(piece), std::string::npos) << piece << "\n" << note;
    }
    EXPECT_EQ(doctor.out.find("agent_metadata_unknown: " + id), std::string::npos) << doctor.out;
    // The other shell's line is whole: its host answered both questions.
    const auto line_at = doctor.out.find(other + " handle=");
    ASSERT_NE(line_at, std::string::npos) << doctor.out;
    const std::string line = doctor.out.substr(line_at, doctor.out.find('\n', line_at) - line_at);
    EXPECT_NE(line.find(" agent=no_client "), std::string::npos) << line;
    EXPECT_NE(line.find(" session=unsupported "), std::string::npos) << line;
  }
}

// A shell's screen socket holds four readers. Peers of the account that
// fill them (sending nothing, or one byte and stalling, or a whole request
// whose answer they read or never read, and dialing again when dropped,
// four, sixteen or 48 of them, and sixteen that make twenty
// thousand connections while the reads run) leave every `kel history
// --screen` served on its first try: the newcomer takes the place of the
// reader silent the longest. Before, each was refused "four screen reads are in
// progress" while no read was.
TEST_F(BusyHome, AScreenReadTakesThePlaceOfTheLongestSilentReader) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "echo SCREEN-MARK; exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "SCREEN-MARK"));
  const std::string view = home_.file("peek/view/" + id);
  ASSERT_TRUE(waitUntil([&] { return ::access(view.c_str(), F_OK) == 0; })) << view;
  const auto read = [&] {
    auto screen = kel({"history", id, "--screen"});
    EXPECT_EQ(screen.status, 0) << screen.err;
    EXPECT_NE(screen.out.find("SCREEN-MARK"), std::string::npos) << screen.out;
    return screen.status == 0;
  };
  const auto request = snapshot::encodeRequest(snapshot::Request{});
  struct Kind {
    const char* name;
    std::string first;
    bool reads;
  };
  const Kind kinds[] = {{"silent", "", true},
                        {"one_byte", std::string(1, '\0'), true},
                        {"answered", std::string(request.data(), request.size()), true},
                        {"never_reading", std::string(request.data(), request.size()), false}};
  for (const Kind& kind : kinds) {
    for (int size : {4, 16, 48}) {
      SCOPED_TRACE(std::string(kind.name) + "x" + std::to_string(size));
      test::HostFlood load(view, kind.first, size, kind.reads);
      ASSERT_TRUE(waitUntil([&] { return load.dialed() >= static_cast<std::uint64_t>(size); }));
      for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        read();
      }
    }
  }
  // Reads one after another while sixteen silent readers make twenty
  // thousand connections.
  test::HostFlood load(view, test::FloodKind::silent, 16);
  ASSERT_TRUE(waitUntil([&] { return load.dialed() >= 16; }));
  overTheRun("screen socket", load, read);
}

// Readers slower than the host's grace for silence: `kel history --all`
// into a pipe whose reader waits twelve seconds, as a pager does while the
// user reads its first screen, reads every line; an attach whose terminal
// is stopped twenty seconds keeps its place and, resumed, shows what the
// shell printed meanwhile. Before, the host closed the paged read as silent
// after five seconds between two pages, and the read ended short.
TEST_F(BusyHome, SlowReadersKeepTheirPlaces) {
  const std::string go = files_.file("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "i=0; while [ $i -lt 9000 ]; do printf '%099d\n' $i; i=$((i+1)); done; echo PRINTED; read x < " +
                       go + "; echo AFTER-STOP; exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string log = home_.file("dod/logs/" + id + ".log");
  // At the pane's size: a narrower look would wrap the long lines past what
  // the scrollback keeps.
  ASSERT_TRUE(test::hostShows(home_.file("dod/" + id), "PRINTED", std::chrono::seconds(120), 40, 120));
  // That look attached a client of its own: the pane's is the next one.
  const auto opens = [&] { return count(readFile(log), "attach.client_open"); };
  const auto opened = opens();
  // The attach first: its Init sizes the terminal, which a paged read
  // begun before it would meet as a changed width.
  const test::TmuxPane pane("kel-slow-" + std::to_string(::getpid()));
  ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + KEL_BINARY +
                       " attach " + id.substr(0, id.find('.')) + "; echo attach-rc=$?; sleep 600"),
            0);
  ASSERT_TRUE(waitUntil([&] { return opens() > opened; })) << readFile(log);
  ASSERT_TRUE(pane.shows("PRINTED", std::chrono::seconds(60))) << pane.screen();
  const pid_t client = paneClient("kel-slow-" + std::to_string(::getpid()));
  ASSERT_GT(client, 0);
  // The pipeline in the background, its count in a file.
  const std::string counted = files_.file("counted");
  // Made before the fork: the flood's thread may hold the allocator's lock
  // then, and a child that allocated would wait for it forever.
  const std::string cmd = std::string(KEL_BINARY) + " history " + id + " --all | (sleep 12; wc -l > " + counted +
                          ".part; mv " + counted + ".part " + counted + ")";
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  running_.push_back(reader);
  ASSERT_EQ(::kill(client, SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  // The pipeline's read runs through the stop; the shell prints once it
  // has ended, so the read meets no new row.
  ASSERT_TRUE(waitUntil([&] { return ::access(counted.c_str(), F_OK) == 0; }, std::chrono::seconds(120)));
  int fifo = -1;
  ASSERT_TRUE(waitUntil([&] { return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  ASSERT_EQ(::write(fifo, "\n", 1), 1);
  ::close(fifo);
  // Twenty seconds stopped is the case tried: the stimulus, not a wait.
  std::this_thread::sleep_until(stopped_at + std::chrono::seconds(20));
  ASSERT_EQ(::kill(client, SIGCONT), 0);
  EXPECT_TRUE(pane.shows("AFTER-STOP", std::chrono::seconds(60))) << pane.screen();
  EXPECT_EQ(::kill(client, 0), 0) << "the attach ended";
  EXPECT_EQ(pane.screen().find("attach-rc="), std::string::npos) << pane.screen();
  int st = 0;
  ASSERT_EQ(::waitpid(reader, &st, 0), reader);
  running_.pop_back();
  // 9,000 printed lines, "PRINTED", and the rows the screen added.
  const long lines = std::strtol(readFile(counted).c_str(), nullptr, 10);
  EXPECT_GE(lines, 9001) << readFile(counted) << readFile(log);
  EXPECT_EQ(readFile(log).find("close_reason=silent"), std::string::npos) << readFile(log);
}

// Another process of the account "rotates" the daemon's log and leaves a
// named pipe or a link at its name: the daemon and the watch hub that
// share it never wait on the pipe nor write through the link. Each says so
// once in the file it holds, and every verb answers as before.
TEST_F(BusyHome, APipeOrALinkAtTheRotatedDaemonLogStallsNothing) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string log = home_.file("daemon-stderr.log");
  const std::string hub = home_.file("dod/watch/hub.sock");
  ASSERT_TRUE(waitUntil([&] { return fileSize(hub) == 0 && ::access(hub.c_str(), F_OK) == 0; }));
  const std::string target = files_.file("target");
  test::writeFile(target, "untouched\n");
  const std::string note = "is not a regular file of this account";
  const std::string malformed = std::string{char(11), 8, 0, 0, 0, 0, 0, 0} + "not json";
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  struct Case {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"a named pipe", [&] { return ::mkfifo(log.c_str(), 0600); }},
      {"a link", [&] { return ::symlink(target.c_str(), log.c_str()); }},
      // Another name of any file of the account: kel's lines must not land in it.
      {"a hard link", [&] { return ::link(target.c_str(), log.c_str()); }},
  };
  std::size_t notes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(log.c_str());
    ASSERT_EQ(c.plant(), 0);
    // The daemon looks at its log once a second; the hub before a line of
    // its own. Both stay on the rotated file and say so there.
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAndClose(hub, malformed);
          return count(readFile(log + ".1"), note) >= notes + 2;
        },
        std::chrono::seconds(30)))
        << readFile(log + ".1").substr(0, 4000);
    notes = count(readFile(log + ".1"), note);
    for (std::vector<std::string> verb : {std::vector<std::string>{"ls"}, {"new", "--no-attach"}}) {
      verb.insert(verb.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY});
      auto answered = test::run(verb);
      EXPECT_EQ(answered.status, 0) << verb[5] << ": " << answered.err;
    }
    EXPECT_EQ(readFile(target), "untouched\n");
  }
  // Once, not once a look.
  EXPECT_LE(count(readFile(log + ".1"), note), 6u) << readFile(log + ".1").substr(0, 4000);
}

// Whatever another process left at the daemon's log name before the daemon
// starts, the daemon and its hub get a log file of their own: the entry is
// moved aside, a line of the new log says where, and nothing reaches a
// linked file.
TEST_F(BusyHome, AForeignEntryAtTheDaemonLogIsMovedAsideForANewLog) {
  const std::string log = home_.file("daemon-stderr.log");
  const std::string hub = home_.file("dod/watch/hub.sock");
  const std::string target = files_.file("target");
  const std::string malformed = std::string{char(11), 8, 0, 0, 0, 0, 0, 0} + "not json";
  struct Case {
    const char* what;
    std::function<int()> plant;
    mode_t kind;
  } cases[] = {
      {"a named pipe", [&] { return ::mkfifo(log.c_str(), 0600); }, S_IFIFO},
      {"a link", [&] { return ::symlink(target.c_str(), log.c_str()); }, S_IFLNK},
      {"a hard link", [&] { return ::link(target.c_str(), log.c_str()); }, S_IFREG},
      {"a directory", [&] { return ::mkdir(log.c_str(), 0700); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kel({"daemon", "--stop"});
    ::unlink(log.c_str());
    test::writeFile(target, "untouched\n");
    ASSERT_EQ(c.plant(), 0);
    auto started = test::run({"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY, "daemon", "--ensure"});
    ASSERT_EQ(started.status, 0) << started.err;
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string text = readFile(log);
    const std::string said = "was moved to " + log + ".aside-";
    const auto at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
    const std::string aside = text.substr(at + 13, text.find(',', at) - at - 13);
    struct stat moved{};
    ASSERT_EQ(::lstat(aside.c_str(), &moved), 0) << aside;
    EXPECT_EQ(moved.st_mode & S_IFMT, c.kind) << aside;
    // The hub writes to the new log too.
    ASSERT_TRUE(waitUntil([&] { return fileSize(hub) == 0 && ::access(hub.c_str(), F_OK) == 0; }));
    const std::size_t before = fileSize(log);
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAndClose(hub, malformed);
          return fileSize(log) > before;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(readFile(target), "untouched\n");
    ::unlink(aside.c_str());
    ::rmdir(aside.c_str());
  }
}

// The daemon's log keeps its bound whatever lies at its names: a pipe at the
// name while the daemon holds the rotated file, the pipe gone again (the
// daemon goes back to a fresh file at the name and rotates it), and a
// directory at the rotated name (the line names it).
TEST_F(BusyHome, TheDaemonLogKeepsItsBoundWhateverLiesAtItsNames) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string log = home_.file("daemon-stderr.log");
  const std::string rotated = log + ".1";
  constexpr std::size_t bound = 2097152;
  auto isFile = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // A pipe at the name: the held rotated file is emptied at its bound.
  ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  overfill(rotated);
  // The emptying and its line are two steps: wait for the line.
  const std::string held_note = "log " + rotated + " was emptied to stay within its bound, since " + log +
                                " could not take the new log (PrivateFileNotRegular)";
  EXPECT_TRUE(waitUntil([&] { return fileSize(rotated) < bound && readFile(rotated).find(held_note) != std::string::npos; },
                        std::chrono::seconds(30)))
      << readFile(rotated).substr(0, 4000);
  // The pipe gone: a fresh file at the name, rotated again at its bound.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return isFile(log); }, std::chrono::seconds(30)));
  overfill(log);
  ASSERT_TRUE(waitUntil([&] { return fileSize(log) < bound && fileSize(rotated) >= bound; },
                        std::chrono::seconds(30)));
  // A directory at the rotated name: the log is emptied and names it.
  ASSERT_EQ(::unlink(rotated.c_str()), 0);
  ASSERT_EQ(::mkdir(rotated.c_str(), 0700), 0);
  overfill(log);
  const std::string dir_note = "log " + log + " was emptied to stay within its bound, since " + rotated +
                               " could not take the rotated log (IsDir)";
  EXPECT_TRUE(waitUntil([&] { return fileSize(log) < bound && readFile(log).find(dir_note) != std::string::npos; },
                        std::chrono::seconds(30)))
      << readFile(log).substr(0, 4000);
  for (std::vector<std::string> verb : {std::vector<std::string>{"ls"}, {"new", "--no-attach"}}) {
    verb.insert(verb.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY});
    EXPECT_EQ(test::run(verb).status, 0) << verb[5];
  }
  ::rmdir(rotated.c_str());
}

// A pipe, a link or a hard link at the log name of a shell not yet started:
// the shell starts, its session host writes to a new log of its own that
// says where the entry went, and the linked file stays as it was.
TEST_F(BusyHome, AForeignEntryAtAShellsLogNameIsMovedAsideForItsOwnLog) {
  const std::string target = files_.file("shell-target");
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"a named pipe", [&](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
      {"a link", [&](const std::string& at) { return ::symlink(target.c_str(), at.c_str()); }},
      {"a hard link", [&](const std::string& at) { return ::link(target.c_str(), at.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;  // a fresh home: its first shell's log name is known
    test::writeFile(target, "untouched\n");
    ASSERT_EQ(::mkdir(home.file("dod").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home.file("dod/logs").c_str(), 0700), 0);
    const std::string log = home.file("dod/logs/s0.g1.log");
    ASSERT_EQ(c.plant(log), 0);
    auto started = test::run({"/usr/bin/timeout", "-s", "KILL", "60", KEL_BINARY, "new", "--no-attach"});
    EXPECT_EQ(started.status, 0) << started.err;
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(readFile(log).find("was moved to " + log + ".aside-"), std::string::npos) << readFile(log).substr(0, 4000);
    EXPECT_EQ(readFile(target), "untouched\n");
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }
}

}  // namespace
}  // namespace kel
