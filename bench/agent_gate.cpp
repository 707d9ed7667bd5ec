// The SSH agent layer's two speed goals:
//   - the identity probe against one real `ssh-agent`, p50 and p99 over
//     1,000 probes, side by side with `ssh-add -l` against the same agent in
//     the same run (which also connects and lists). Goal: probe p50 at most
//     1/10 of ssh-add's.
//   - the cold exclusive hand-over between two processes: A holds an
//     exclusive ticket, B waits in its begin; from A's evidence file to B's
//     admission. Goal: under 70 ms (p50 over 50 hand-overs).
// Run it on a release build (scripts/bench).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent_gate/agent_gate.h"
#include "agent_gate/agent_selection.h"
#include "bench_support.h"
#include "support/real_ssh_agent.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  bench::Scratch scratch("kel-bench-agent");
  if (!scratch.ok()) return 1;
  test::RealSshAgent agent(scratch.dir + "/a.sock");
  if (!agent.addNewKey(scratch.dir + "/k")) return 1;

  std::vector<double> probe, list;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    auto n = agent_selection::probeIdentityCountWithBudget(agent.path(), {std::nullopt, 2000});
    probe.push_back(msSince(t0));
    if (!n || *n != 1) return 1;
    t0 = Clock::now();
    std::vector<std::string> argv{"/usr/bin/env", "SSH_AUTH_SOCK=" + agent.path(), "/usr/bin/ssh-add", "-l"};
    if (!bench::spawnAndReap(argv)) return 1;
    list.push_back(msSince(t0));
  }
  std::printf("identity probe      p50 %.3f ms  p99 %.3f ms\n", pct(probe, 0.5), pct(probe, 0.99));
  std::printf("ssh-add -l (peer)   p50 %.3f ms  p99 %.3f ms\n", pct(list, 0.5), pct(list, 0.99));
  std::printf("probe / ssh-add p50 ratio %.4f (goal <= 0.1)\n", pct(probe, 0.5) / pct(list, 0.5));

  agent_gate::Options o;
  o.gate_dir = scratch.dir + "/gate";
  o.selected_agent = std::optional<std::string>(agent.path());
  std::vector<double> handover;
  for (int i = 0; i < 50; ++i) {
    auto a = agent_gate::AgentGate::initWithOptions(o);
    if (!a) return 1;
    std::remove((o.gate_dir.value() + "/" + (*a)->key() + ".warm").c_str());
    auto r = (*a)->reserve("box");
    auto t = (*a)->beginReserved(agent_gate::Class::attach, *r);
    if (!t) return 1;
    int p[2];
    if (::pipe(p) != 0) return 1;
    pid_t b = ::fork();
    if (b == 0) {
      auto other_o = o;
      other_o.start_thread = false;
      auto other = agent_gate::AgentGate::initWithOptions(other_o);
      auto rr = (*other)->reserve("box");
      [[maybe_unused]] auto w = ::write(p[1], "r", 1);
      auto bt = (*other)->beginReserved(agent_gate::Class::attach, *rr);
      ::_exit(bt ? 0 : 1);
    }
    char c;
    if (::read(p[0], &c, 1) != 1) return 1;
    ::close(p[0]);
    ::close(p[1]);
    const auto t0 = Clock::now();
    std::ofstream((*r)->evidencePath()).close();
    int st = 0;
    ::waitpid(b, &st, 0);
    handover.push_back(msSince(t0));
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
  }
  std::printf("cold hand-over      p50 %.3f ms  p99 %.3f ms (goal p50 < 70 ms)\n", pct(handover, 0.5),
              pct(handover, 0.99));
  return 0;
}
