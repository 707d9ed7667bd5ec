// The home agent's whole road as a shell sees it: `ssh-add -l` run in a
// shell of a target home B, answered through B's binding, <B>/a/r.sock, B's
// broker, the stream to the source home A's runtime, A's source channel and
// A's provider agent; side by side in the same run with `ssh-add -l` on the
// provider's socket directly. Each run is a whole `ssh-add -l` process
// (spawned and reaped, both sides alike, the two interleaved), started by a
// timing loop inside that shell, so both sides inherit the shell's own
// environment and differ only in SSH_AUTH_SOCK. p50 and p99 over 1,000 runs
// each. Goal: the road adds under 2 ms at p50.
//
// A release build dials only <account home>/.1password/agent.sock, the
// account home read from the account database, never HOME. So the benchmark
// gives its account a temporary home: in a mount namespace of its own it
// binds over /etc a copy whose passwd entry for this uid names a folder of
// the run, and serves a real `ssh-agent -a` holding one test key at that
// home's .1password/agent.sock. No real provider is ever reached; it needs
// root (a mount namespace) and says so otherwise. The whole folder is
// bound, not the one file: a file bound over /etc/passwd leaves every
// namespace once anything on the machine renames a new /etc/passwd into
// place (useradd and userdel do), and the road would then dial the real
// home's provider.
//
// The daemons are the kel built beside this benchmark (../kel) or the one in
// KEL_BENCH_BINARY, driven with the lifecycle driver built with it
// (../tools/home_agent_lifecycle); run it on a release build.
//
// Figures of the release build pinned to 3 cores of the shared 15-core
// machine (load near 16 from other engineers' builds), two runs:
//   through the road  p50 5.38 / 5.16 ms, p99 6.63 / 6.57 ms
//   directly          p50 4.19 / 4.03 ms, p99 5.50 / 5.77 ms
//   added             p50 1.19 / 1.13 ms (goal < 2 ms), p99 1.13 / 0.80 ms
// Most of either side is starting ssh-add itself; the road's own share is
// the 1.1 ms between them.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "support/real_ssh_agent.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 1000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int fail(const char* what) {
  std::fprintf(stderr, "home_agent_source_road: %s\n", what);
  return 1;
}

// The shell's side: `ssh-add -l` through the shell's own agent socket and on
// the provider's, interleaved, `runs` times each; writes one line per run
// ("<road ms> <direct ms>") to `out` by a rename, so the file appears whole.
// Every run must list a key (exit 0), or nothing is written.
int timeInShell(const std::string& provider, const std::string& out, int runs) {
  const std::string ssh_add = bench::findOnPath("ssh-add");
  if (ssh_add.empty()) return fail("ssh-add is not on PATH");
  const std::string auth(env_vars::name(env_vars::Var::SSH_AUTH_SOCK));
  std::vector<std::string> direct_env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, auth.c_str(), auth.size()) != 0 || (*e)[auth.size()] != '=') direct_env.emplace_back(*e);
  }
  direct_env.push_back(auth + "=" + provider);
  std::vector<char*> direct_envp;
  for (auto& s : direct_env) direct_envp.push_back(s.data());
  direct_envp.push_back(nullptr);
  const std::vector<std::string> argv{ssh_add, "-l"};

  // The shell's birth raised the demand; its data connection opens soon
  // after. The first listing that succeeds starts the runs.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!bench::spawnAndReap(argv)) {
    if (Clock::now() >= until) return fail("the shell's ssh-add -l never listed a key");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string lines;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!bench::spawnAndReap(argv)) return fail("an ssh-add -l through the road failed");
    const double road = msSince(t0);
    t0 = Clock::now();
    if (!bench::spawnAndReap(argv, direct_envp.data())) return fail("an ssh-add -l on the provider failed");
    const double direct = msSince(t0);
    char line[64];
    std::snprintf(line, sizeof line, "%.6f %.6f\n", road, direct);
    lines += line;
  }
  const std::string tmp = out + ".tmp";
  std::ofstream(tmp) << lines;
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : fail("the timings were not written");
}

// A copy of /etc at `to`: folders, regular files (with their modes) and
// links; anything else (a socket, a fifo) is left out.
bool copyEtc(const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return false;
  for (auto it = fs::recursive_directory_iterator("/etc", fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path dest = fs::path(to) / it->path().lexically_relative("/etc");
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), dest, ec);
    } else if (fs::is_directory(status)) {
      fs::create_directory(dest, it->path(), ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), dest, ec);
    }
    if (ec) return false;
  }
  return !ec;
}

// This process and its children see /etc/passwd with this uid's home set to
// `home`; false when the machine refuses (not root, no mount namespace).
bool giveTheAccountAHome(const std::string& scratch, const std::string& home) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string uid = std::to_string(::geteuid());
  std::istringstream in(readAll("/etc/passwd"));
  std::string copy;
  for (std::string line; std::getline(in, line);) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
      f.push_back(line.substr(start, colon - start));
    }
    f.push_back(line.substr(start));
    if (f.size() == 7 && f[2] == uid) {
      f[5] = home;
      line.clear();
      for (std::size_t i = 0; i < f.size(); ++i) line += (i ? ":" : "") + f[i];
    }
    copy += line + "\n";
  }
  const std::string etc = scratch + "/etc";
  if (!copyEtc(etc)) return false;
  const std::string path = etc + "/passwd";
  std::ofstream(path, std::ios::trunc) << copy;
  if (::chmod(path.c_str(), 0644) != 0) return false;
  if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && home == pw->pw_dir;
}

