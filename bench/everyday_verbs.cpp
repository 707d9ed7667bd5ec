// The verbs a person or a script calls many times a day, each beside its
// tmux equivalent in the same run, on a home whose daemon holds N idle
// shells and a tmux server holding N sessions. The sizes are 50 and 500 by
// default (--shells N, given once or more); the home and the server grow
// from one size to the next.
//
//   new       `kel new --no-attach --exec -- /bin/sh`, against
//             `tmux new-session -d -x 80 -y 24 /bin/sh`; it walks the shell
//             sockets twice: the roster walk of the session's conflict
//             check before the start (a whole shell_list: how many live
//             shells the workspace has), and the liveness walk of the create
//             step (the backing ids that are live before a new slot is
//             minted), which asks each host for its Info only and reads no
//             shell's sidecar files;
//   kill      `kel kill <backing>` of the shell that round made, against
//             `tmux kill-session -t <session>`; it walks once: the roster
//             listing the kill checks the resolved backing against before it
//             sends shell_kill;
//   ls        `kel ls`, against `tmux ls`;
//   send      `kel send <backing> --enter -- true`, against
//             `tmux send-keys -t <session> true Enter`;
//   which     `kel which <pid>` of the newest shell's pid, against
//             `tmux display-message -p -t <session> '#{pane_pid}'`;
//   screen    `kel history <backing> --screen --json` of an 80x24 screen,
//             against `tmux capture-pane -p -t <session>`;
//   list      shell_list (method 1) on its own connection from this process,
//             against `tmux ls` (a whole process: what a caller pays).
//
// Every road is a fresh process except kel's list, as the callers run them.
// The pairs are interleaved (--rounds R, 30 by default); medians and p90 are
// printed with the ratio kel / tmux and the load average before and after.
//
// The listing probe: one Info exchange with a session host (connect, the
// request, the reply, close), as a listing makes it once per shell, beside
// the same exchange with a tiny server of this benchmark's own (a forked
// process that accepts, reads the 8-byte request and writes a reply of the
// Info frame's size): the floor of a cross-process Unix-socket probe on this
// machine. Both are timed from this process, interleaved, over every host;
// the same exchange through the probe call the daemon's listing makes, and
// the per-shell share of a whole shell_list, are printed beside them.
//
// Idle memory: once the rounds are done, nothing is sent for --idle S
// seconds (65 by default; 0 skips the wait), then the private memory
// (Private_Clean + Private_Dirty of smaps_rollup), PSS and threads of a host
// that no verb touched are printed beside a tmux pane's share of its
// server's private memory (the server's growth from its first session to N,
// divided by the sessions added).
//
// --hold S keeps the served home for S seconds before the rounds (its
// KEL_HOME is printed), for a profiler to run the verbs against.
// The kel binary is the one built beside this benchmark (../kel), or --kel
// PATH; tmux is looked up on PATH.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_pty.h"
#include "session_host/ipc.h"
#include "support/own_peer.h"

namespace {

using namespace kel::bench;

struct Samples {
  std::vector<double> kel, tmux;
};

double timedMs(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool* ok = nullptr) {
  const auto t0 = Clock::now();
  auto r = runCounting(argv, env);
  if (ok) *ok = r.status == 0;
  return secondsSince(t0) * 1000;
}

// The pid a shell_list reply names for `backing` in "shell_pids"; 0 if none.
pid_t shellPidOf(const std::string& listing, const std::string& backing) {
  const auto map = listing.find("\"shell_pids\":{");
  if (map == std::string::npos) return 0;
  const std::string key = "\"" + backing + "\":";
  const auto at = listing.find(key, map);
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(listing.c_str() + at + key.size()));
}

