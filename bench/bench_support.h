// What the benchmarks that compare against tmux share: running a helper
// command silently, timing whole processes (spawned with their standard
// streams on /dev/null and reaped), finding the kel binary under test and
// tmux, collecting each benchmark's mean for the closing ratios, a scratch
// directory with a private tmux server that both go away at the end of the
// run, the command line and scratch kel home of a benchmark that drives a
// built kel, and a connection to a socket of this account.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_vars.h"
#include "base/net_compat.h"
#include "session_host/process_compat.h"

extern char** environ;

namespace kel::bench {

// The first executable `name` on PATH, or empty.
inline std::string findOnPath(const char* name) {
  std::string p(env_vars::get(env_vars::Var::PATH).value_or("/usr/bin:/bin"));
  std::size_t start = 0;
  while (start <= p.size()) {
    auto colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// The kel binary under test: KEL_BENCH_BINARY, else the one built beside
// this benchmark (../kel).
inline std::string kelBinary() {
  if (auto p = env_vars::get(env_vars::Var::KEL_BENCH_BINARY)) return std::string(*p);
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(".");
  return dir.substr(0, dir.rfind('/')) + "/../kel";
}

// Spawns argv with its standard streams on /dev/null and reaps it; true when
// it exited 0. `env` replaces the environment when given.
inline bool spawnAndReap(const std::vector<std::string>& argv, char* const* env = environ) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  bool spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!spawned) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs argv bare and waits for it: true when it exited 0. With `out` its
// standard output is read to the end into it; without, every stream is on
// /dev/null (a command that leaves a process behind, as `ssh -f` does, must
// not be read to the end).
inline bool runBare(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int p[2] = {-1, -1};
  if (out && ::pipe(p) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(out ? p[1] : null, 1);
    ::dup2(null, 0);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  if (out) {
    ::close(p[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The console report, keeping each benchmark's mean real time in ns by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        std::string name = r.benchmark_name();
        ns[name.substr(0, name.find('/'))] =
            r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 for a benchmark that did not run.
  double meanNs(const std::string& name) const {
    auto it = ns.find(name);
    return it == ns.end() ? 0.0 : it->second;
  }
};

// Runs argv with no standard streams; its exit status, or -1.
inline int runQuiet(std::vector<std::string> argv) {
  process_compat::Child c(std::move(argv));
  c.stdin_behavior = process_compat::StdIo::Ignore;
  c.stdout_behavior = process_compat::StdIo::Ignore;
  c.stderr_behavior = process_compat::StdIo::Ignore;
  if (!c.spawn()) return -1;
  auto t = c.wait();
  return t && t->kind == process_compat::Term::Kind::exited ? static_cast<int>(t->value) : -1;
}

// A connection to the Unix socket at `path` whose peer is of this account,
// as every client of a kel socket checks; -1 when either fails.
inline int connectToOwnPeer(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !net_compat::requireOwnPeer(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A fresh directory under /tmp and the name of a tmux socket of this run.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    tmux_socket = prefix + "-" + std::to_string(::getpid());
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Scratch() {
    runQuiet({"tmux", "-L", tmux_socket, "kill-server"});
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return !dir.empty(); }

  std::string dir;
  std::string tmux_socket;
};

// The command line of a benchmark that drives a built kel as whole
// processes: --kel PATH (by default the kel one folder above the benchmark
// executable's) and whole-number options "--<name> N", each held at or above
// its floor. Empty, with the reason on standard error, when there is no
// executable kel.
struct WholeOption {
  std::string_view flag;
  int* value;
  int floor;
};
inline std::string kelFromCommandLine(int argc, char** argv, std::initializer_list<WholeOption> options) {
  std::string kel = (std::filesystem::path(argv[0]).parent_path().parent_path() / "kel").string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) break;
    if (a == "--kel") {
      kel = argv[++i];
      continue;
    }
    for (const auto& o : options) {
      if (a == o.flag) {
        *o.value = std::max(o.floor, std::atoi(argv[++i]));
        break;
      }
    }
  }
  if (::access(kel.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no kel binary at %s (give one with --kel PATH)\n", kel.c_str());
    return {};
  }
  return kel;
}

// A fresh directory `<temp>/<prefix>-XXXXXX` holding a private (0700) kel
// home "home"; the caller removes `dir`. Nothing when mkdtemp fails.
struct ScratchHome {
  std::string dir;
  std::string home;
};
inline std::optional<ScratchHome> makeScratchHome(std::string_view prefix) {
  std::string dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) return std::nullopt;
  ScratchHome s{dir, dir + "/home"};
  ::mkdir(s.home.c_str(), 0700);
  return s;
}

}  // namespace kel::bench