std::string makeHome(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return path;
}

}  // namespace
}  // namespace kel

int main(int argc, char** argv) {
  using namespace kel;
  if (argc == 5 && std::string(argv[1]) == "--in-shell") return timeInShell(argv[2], argv[3], std::atoi(argv[4]));

  bench::Scratch scratch("kel-bench-source-road");
  if (!scratch.ok()) return fail("no scratch directory");
  const std::string root = std::filesystem::canonical(scratch.dir).string();
  const std::string account = makeHome(root + "/acct");
  makeHome(account + "/.1password");
  if (!giveTheAccountAHome(root, account)) {
    std::fprintf(stderr,
                 "home_agent_source_road: skipped: needs root and a mount namespace of its own (the account "
                 "home a release build dials comes from the account database)\n");
    return 0;
  }
  ::setenv(env_vars::name(env_vars::Var::HOME).data(), account.c_str(), 1);
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());

  test::RealSshAgent provider(account + "/.1password/agent.sock");
  if (!provider.ready() || !provider.addNewKey(root + "/key")) return fail("ssh-agent");

  const std::string kel = bench::kelBinary();
  const std::string driver = kel.substr(0, kel.rfind('/')) + "/tools/home_agent_lifecycle";
  const std::string a = makeHome(root + "/a"), b = makeHome(root + "/b");
  const std::string kel_home(env_vars::name(env_vars::Var::KEL_HOME));
  struct Stop {
    std::string kel, name, a, b;
    ~Stop() {
      bench::runQuiet({"/usr/bin/env", name + "=" + b, kel, "kill", "--all", "localhost", "--yes"});
      for (const auto& h : {b, a}) bench::runQuiet({"/usr/bin/env", name + "=" + h, kel, "daemon", "--stop"});
    }
  } stop{kel, kel_home, a, b};
  for (const auto& h : {b, a}) {
    if (bench::runQuiet({"/usr/bin/env", kel_home + "=" + h, kel, "daemon", "--ensure"}) != 0) {
      return fail("a daemon did not start");
    }
  }

  auto lifecycle = [&](const std::string& request) {
    const std::string in = root + "/request.json";
    std::ofstream(in) << request;
    std::string out;
    (void)bench::runBare({"/bin/sh", "-c", "'" + driver + "' '" + a + "' < '" + in + "'"}, &out);
    return out;
  };
  if (lifecycle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})")
          .find(R"("outcome":{"changed":{}})") == std::string::npos) {
    return fail("enable");
  }
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  const std::string enrolled =
      lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"local":{"kind":"local","account":")" +
                user + R"(","home":")" + b + R"("}},"home_selector":")" + b +
                R"(","target":{"expected_revision":0,"mode":"enroll"}}}})");
  if (enrolled.find(R"({"pending":"enrollment"})") == std::string::npos) return fail("enroll");
  const auto until = Clock::now() + std::chrono::seconds(30);
  bool online = false;
  while (!online && Clock::now() < until) {
    const std::string seen = lifecycle(R"({"version":1,"request_id":3,"command":{"inspect":{"slot":0}}})");
    online = seen.find(R"("phase":"online")") != std::string::npos &&
             seen.find(R"("wake_subscribed":true)") != std::string::npos;
    if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!online) return fail("the target did not come online");

  // A new shell of B with no client agent runs the timing loop and ends.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail("no path to this benchmark");
  const std::string out = root + "/timings";
  if (bench::runQuiet({"/usr/bin/env", kel_home + "=" + b, kel, "new", "--no-attach", "--exec", "--",
                       std::string(self, static_cast<std::size_t>(n)), "--in-shell", provider.path(), out,
                       std::to_string(kRuns)}) != 0) {
    return fail("no shell in the target home");
  }
  const auto done_by = Clock::now() + std::chrono::seconds(300);
  while (!std::filesystem::exists(out) && Clock::now() < done_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> road, direct;
  std::istringstream lines(readAll(out));
  for (double r, d; lines >> r >> d;) {
    road.push_back(r);
    direct.push_back(d);
  }
  if (road.size() != static_cast<std::size_t>(kRuns)) {
    return fail("the shell's timing loop did not finish (see the target home's daemon log)");
  }

  const double r50 = pct(road, 0.5), r99 = pct(road, 0.99), d50 = pct(direct, 0.5), d99 = pct(direct, 0.99);
  std::printf("ssh-add -l, %d runs each            p50          p99\n", kRuns);
  std::printf("in B's shell through the road   %8.3f ms  %8.3f ms\n", r50, r99);
  std::printf("on the provider directly        %8.3f ms  %8.3f ms\n", d50, d99);
  std::printf("added by the road               %8.3f ms  %8.3f ms  (goal at p50 < 2 ms; ratio at p50 %.2f)\n",
              r50 - d50, r99 - d99, r50 / d50);
  return r50 - d50 < 2.0 ? 0 : 2;
}