long privateKb(pid_t pid) {
  return procField(pid, "smaps_rollup", "Private_Clean") + procField(pid, "smaps_rollup", "Private_Dirty");
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Connect, send the 8-byte Info request, read the reply (a header giving
// its length, then the body), close: the round trip in microseconds,
// negative when the exchange failed.
double probeUs(const std::string& path) {
  const auto t0 = Clock::now();
  // A host of another account is never asked; a stopped one ends the probe
  // at its read bound instead of holding the bench.
  int fd = connectToOwnPeer(path);
  bool ok = fd >= 0;
  if (ok) kel::test::boundIo(fd, 20);
  const auto request = kel::ipc::encodeHeader(kel::ipc::Tag::Info, 0);
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[4096];
  std::size_t got = 0, want = 8;
  while (ok && got < want) {
    const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (want == 8 && got >= 8) {
      std::uint32_t len = 0;
      std::memcpy(&len, buf + 1, 4);
      want = std::min<std::size_t>(8 + len, sizeof buf);
    }
  }
  ::close(fd);
  const double us = secondsSince(t0) * 1e6;
  return ok ? us : -us;
}

// The floor: a process of this benchmark's own that answers every
// connection with one frame of the Info reply's size and closes it.
class FloorServer {
 public:
  explicit FloorServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unixAddress(path_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      char reply[kel::ipc::kHeaderSize + kel::ipc::kInfoSize] = {};
      const auto header = kel::ipc::encodeHeader(kel::ipc::Tag::Info, kel::ipc::kInfoSize);
      std::memcpy(reply, header.data(), header.size());
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || kel::test::closedAsStranger(c)) continue;
        kel::test::boundIo(c);
        char req[8];
        std::size_t got = 0;
        while (got < sizeof req) {
          const ssize_t n = ::recv(c, req + got, sizeof req - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got == sizeof req) (void)!::send(c, reply, sizeof reply, MSG_NOSIGNAL);
        ::close(c);
      }
    }
    ::close(fd);
  }
  ~FloorServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(path_.c_str());
  }
  bool ok() const { return pid_ > 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

void printRow(const char* label, const Samples& m) {
  const double k50 = percentile(m.kel, 0.5), t50 = percentile(m.tmux, 0.5);
  fmt::print("{}\n  kel p50 {:.2f} ms p90 {:.2f} ms ; tmux p50 {:.2f} ms p90 {:.2f} ms ; ratio kel/tmux {:.2f}\n", label,
             k50, percentile(m.kel, 0.9), t50, percentile(m.tmux, 0.9), k50 / t50);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string kel = (std::filesystem::path(argv[0]).parent_path().parent_path() / "kel").string();
  std::vector<int> sizes;
  int rounds = 30, hold = 0, idle = 65;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kel" && i + 1 < argc) kel = argv[++i];
    else if (a == "--shells" && i + 1 < argc) sizes.push_back(std::max(2, std::atoi(argv[++i])));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hold" && i + 1 < argc) hold = std::max(0, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idle = std::max(0, std::atoi(argv[++i]));
  }
  if (sizes.empty()) sizes = {50, 500};
  std::sort(sizes.begin(), sizes.end());
  if (::access(kel.c_str(), X_OK) != 0) {
    fmt::print(stderr, "no kel binary at {} (give one with --kel PATH)\n", kel);
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kel-verbs-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const std::string home_dir = dir + "/home";
  ::mkdir(home_dir.c_str(), 0700);
  int result = 0;
  {
    KelHome home(kel, home_dir);
    TmuxServer tmux("kel-verbs-" + std::to_string(::getpid()));
    FloorServer floor(dir + "/floor.sock");
    if (!home.ensureDaemon() || !floor.ok()) {
      fmt::print(stderr, "kel daemon --ensure failed\n");
      return 1;
    }
    const auto env = home.env({"TERM=xterm-256color"});
    std::vector<KelHome::Shell> made;
    long tmux_base_kb = 0;
    int tmux_base_sessions = 0;
    for (const int shells : sizes) {
      for (int i = static_cast<int>(made.size()); i < shells; ++i) {
        auto s = home.newShell({"/bin/sh"});
        if (!s || !tmux.newSession("v" + std::to_string(i), 80, 24, "/bin/sh")) {
          fmt::print(stderr, "could not start shell {}\n", i);
          return 1;
        }
        if (i == 0) {
          tmux_base_kb = privateKb(tmux.serverPid());
          tmux_base_sessions = 1;
        }
        made.push_back(*s);
      }
      const KelHome::Shell& first = made.front();
      const std::string last_session = "v" + std::to_string(shells - 1);
      auto listing = home.call(1, "{}");
      const pid_t pid = listing ? shellPidOf(*listing, made.back().backing) : 0;
      // The host left alone by every verb: not the first (send, screen) nor
      // the last (which).
      const KelHome::Shell& quiet = made[made.size() / 2];
      const pid_t quiet_host = listing ? parentPid(shellPidOf(*listing, quiet.backing)) : 0;
      if (pid == 0 || quiet_host == 0) {
        fmt::print(stderr, "shell_list names no pid for {}\n", made.back().backing);
        return 1;
      }
      if (hold > 0) {
        // For a profiler: the home stays served while it looks.
        fmt::print("holding {} s: KEL_HOME={} backing {} pid {} tmux -L {}\n", hold, home_dir, first.backing, pid,
                   tmux.socket());
        std::this_thread::sleep_for(std::chrono::seconds(hold));
      }
      fmt::print("\n== {} shells ; kel {} ; {} rounds ; load average {}\n", shells, kel, rounds, loadAverage());

      std::map<std::string, Samples> s;
      std::vector<double> probe_host, probe_floor, probe_call, list_share;
      bool all_ok = true;
      for (int r = 0; r < rounds; ++r) {
        bool ok = true;
        const std::string name = "n" + std::to_string(r);
        const auto t_new = Clock::now();
        auto created = runCounting({kel, "new", "--no-attach", "--exec", "--", "/bin/sh"}, env, {}, true);
        s["new"].kel.push_back(secondsSince(t_new) * 1000);
        std::string backing = created.out.substr(0, created.out.find('\n'));
        all_ok &= created.status == 0 && !backing.empty();
        s["new"].tmux.push_back(
            timedMs(tmux.cmd({"new-session", "-d", "-s", name, "-x", "80", "-y", "24", "/bin/sh"}), {}));
        if (!backing.empty()) {
          s["kill"].kel.push_back(timedMs({kel, "kill", backing}, env, &ok));
          all_ok &= ok;
        }
        s["kill"].tmux.push_back(timedMs(tmux.cmd({"kill-session", "-t", name}), {}));
        s["ls"].kel.push_back(timedMs({kel, "ls"}, env, &ok));
        all_ok &= ok;
        s["ls"].tmux.push_back(timedMs(tmux.cmd({"ls"}), {}));
        s["which"].kel.push_back(timedMs({kel, "which", std::to_string(pid)}, env, &ok));
        all_ok &= ok;
        s["which"].tmux.push_back(timedMs(tmux.cmd({"display-message", "-p", "-t", last_session, "#{pane_pid}"}), {}));
        s["send"].kel.push_back(timedMs({kel, "send", first.backing, "--enter", "--", "true"}, env, &ok));
        all_ok &= ok;
        s["send"].tmux.push_back(timedMs(tmux.cmd({"send-keys", "-t", "v0", "true", "Enter"}), {}));
        s["screen"].kel.push_back(timedMs({kel, "history", first.backing, "--screen", "--json"}, env, &ok));
        all_ok &= ok;
        s["screen"].tmux.push_back(timedMs(tmux.cmd({"capture-pane", "-p", "-t", "v0"}), {}));
        const auto t0 = Clock::now();
        all_ok &= home.call(1, "{}").has_value();
        const double list_ms = secondsSince(t0) * 1000;
        s["list"].kel.push_back(list_ms);
        list_share.push_back(list_ms * 1000 / shells);
        s["list"].tmux.push_back(timedMs(tmux.cmd({"ls"}), {}));
        // One probe of every host, each beside one of the floor; the bare
        // exchange and the listing's call take turns at coming first, the
        // first touch of an idle host being the one a listing pays.
        for (const auto& shell : made) {
          auto bare = [&] {
            const double h = probeUs(shell.socket);
            all_ok &= h > 0;
            probe_host.push_back(std::abs(h));
          };
          auto call = [&] {
            const auto tc = Clock::now();
            auto probed = kel::ipc::probeSessionBy(shell.socket, kel::ipc::Deadline::after(1'000'000'000));
            if (probed) probed->deinit();
            all_ok &= probed.has_value();
            probe_call.push_back(secondsSince(tc) * 1e6);
          };
          probe_floor.push_back(std::abs(probeUs(floor.path())));
          if (r % 2 == 0) {
            bare();
            call();
          } else {
            call();
            bare();
          }
        }
      }
      if (!all_ok) {
        fmt::print("  (a kel road failed at least once; its figures include the failures)\n");
        result = 1;
      }
      const std::pair<const char*, const char*> names[] = {
          {"new", "kel new --no-attach          vs tmux new-session -d"},
          {"kill", "kel kill                     vs tmux kill-session"},
          {"ls", "kel ls                       vs tmux ls"},
          {"send", "kel send --enter             vs tmux send-keys Enter"},
          {"which", "kel which <pid>              vs tmux display-message -p '#{pane_pid}'"},
          {"screen", "kel history --screen --json  vs tmux capture-pane -p (80x24)"},
          {"list", "shell_list in process        vs tmux ls"},
      };
      for (const auto& [key, label] : names) {
        printRow(label, s[key]);
        if (std::string_view(key) == "new") {
          // The two walks of one `kel new`, by what the verb needs of each;
          // each costs about one listing (the "shell_list in process" row).
          fmt::print(
              "  (new walks the shell sockets twice: the roster walk of the session's conflict check before the "
              "start, counting the workspace's live shells, and the liveness walk of the create step, listing the "
              "live backing ids before a slot is minted; that one asks each host for its Info only)\n");
        } else if (std::string_view(key) == "kill") {
          fmt::print(
              "  (kill walks once: the roster listing it checks the resolved backing against before shell_kill)\n");
        }
      }
      const double host50 = percentile(probe_host, 0.5), floor50 = percentile(probe_floor, 0.5);
      fmt::print(
          "listing probe (connect, Info, reply, close)\n  host p50 {:.1f} us p90 {:.1f} us ; floor p50 {:.1f} us p90 "
          "{:.1f} us ; ratio host/floor {:.2f}\n  through the listing's probe call p50 {:.1f} us ; shell_list per shell "
          "p50 {:.1f} us\n",
          host50, percentile(probe_host, 0.9), floor50, percentile(probe_floor, 0.9), host50 / floor50,
          percentile(probe_call, 0.5), percentile(list_share, 0.5));
      fmt::print("load average after {}\n", loadAverage());

      if (idle > 0) {
        fmt::print("idle {} s, nothing sent ...\n", idle);
        std::this_thread::sleep_for(std::chrono::seconds(idle));
      }
      const long host_priv = privateKb(quiet_host);
      const long tmux_priv = privateKb(tmux.serverPid());
      const double pane_kb =
          static_cast<double>(tmux_priv - tmux_base_kb) / std::max(1, shells - tmux_base_sessions);
      fmt::print(
          "idle host memory (private)\n  kel host {} KiB (PSS {} KiB, {} threads) ; tmux pane {:.1f} KiB (server {} KiB "
          "for {} sessions) ; ratio kel/tmux {:.1f}\n",
          host_priv, procField(quiet_host, "smaps_rollup", "Pss"), procField(quiet_host, "status", "Threads"), pane_kb,
          tmux_priv, shells, pane_kb > 0 ? static_cast<double>(host_priv) / pane_kb : 0.0);
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}
