// The master pool side by side with OpenSSH's own ControlMaster, on a
// loopback sshd (tests/support/loopback_sshd.h), in one run:
//
//   exec: 200 `exec("box", "true")` of a client pool on one master leased
//         from an owner service in this process (lease held, channel lock,
//         creator re-check, wrapper, threaded run), interleaved with 200 of
//         OpenSSH's own ride of the same master,
//         `ssh -S <sock> -o ControlMaster=no box true`; p50 and p99 of both
//         and the ratio (goal: p50 at most 1.5x and at most 5 ms above).
//         A third ride, OpenSSH running the pool's remote wrapper with
//         "true" on its input, splits the gap into the wrapper's own
//         processes and the pool's side.
//   cold: ensureMasterCaptured of an owner pool on a fresh home (spawn,
//         two-stage probe, fresh destination check, receipt; the
//         destination's identity resolved beforehand, the master torn down
//         after), interleaved with `ssh -M -N -f -S <sock> box` followed by
//         `ssh -S <sock> -O check box` (its `-O exit` after, not timed);
//         p50 of both and the ratio (goal: at most 1.5x).
//
// Figures of the release build on the shared 15-core machine while other
// engineers built (load 28, one run):
//   exec: kel p50 47.3 ms p99 95.2 ms, openssh p50 28.4 ms p99 60.7 ms;
//         1.66x, 18.9 ms above
//   cold: kel p50 585 ms, openssh p50 517 ms; 1.13x
// Two later runs (load 16 and 18, after the short-command runner stopped
// sleeping out its slices), cores 2-14:
//   exec: kel p50 16.49 / 21.69 ms, openssh p50 11.57 / 14.00 ms; 1.43x
//         (4.92 ms above) / 1.55x (7.70 ms above). OpenSSH riding the
//         wrapper: p50 15.28 / 19.06 ms, so the wrapper's processes (a
//         command substitution, setsid, the command's sh, the observer
//         subshell) are 3.72 / 5.06 ms of the gap and the pool's own side
//         1.21 / 2.64 ms.
//   cold: kel p50 290 / 295 ms, openssh p50 189 / 203 ms; 1.54x (10 rounds)
//         / 1.46x (20 rounds)
// With the socket looked for every 1 to 5 ms (it was found up to 50 ms
// after ssh bound it), load 30, cores 2-14:
//   exec: kel p50 46.97 ms, openssh p50 27.95 ms; 1.68x (19.0 ms above);
//         the wrapper's processes 14.91 ms of it, the pool's side 4.11 ms
//         (three owner round trips per exec, the fork and three I/O threads)
//   cold: kel p50 400.6 ms, openssh p50 314.8 ms; 1.27x (20 rounds)
//
// Usage: kel_bench_ssh_master_pool [COLD_ROUNDS] (default 20).
// Needs /usr/sbin/sshd and /usr/bin/ssh; as root it creates /run/sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_gate/agent_gate.h"
#include "base/env_vars.h"
#include "bench_ssh.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_pool.h"
#include "support/loopback_sshd.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;
using bench::percentile;
constexpr int kExecs = 200;

