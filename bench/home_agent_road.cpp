// The home agent's target road through a running kel daemon: a
// request-identities round trip (a fresh connection each time, as `ssh-add
// -l` makes) on a shell's own agent socket, which the binding relays over
// <home>/a/r.sock to the home broker, the broker over the data channel of
// an enrolled source (the tests' own, support/test_home_source.h) and the
// source to a real `ssh-agent`; side by side with the same round trip to
// that ssh-agent directly, p50 and p99 over 1,000 runs each in the same
// run. Goal: the road's p50 within 2 ms of the direct one.
//
// Then four clients ask at once, each 100 times, through the road and,
// beside it, on ssh-agent directly: the relays share one data channel, so
// none may stall the others. Goal: the road's 400 answers within 10 s, none
// refused.
// (Signatures are not timed here; the road's end-to-end tests sign through
// it, four shells at once with requests of the largest size.)
//
// The daemon is the kel built beside this benchmark (../kel) or the one in
// KEL_BENCH_BINARY; run it on a release build.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "rpc/rpc_client.h"
#include "state/session_state_json.h"
#include "support/real_ssh_agent.h"
#include "support/test_home_source.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
bool waitFor(F&& done, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::uint32_t frameLength(const std::string& bytes, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

// One agent exchange on a new connection: the whole reply, or empty.
std::string agentExchange(const std::string& path, std::string_view request) {
  const int fd = test::dialUnix(path);
  if (fd < 0) return {};
  if (!test::sendAll(fd, request)) {
    ::close(fd);
    return {};
  }
  std::string got;
  char buf[65536];
  while (got.size() < 4 || got.size() < 4 + frameLength(got, 0)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Four clients at once, `rounds` requests each: the wall time in ms and how
// many requests got no identities answer.
struct Concurrent {
  double ms = 0;
  int refused = 0;
};
Concurrent askConcurrently(const std::string& path, const std::string& request, int rounds) {
  std::atomic<int> refused{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int s = 0; s < 4; ++s) {
    clients.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const std::string got = agentExchange(path, request);
        if (got.size() < 5 || static_cast<unsigned char>(got[4]) != 12) refused.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  return {msSince(t0), refused.load()};
}

// One request-identities exchange on a new connection; the key count, or -1.
int identities(const std::string& path) {
  const int fd = test::dialUnix(path);
  if (fd < 0) return -1;
  static const char kRequest[] = {0, 0, 0, 1, 11};
  if (!test::sendAll(fd, std::string_view(kRequest, sizeof kRequest))) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  while (got.size() < 4 || got.size() < 4 + frameLength(got, 0)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 9 || static_cast<unsigned char>(got[4]) != 12) return -1;
  return static_cast<int>(frameLength(got, 5));
}

int fail(const char* what) {
  std::fprintf(stderr, "home_agent_road: %s\n", what);
  return 1;
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  bench::Scratch scratch("kel-bench-road");
  if (!scratch.ok()) return fail("no scratch directory");
  const std::string kel = bench::kelBinary();
  const std::string home = std::filesystem::canonical(scratch.dir).string() + "/h";
  ::mkdir(home.c_str(), 0700);
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());
  if (bench::runQuiet({kel, "daemon", "--ensure"}) != 0) return fail("the daemon did not start");
  // The shell ends with the daemon: a stopped daemon leaves its shells
  // running.
  struct Stop {
    std::string kel;
    ~Stop() {
      bench::runQuiet({kel, "kill", "--all", "localhost", "--yes"});
      bench::runQuiet({kel, "daemon", "--stop"});
    }
  } stop{kel};

  test::RealSshAgent provider(scratch.dir + "/p.sock");
  if (!provider.ready() || !provider.addNewKey(scratch.dir + "/k")) return fail("ssh-agent");
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  test::TestSource source(user, home, provider.path());
  if (!source.ok()) return fail("libsodium");

  // Enrolled through the target verb, as a source enrolls this home.
  const std::string request =
      R"({"version":1,"request_id":1,"command":{"enroll":{"expected_revision":0,"target":{"kind":"local","account":")" +
      user + R"(","home":")" + home + R"("},"source":)" + source.sourceJson() + R"(,"public_key":)" + source.keyJson() +
      "}}}";
  const std::string in = scratch.dir + "/enroll.json";
  std::ofstream(in) << request;
  if (bench::runQuiet({"/bin/sh", "-c", kel + " _home-agent-target-v1 '" + home + "' < " + in}) != 0) {
    return fail("enrollment");
  }
  const std::string broker = home + "/a/h" + source.hex() + ".sock";
  if (!waitFor([&] { return std::filesystem::exists(broker); }, 20)) return fail("no broker socket");
  source.start(broker);
  if (!waitFor([&] { return source.demands.load() > 0; }, 20)) return fail("no demand");

  // A shell born while the source serves, started detached.
  auto client = rpc_client::RpcClient::connectUnix(home + "/kel.sock", rpc_client::ReadBudget::millis(10000));
  if (!client) return fail("daemon socket");
  auto reply = client->sendRequest(15, std::string(R"({"create_request_id":")") + std::string(32, 'a') +
                                           R"(","cmd":["/bin/sh"]})");
  client->close();
  if (!reply) return fail("shell_create");
  auto doc = session_state::json::parse(*reply);
  const auto* handle = doc && doc->isObject() ? doc->find("handle") : nullptr;
  const auto* backing = doc && doc->isObject() ? doc->find("backing_id") : nullptr;
  if (!handle || !backing || !handle->isString() || !backing->isString()) {
    std::fprintf(stderr, "%s\n", reply->c_str());
    return fail("shell_create reply");
  }
  if (bench::runQuiet({kel, "attach", "--local-only", "--detached", "--expect-backing", backing->text, handle->text,
                       "--", "/bin/sh"}) != 0) {
    return fail("attach");
  }
  const std::string sock = home + "/agent/" + handle->text + ".sock";
  if (!waitFor([&] { return identities(sock) == 1; }, 30)) return fail("the shell's socket lists no key");

  std::vector<double> road, direct;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    if (identities(sock) != 1) break;
    road.push_back(msSince(t0));
    t0 = Clock::now();
    if (identities(provider.path()) != 1) break;
    direct.push_back(msSince(t0));
  }
  if (road.size() != 1000 || direct.size() != 1000) return fail("a round trip failed");
  std::printf("through the target road     p50 %.3f ms  p99 %.3f ms\n", pct(road, 0.5), pct(road, 0.99));
  std::printf("ssh-agent directly          p50 %.3f ms  p99 %.3f ms\n", pct(direct, 0.5), pct(direct, 0.99));
  const double added = pct(road, 0.5) - pct(direct, 0.5);
  std::printf("the road adds at p50: %.3f ms, ratio %.2f (goal < 2 ms)\n", added, pct(road, 0.5) / pct(direct, 0.5));

  const std::string ask("\0\0\0\x01\x0b", 5);
  const Concurrent road_c = askConcurrently(sock, ask, 100);
  const Concurrent direct_c = askConcurrently(provider.path(), ask, 100);
  source.stop();
  std::printf("4 clients x 100 requests at once: road %.0f ms (%d refused), ssh-agent directly %.0f ms (%d refused), "
              "ratio %.2f (goal < 10000 ms, none refused)\n",
              road_c.ms, road_c.refused, direct_c.ms, direct_c.refused, road_c.ms / direct_c.ms);
  return added < 2.0 && road_c.ms < 10000 && road_c.refused == 0 ? 0 : 2;
}
