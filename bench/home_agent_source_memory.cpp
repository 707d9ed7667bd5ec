// The source side's memory in a running daemon: the resident set of a
// home's daemon whose source runtime keeps one enrolled target online (a
// second home of this machine, served over its wake connection) beside an
// idle daemon of a home with no source configuration, both measured in the
// same run once they have settled. The runtime's channel table (64 targets,
// 4 relays, two 65,540-byte buffers each) is reserved at start and must stay
// untouched until a relay uses it. Goal: growth under 2 MB.
//
// The daemons are the kel built beside this benchmark (../kel) or the one
// in KEL_BENCH_BINARY, driven with the lifecycle driver built with it
// (../tools/home_agent_lifecycle); run it on a release build.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A /proc/<pid>/status field in kB, or -1.
long statusKb(pid_t pid, const std::string& field) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

pid_t daemonPid(const std::string& home) { return static_cast<pid_t>(std::atol(readAll(home + "/kel.pid").c_str())); }

std::string makeHome(const std::string& scratch, const char* name) {
  const std::string home = scratch + "/" + name;
  ::mkdir(home.c_str(), 0700);
  return home;
}

bool startDaemon(const std::string& kel, const std::string& home) {
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  return bench::runQuiet({kel, "daemon", "--ensure"}) == 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "home_agent_source_memory: %s\n", what);
  return 1;
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  bench::Scratch scratch("kel-bench-source-rss");
  if (!scratch.ok()) return fail("no scratch directory");
  const std::string kel = bench::kelBinary();
  const std::string driver = kel.substr(0, kel.rfind('/')) + "/tools/home_agent_lifecycle";
  const std::string root = std::filesystem::canonical(scratch.dir).string();
  const std::string idle = makeHome(root, "idle"), a = makeHome(root, "a"), b = makeHome(root, "b");
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());
  struct Stop {
    std::string kel;
    std::vector<std::string> homes;
    ~Stop() {
      const std::string name(env_vars::name(env_vars::Var::KEL_HOME));
      for (const auto& h : homes) bench::runQuiet({"/usr/bin/env", name + "=" + h, kel, "daemon", "--stop"});
    }
  } stop{kel, {idle, a, b}};
  for (const auto& h : {idle, a, b}) {
    if (!startDaemon(kel, h)) return fail("a daemon did not start");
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
  // Both daemons settle: their start-up work and first turns are done.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const pid_t idle_pid = daemonPid(idle), source_pid = daemonPid(a);
  const long idle_rss = statusKb(idle_pid, "VmRSS"), source_rss = statusKb(source_pid, "VmRSS");
  const long idle_vm = statusKb(idle_pid, "VmSize"), source_vm = statusKb(source_pid, "VmSize");
  if (idle_rss < 0 || source_rss < 0) return fail("no /proc status");
  const double growth_mb = static_cast<double>(source_rss - idle_rss) / 1024.0;
  std::printf("idle daemon                       RSS %.1f MB  virtual %.1f MB\n", idle_rss / 1024.0, idle_vm / 1024.0);
  std::printf("daemon with an online runtime     RSS %.1f MB  virtual %.1f MB\n", source_rss / 1024.0,
              source_vm / 1024.0);
  std::printf("growth: RSS %.2f MB, ratio %.3f (goal < 2 MB); virtual %.1f MB\n", growth_mb,
              static_cast<double>(source_rss) / static_cast<double>(idle_rss), (source_vm - idle_vm) / 1024.0);
  return growth_mb < 2.0 ? 0 : 2;
}