// OpenSSH's ride of the master running the pool's remote wrapper, the
// command given on its input as the pool gives it, the input held open until
// ssh ends (as the pool holds it); true when it exited 0.
bool rideWrapped(std::vector<std::string> argv, const std::string& line) {
  argv.push_back(std::string(ssh::kRemoteExecWrapper));
  int in[2];
  if (::pipe(in) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(in[1]);
    std::vector<char*> a;
    for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  const bool wrote = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  ::close(in[1]);
  return wrote && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// 200 execs on one leased master beside OpenSSH's ride of it, bare and
// running the pool's wrapper (what the wrapper's own processes cost); false
// when no master could be leased.
bool execRounds(const test::LoopbackSshd& sshd) {
  const std::string home = bench::privateDir("pool-exec");
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  bool ok = false;
  {
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    ssh::Pool pool(ssh::PoolRole::client, home);
    pool.ssh_config = sshd.config();
    auto leased =
        owner ? pool.ensureMasterWithSelection("box") : Result<ssh::PoolEnsureResult>(fail(owner.error()));
    auto sock = leased ? pool.controlSocketPath("box") : Result<std::string>(fail(leased.error()));
    if (!sock) {
      std::printf("exec: no leased master: %s\n", errorName(sock.error()).data());
    } else {
      const std::vector<std::string> peer{"/usr/bin/ssh", "-F", sshd.config(), "-S", *sock,
                                          "-o", "ControlMaster=no", "box", "true"};
      const std::vector<std::string> wrapped_peer(peer.begin(), peer.end() - 1);
      std::vector<double> ours, theirs, wrapped;
      int failed = 0;
      for (int i = 0; i < kExecs; ++i) {
        auto t0 = Clock::now();
        auto r = pool.exec("box", "true", {});
        ours.push_back(msSince(t0));
        if (!r || r->term != ssh::Term{ssh::Term::Kind::exited, 0}) ++failed;
        t0 = Clock::now();
        if (!bench::runBare(peer)) ++failed;
        theirs.push_back(msSince(t0));
        t0 = Clock::now();
        if (!rideWrapped(wrapped_peer, "true\n")) ++failed;
        wrapped.push_back(msSince(t0));
      }
      const double p50 = percentile(ours, 0.5), peer50 = percentile(theirs, 0.5);
      const double wrapped50 = percentile(wrapped, 0.5);
      std::printf("exec x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; openssh p50 %.2f ms p99 %.2f ms; "
                  "ratio p50 %.2f, above by %.2f ms (goal at most 1.5x and 5 ms)\n",
                  kExecs, failed, p50, percentile(ours, 0.99), peer50, percentile(theirs, 0.99),
                  p50 / std::max(peer50, 1e-9), p50 - peer50);
      std::printf("exec: openssh riding the remote wrapper p50 %.2f ms: the wrapper's processes %.2f ms, "
                  "the pool's own side %.2f ms\n",
                  wrapped50, wrapped50 - peer50, p50 - wrapped50);
      pool.release("box");
      ok = true;
    }
  }
  std::filesystem::remove_all(home);
  return ok;
}

// One cold establishment of an owner pool on a fresh home; its wall time in
// ms, or a negative value when it failed.
double coldCapture(const test::LoopbackSshd& sshd) {
  const std::string home = bench::privateDir("pool-cold");
  double took = -1;
  {
    agent_gate::Options own;
    own.gate_dir = home + "/gate";
    auto gate = agent_gate::AgentGate::initWithOptions(own);
    auto image = ssh_executable::Image::capture("/usr/bin/ssh");
    std::atomic<std::uint32_t> cancel{0};
    if (gate && image) {
      ssh::Pool pool(ssh::PoolRole::owner, home);
      pool.ssh_config = sshd.config();
      pool.caller_path = "/usr/bin:/bin";
      pool.served_client = true;
      ssh::SelectedAgent agent;
      agent.env = ssh_command::AgentEnv::Kind::remove;
      agent.reason = "env_unset";
      pool.setSelectedAgent(agent);
      pool.owner_operation = ssh::OwnerOperation{gate->get(), &cancel};
      pool.operation_deadline = io_ctx::MonotonicMs::now().plus(60000);
      if (pool.installCreator("box", {*image, {0, 0, pool.creatorIntent("box")}}) && pool.connectionIdentity("box")) {
        const auto t0 = Clock::now();
        auto made = pool.ensureMasterCaptured("box", false);
        if (made && *made == ssh::PoolEnsureResult::rebuilt) took = msSince(t0);
        if (!made) {
          std::printf("cold: %s %s\n", errorName(made.error()).data(),
                      pool.copyEstablishFailure(2048).value_or(ssh::EstablishFailed{}).reason.value_or("").c_str());
        }
        (void)pool.teardown("box");
      }
    }
  }
  std::filesystem::remove_all(home);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int cold_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::LoopbackSshd sshd;
  if (!sshd.ready()) {
    std::printf("ssh_master_pool: no loopback sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  bench::benchSshEnvironment(sshd.config());
  if (!execRounds(sshd)) return 1;

  const auto cold = bench::pairedRounds(
      cold_rounds, [&] { return coldCapture(sshd); }, [&] { return bench::openSshColdMaster(sshd.config(), "box"); });
  const double p50 = percentile(cold.ours, 0.5), peer50 = percentile(cold.theirs, 0.5);
  std::printf("cold ensureMasterCaptured x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; "
              "openssh -M -N -f + -O check p50 %.2f ms p99 %.2f ms; ratio p50 %.2f (goal at most 1.5)\n",
              cold_rounds, cold.failed, p50, percentile(cold.ours, 0.99), peer50, percentile(cold.theirs, 0.99),
              p50 / std::max(peer50, 1e-9));
  return cold.failed == 0 ? 0 : 1;
}
