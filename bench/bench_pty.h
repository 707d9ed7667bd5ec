// What the end-to-end benchmarks share: a program under a pseudo-terminal
// that the harness types into and drains as fast as it can, CPU time of a
// process read from /proc, a temporary kel home served by the real daemon
// with shells started the way `kel new` starts them, and a private tmux
// server with panes of a given size. Header only; one harness process uses
// it from its main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"

extern char** environ;

namespace kel::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The environment of this process with `extra` ("NAME=value") laid over it.
inline std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    bool replaced = false;
    for (const auto& x : extra)
      if (eq != std::string_view::npos && x.compare(0, eq + 1, kv.substr(0, eq + 1)) == 0) replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The fields of /proc/<pid>/stat after the command name, from the state
// (the 3rd field) on; empty once the process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  const auto close = s.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(s.substr(close + 2));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// The parent of a live process (the 4th field), or 0 once it is gone.
inline pid_t parentPid(pid_t pid) {
  auto f = statFields(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::stol(f[1])) : 0;
}

// A field of /proc/<pid>/smaps_rollup or /proc/<pid>/status, in its unit
// (kB for the memory fields); 0 when absent.
inline long procField(pid_t pid, const char* file, std::string_view name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

// User plus system CPU seconds of a live process (the 14th and 15th
// fields), or 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  const auto f = statFields(pid);
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The load average, as `uptime` prints it.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A finished child's exit status, wall time and peak resident memory.
struct Finished {
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
  std::size_t out_bytes = 0;
  std::string out;  // kept only when asked for
};

// Runs argv to completion with `input` on its standard input, counting (and
// optionally keeping) what it writes to standard output; stderr is dropped.
inline Finished runCounting(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                            std::string_view input = {}, bool keep = false) {
  Finished r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
  auto env = environWith(extra_env);
  auto args = cArgs(argv);
  auto envp = cArgs(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(p, in[1] >= 0 ? 2 : 1, -1) < 0) continue;
    if (in[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 || sent == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      r.out_bytes += static_cast<std::size_t>(n);
      if (keep) r.out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  rusage ru{};
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  r.seconds = secondsSince(t0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kb = ru.ru_maxrss;
  return r;
}

// A program under a fresh pseudo-terminal of the given size. The harness
// plays the user's terminal: it types into the master and drains it.
class PtyProgram {
 public:
  PtyProgram(std::vector<std::string> argv, const std::vector<std::string>& extra_env, std::uint16_t cols,
             std::uint16_t rows) {
    auto env = environWith(extra_env);
    winsize ws{rows, cols, 0, 0};
    started = Clock::now();
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      auto args = cArgs(argv);
      auto envp = cArgs(env);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid < 0) master = -1;
    if (master >= 0) ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~PtyProgram() { stop(); }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool ok() const { return pid > 0 && master >= 0; }

  void type(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        drainFor(std::chrono::milliseconds(1));
      } else {
        return;
      }
    }
  }

  // Reads whatever is there within `wait`; the bytes read, -1 at end.
  long readOnce(std::chrono::milliseconds wait) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    ssize_t n = ::read(master, buf_.data(), buf_.size());
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) {
      closed = true;
      return -1;
    }
    last = std::string_view(buf_.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
    return n;
  }

  void drainFor(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end)
      if (readOnce(std::chrono::milliseconds(1)) < 0) return;
  }

  // Drains until `needle` has gone by (it may straddle reads) or the
  // deadline passes.
  bool drainUntil(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::string carry;
    while (Clock::now() < end) {
      const long n = readOnce(std::chrono::milliseconds(50));
      if (n < 0) return false;
      if (n == 0) continue;
      if (carry.size() + last.size() < 4096) {
        carry.append(last);
        if (carry.find(needle) != std::string::npos) return true;
      } else {
        std::string joined = carry + std::string(last.substr(0, std::min(last.size(), needle.size())));
        if (joined.find(needle) != std::string::npos) return true;
        if (last.find(needle) != std::string::npos) return true;
        carry.assign(last.substr(last.size() - std::min(last.size(), needle.size())));
      }
      if (carry.size() > 4096) carry.erase(0, carry.size() - needle.size());
    }
    return false;
  }

  // Asks the program to end (the given bytes first, then a hangup, then a
  // kill), draining it meanwhile, and reaps it.
  void stop(std::string_view goodbye = {}) {
    if (pid <= 0) return;
    if (!goodbye.empty()) type(goodbye);
    int st = 0;
    for (int sig : {0, SIGHUP, SIGKILL}) {
      if (sig) ::kill(pid, sig);
      const auto end = Clock::now() + std::chrono::seconds(sig == SIGKILL ? 10 : 2);
      while (pid > 0 && Clock::now() < end) {
        if (::waitpid(pid, &st, WNOHANG) == pid) pid = 0;
        else if (readOnce(std::chrono::milliseconds(5)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (pid <= 0) break;
    }
    if (master >= 0) ::close(master);
    master = -1;
  }

  pid_t pid = -1;
  int master = -1;
  Clock::time_point started;
  std::size_t total = 0;
  std::string_view last;
  bool closed = false;  // the program's side of the terminal is gone

 private:
  std::vector<char> buf_ = std::vector<char>(1 << 17);
};

// A home of kel's own, served by the real daemon the kel binary starts.
class KelHome {
 public:
  KelHome(std::string kel, std::string dir) : kel_(std::move(kel)), dir_(std::move(dir)) {}
  ~KelHome() {
    for (const auto& h : handles_) runCounting({kel_, "kill", h}, env());
    runCounting({kel_, "daemon", "--stop"}, env());
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back(std::string(env_vars::name(env_vars::Var::KEL_HOME)) + "=" + dir_);
    return more;
  }
  const std::string& dir() const { return dir_; }
  const std::string& kel() const { return kel_; }

  bool ensureDaemon() { return runCounting({kel_, "daemon", "--ensure"}, env()).status == 0; }

  // One request on its own connection to the daemon: the reply's payload.
  std::optional<std::string> call(std::uint8_t method, std::string_view payload) const {
    // The daemon is this account's, or it is not asked.
    const int fd = connectToOwnPeer(dir_ + "/kel.sock");
    if (fd < 0) return std::nullopt;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    std::string reply;
    bool ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    char buf[4096];
    while (ok) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      reply.append(buf, static_cast<std::size_t>(got));
      if (reply.size() >= 4) {
        const std::uint32_t len = (std::uint32_t(std::uint8_t(reply[0])) << 24) |
                                  (std::uint32_t(std::uint8_t(reply[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(reply[2])) << 8) | std::uint32_t(std::uint8_t(reply[3]));
        if (reply.size() >= 4 + len) {
          ::close(fd);
          return reply.substr(5, len - 1);
        }
      }
    }
    ::close(fd);
    return std::nullopt;
  }

  struct Shell {
    std::string handle, backing;
    pid_t shell_pid = 0, host_pid = 0;
    std::string socket;
  };

  // A reserved slot for `argv`, started detached the way `kel new` starts
  // it; the shell and its host are running when this returns.
  std::optional<Shell> newShell(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%016llx", static_cast<unsigned>(::getpid()), ++reserved_,
                  static_cast<unsigned long long>(Clock::now().time_since_epoch().count()));
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "\"" : ",\"") + a + "\"";
    auto reply = call(15, std::string("{\"create_request_id\":\"") + id + "\",\"cmd\":[" + cmd + "],\"cwd\":\"" +
                              dir_ + "\"}");
    if (!reply) return std::nullopt;
    Shell s;
    s.handle = field(*reply, "handle");
    s.backing = field(*reply, "backing_id");
    if (s.handle.empty() || s.backing.empty()) {
      std::fprintf(stderr, "reserve refused: %s\n", reply->c_str());
      return std::nullopt;
    }
    std::vector<std::string> start{kel_, "attach", "--local-only", "--detached", "--expect-backing", s.backing,
                                   s.handle, "--"};
    start.insert(start.end(), argv.begin(), argv.end());
    auto r = runCounting(start, env(extra_env));
    if (r.status != 0) {
      std::fprintf(stderr, "detached start failed (%d)\n", r.status);
      return std::nullopt;
    }
    handles_.push_back(s.handle);
    s.socket = dir_ + "/dod/" + s.backing;
    return s;
  }

 private:
  static std::string field(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 4;
    return json.substr(from, json.find('"', from) - from);
  }
  std::string kel_, dir_;
  unsigned reserved_ = 0;
  std::vector<std::string> handles_;
};

// The start the benchmarks that drive a built kel share: a scratch directory
// under /tmp holding a private home "home" whose daemon is up. The home goes
// (its shells killed, its daemon stopped) before the directory does. Null,
// with the reason on standard error, when either cannot be had.
class ServedScratch {
 public:
  static std::unique_ptr<ServedScratch> start(const std::string& kel, const std::string& prefix) {
    std::unique_ptr<ServedScratch> s(new ServedScratch(prefix));
    if (!s->scratch.ok()) return nullptr;
    const std::string home_dir = s->scratch.dir + "/home";
    ::mkdir(home_dir.c_str(), 0700);
    s->home.emplace(kel, home_dir);
    if (!s->home->ensureDaemon()) {
      std::fprintf(stderr, "kel daemon --ensure failed\n");
      return nullptr;
    }
    return s;
  }

  Scratch scratch;
  std::optional<KelHome> home;

 private:
  explicit ServedScratch(const std::string& prefix) : scratch(prefix) {}
};

// A tmux server of this run on its own socket, without a config file.
class TmuxServer {
 public:
  explicit TmuxServer(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxServer() { runCounting({"tmux", "-L", socket_, "kill-server"}, {}); }

  std::vector<std::string> cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return args;
  }
  bool run(std::vector<std::string> args, std::string_view input = {}) const {
    return runCounting(cmd(std::move(args)), {}, input).status == 0;
  }
  std::string output(std::vector<std::string> args) const {
    auto r = runCounting(cmd(std::move(args)), {}, {}, true);
    return r.out;
  }
  // A pane keeps `history_lines` of scrollback (a pane takes the limit in
  // force when it is made); by default enough for the history figures.
  bool newSession(const std::string& name, std::uint16_t cols, std::uint16_t rows, const std::string& shell_cmd,
                  unsigned history_lines = kHistoryLines) {
    if (!started_) {
      started_ = run({"-f", "/dev/null", "new-session", "-d", "-s", "keep", "sleep 100000"}) &&
                 run({"set-option", "-g", "history-limit", std::to_string(kHistoryLines)});
    }
    if (history_lines != kHistoryLines && !run({"set-option", "-g", "history-limit", std::to_string(history_lines)}))
      return false;
    const bool made =
        run({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), shell_cmd});
    if (history_lines != kHistoryLines) run({"set-option", "-g", "history-limit", std::to_string(kHistoryLines)});
    return made;
  }
  static constexpr unsigned kHistoryLines = 1100000;
  pid_t serverPid() const {
    auto s = output({"display-message", "-p", "-t", "keep", "#{pid}"});
    return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
  }
  std::vector<std::string> attach(const std::string& name) const { return cmd({"attach-session", "-t", name}); }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  bool started_ = false;
};

// Percentile of a sample set, in its own unit.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

}  // namespace kel::bench
