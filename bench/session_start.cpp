// A session's start and its connection recovery, each side by side with the
// peer it is judged against, measured in the same run:
//
//   init:     initResources for localhost with a warm daemon (the
//             configuration, the connection, the deploy pass, the conflict
//             check and the manager), then its teardown, interleaved with
//             `tmux -L <socket> new-session -d` plus `tmux -L <socket>
//             kill-server`; p50 of both and the ratio (goal: at most 50 ms
//             and at most 1.5x tmux).
//   recovery: on a loopback sshd (tests/support/loopback_sshd.h) logged into
//             as a throwaway account whose home lies in the bench's
//             directory, the RPC forward of a live orchestrator is cancelled
//             (`ssh -S <master> -O cancel`, not timed) and the next shell
//             list recovers: the time from the failed exchange (the
//             transport failure the recovery reports as it starts) to the
//             retried reply, interleaved with OpenSSH's own `ssh -S <master>
//             -O forward -L` plus a first connect and version on the new
//             socket; p50 of both and the ratio (goal: at most 1.5x the peer
//             plus the 100 ms reconnect pacing). The whole call, with the
//             reconnect attempts before the failure is known, is printed
//             too. Rounds are paced past the 1,000 ms for which a finished
//             recovery's outcome is reused.
//
// Needs /usr/sbin/sshd, /usr/bin/ssh and tmux; the recovery part runs as
// root only (the account is created and removed).
//
// Figures of the release build on the shared 15-core machine (cores 2-14,
// load 13-18 from other engineers' builds), two runs of 20 rounds:
//   init:     initResources+teardown p50 105-138 ms, tmux p50 16.6 ms; ratio
//             6.3-8.3 (goal not met). Nearly all of it is the local deploy
//             road run on every start: the client read and hashed the 16 MB
//             executable three times (the run target, its hand-off copy, the
//             installed launcher) and copied it in 8 KiB pieces, and the
//             ensure child it runs hashes it again and checks the terminfo
//             entry. The launcher is now compared byte for byte with the
//             hashed executable and the copy moves 256 KiB a call: old and
//             new binaries, two pairs of runs of 10 rounds at load 25, p50
//             246 / 227 ms before, 215 / 153 ms after, tmux 32-43 ms in the
//             same runs (ratio 5.7 before, 4.7-6.2 after; this bench sets
//             KEL_BINARY_PATH, so its ensure child still hashes the original
//             file as its selection).
//             A start now hashes nothing it hashed before: the digests of the
//             run target and of the installed launcher are kept in the home
//             keyed by each file's stamp (the ensure child finds the run
//             target's there too), and the hand-off copy is compared byte
//             for byte with the run target instead of being hashed; what is
//             left is the copy itself, the ensure child's hash of its own
//             image (the copy, too new to be trusted from a stamp) and its
//             two terminfo shell runs. Old and new binaries side by side, two
//             pairs of runs of 20 rounds at load 18-31: p50 133.7 / 68.3 ms
//             before, 29.3 / 28.9 ms after, tmux 13.4-30.5 ms (ratio 4.4-4.7
//             before, 2.15 after; the 50 ms goal met, 1.5x not).
//             The ensure child now proves its image's digest by comparing it
//             with the run target it was copied from, whose digest the home
//             already knows (this bench sets KEL_BINARY_PATH, so the child
//             selects that file), instead of hashing the copy; old and new
//             side by side, 20-30 rounds: p50 28.9-30.0 / 22.0-22.5 ms at load
//             9, 58-63 / 50-54 ms at load 25-27 (ratio 2.0-2.2 before,
//             1.6-1.9 after). The child's terminal-description check now
//             finds the compiler on the PATH without a shell (1.64-1.89 to
//             1.47-1.71 at load 25-27), and both compares of a start (the
//             client's and the child's) read 64 KiB chunks in four stretches
//             side by side: seven runs of 30 rounds at load 20-26, p50
//             22.9-49.6 ms with one pass in 256 KiB chunks, 16.8-44.0 ms
//             after, tmux 14.0-30.4 ms; ratio 1.54-1.79 before, 1.20-1.79
//             after (1.20-1.25 in four of the seven).
//   recovery: p50 68-85 ms against ssh -O forward -L + connect p50 7.8-8.1 ms;
//             within 1.5x the peer + 100 ms (goal met). The whole call is
//             about 920 ms: the five reconnect dials 200 ms apart on the dead
//             tunnel come before the failure is known.
//
// Usage: kel_bench_session_start [ROUNDS [init|recovery]] (both parts when
// none is named; the kel binary: KEL_BENCH_BINARY, else the one built beside
// this benchmark)
#include <fcntl.h>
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
#include "daemon/daemon_local_road.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "manager/session_manager.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_client.h"
#include "bench_ssh.h"
#include "support/loopback_sshd.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;
namespace fs = std::filesystem;

double median(const std::vector<double>& v) { return bench::percentile(v, 0.5); }

void setVar(env_vars::Var v, const std::string& value) { ::setenv(env_vars::name(v).data(), value.c_str(), 1); }

// Standard error silenced while the road writes its progress and trace lines.
struct Quiet {
  int saved = ::dup(2);
  Quiet() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// ---- init ----

int benchInit(const std::string& kel, int rounds) {
  const std::string work = bench::privateDir("start-init");
  if (work.empty()) return 1;
  const std::string home = work + "/home";
  const std::string user = work + "/user";
  fs::create_directories(home);
  fs::create_directories(user);
  ::chmod(home.c_str(), 0700);
  setVar(env_vars::Var::KEL_HOME, home);
  setVar(env_vars::Var::HOME, user);
  setVar(env_vars::Var::KEL_BINARY_PATH, kel);
  const std::string tmux = bench::findOnPath("tmux");
  const std::string sock = "kel-bench-start-" + std::to_string(::getpid());
  const orchestrator::LocalServices services = daemon::localRoadServices();
  auto once = [&]() -> double {
    session_manager::InitOpts opts;
    opts.self_identity = orchestrator::SelfIdentitySource{orchestrator::SelfIdentitySource::Kind::none, {}};
    opts.local_services = &services;
    std::optional<std::string> session;
    opts.session_diagnostic_out = &session;
    Quiet quiet;
    const auto t0 = Clock::now();
    auto r = session_manager::initResources("localhost", std::nullopt, opts);
    const bool ok = r.has_value();
    if (ok) r->reset();
    const double took = msSince(t0);
    return ok ? took : -1;
  };
  int status = 1;
  // The daemon is started by the first pass and stays warm for the rounds.
  if (once() < 0) {
    std::printf("init: the first start failed\n");
  } else if (tmux.empty()) {
    std::printf("init: no tmux on PATH\n");
  } else {
    auto peer = [&]() -> double {
      const auto t0 = Clock::now();
      const bool ok = bench::runBare({tmux, "-L", sock, "-f", "/dev/null", "new-session", "-d", "sleep 3600"}) &&
                      bench::runBare({tmux, "-L", sock, "kill-server"});
      return ok ? msSince(t0) : -1;
    };
    auto p = bench::pairedRounds(rounds, once, peer);
    const double ours = median(p.ours), theirs = median(p.theirs);
    std::printf("init x%d (%d failed): initResources(localhost)+teardown p50 %.2f ms p99 %.2f ms; tmux new-session -d "
                "+ kill-server p50 %.2f ms p99 %.2f ms; ratio %.2f; goal at most 50 ms and at most 1.5: %s\n",
                rounds, p.failed, ours, bench::percentile(p.ours, 0.99), theirs, bench::percentile(p.theirs, 0.99),
                ours / std::max(theirs, 1e-9), ours <= 50.0 && ours <= 1.5 * theirs ? "met" : "not met");
    status = p.failed == 0 ? 0 : 1;
  }
  (void)bench::runBare({kel, "daemon", "--stop"});
  (void)bench::runBare({tmux, "-L", sock, "kill-server"});
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}

// ---- recovery ----

struct FailureMark {
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> at_ns{0};
};

void onReachability(void* userdata, orchestrator::ChannelReachabilityEvent event, orchestrator::ChannelReachabilityOrigin) {
  auto* mark = static_cast<FailureMark*>(userdata);
  if (event != orchestrator::ChannelReachabilityEvent::transport_failure) return;
  if (mark->armed.exchange(false)) mark->at_ns = Clock::now().time_since_epoch().count();
}

int benchRecovery(const std::string& kel, int rounds) {
  if (::geteuid() != 0) {
    std::printf("recovery: needs root to create the remote account\n");
    return 0;
  }
  const std::string root = bench::privateDir("start-recovery");
  if (root.empty()) return 1;
  ::chmod(root.c_str(), 0755);
  const std::string user = "kelbs" + std::to_string(::getpid() % 100000);
  const std::string rhome = root + "/rhome";
  const std::string home = root + "/home";
  auto shell = [](const std::string& command) { return std::system(command.c_str()); };
  shell("userdel -f " + user + " >/dev/null 2>&1");
  if (shell("useradd -M -d " + rhome + " -s /bin/sh " + user + " && usermod -p '*' " + user) != 0) {
    std::printf("recovery: useradd failed\n");
    return 1;
  }
  fs::create_directories(rhome + "/.ssh");
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  std::ofstream(rhome + "/.ssh/environment") << "PATH=/usr/bin:/bin\n";
  shell("chown -R " + user + " " + rhome);
  int status = 1;
  {
    test::LoopbackSshd sshd(user);
    setVar(env_vars::Var::KEL_HOME, home);
    setVar(env_vars::Var::HOME, root);
    setVar(env_vars::Var::KEL_REMOTE_HOME, "~/.kel-t");
    setVar(env_vars::Var::KEL_BINARY_PATH, kel);
    bench::benchSshEnvironment(sshd.config());
    auto owner = sshd.ready() ? ssh_master_owner::Service::start(home, io_ctx::systemClock())
                              : name_refusal::Refused<std::unique_ptr<ssh_master_owner::Service>>(fail(Error::Unexpected));
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    auto built = owner ? orchestrator::SessionOrchestrator::init("loop", opts)
                       : Result<std::unique_ptr<orchestrator::SessionOrchestrator>>(fail(owner.error()));
    bool ready = false;
    if (built) {
      Quiet quiet;
      (*built)->recovery_text->finishStart();
      ready = (*built)->connectCapturingWithSelection(nullptr, nullptr) &&
              (*built)->ensureDeployedWithPhaseLog(nullptr, orchestrator::Preparation::skip) &&
              (*built)->shellListSnapshotWithOrigin(orchestrator::ChannelReachabilityOrigin::genuine_use);
    }
    if (!sshd.ready()) {
      std::printf("recovery: no loopback sshd: %s\n", sshd.error().c_str());
    } else if (!ready) {
      std::printf("recovery: the remote road did not come up: %s\n",
                  built ? "connect, deploy or first list failed" : errorName(built.error()).data());
    } else {
      orchestrator::SessionOrchestrator& o = **built;
      FailureMark mark;
      o.setChannelReachabilityObserver(onReachability, &mark);
      const std::string remote = *o.remote_sock_path;
      std::string control;
      o.recovery_mutex.lock();
      if (auto socket = o.ssh_pool->controlSocketFor("loop")) control = (*socket)->path;
      o.recovery_mutex.unlock();
      std::vector<double> ours, whole, theirs;
      int failed = 0;
      for (int i = 0; i < rounds; ++i) {
        // Past the window in which the last recovery's outcome is reused.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        o.recovery_mutex.lock();
        const std::string local = o.rpc_tunnel ? o.rpc_tunnel->socket_path : std::string();
        o.recovery_mutex.unlock();
        if (local.empty() ||
            !bench::runBare({"/usr/bin/ssh", "-F", sshd.config(), "-S", control, "-O", "cancel", "-L",
                             local + ":" + remote, "loop"})) {
          ++failed;
          continue;
        }
        mark.at_ns = 0;
        mark.armed = true;
        const auto t0 = Clock::now();
        Result<std::string> listed = fail(Error::Unexpected);
        {
          Quiet quiet;
          listed = o.shellListSnapshotWithOrigin(orchestrator::ChannelReachabilityOrigin::genuine_use);
        }
        const auto t1 = Clock::now();
        mark.armed = false;
        if (!listed || mark.at_ns == 0) {
          ++failed;
        } else {
          whole.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          ours.push_back(std::chrono::duration<double, std::milli>(t1.time_since_epoch() -
                                                                   Clock::duration(mark.at_ns.load()))
                             .count());
        }

        // The peer: a new forward on the same master and a first connect.
        const std::string peer_sock = root + "/peer-" + std::to_string(i) + ".sock";
        const std::string spec = peer_sock + ":" + remote;
        const auto p0 = Clock::now();
        bool ok = bench::runBare({"/usr/bin/ssh", "-F", sshd.config(), "-S", control, "-O", "forward", "-L", spec, "loop"});
        if (ok) {
          auto c = rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(peer_sock), 5000,
                                                                rpc_client::ReadBudget::millis(5000));
          ok = c && c->version();
          if (c) c->close();
        }
        const double took = msSince(p0);
        (void)bench::runBare({"/usr/bin/ssh", "-F", sshd.config(), "-S", control, "-O", "cancel", "-L", spec, "loop"});
        ::unlink(peer_sock.c_str());
        if (ok) {
          theirs.push_back(took);
        } else {
          ++failed;
        }
      }
      o.clearChannelReachabilityObserver();
      const double a = median(ours), b = median(theirs);
      const double bound = 1.5 * b + 100.0;
      std::printf("recovery x%d (%d failed): failed exchange to retried reply p50 %.1f ms p99 %.1f ms (whole call p50 "
                  "%.1f ms); ssh -O forward -L + first connect and version p50 %.1f ms p99 %.1f ms; ratio %.2f; goal "
                  "1.5 x peer + 100 ms = %.1f ms: %s\n",
                  rounds, failed, a, bench::percentile(ours, 0.99), median(whole), b, bench::percentile(theirs, 0.99),
                  a / std::max(b, 1e-9), bound, a <= bound ? "met" : "not met");
      status = failed == 0 ? 0 : 1;
    }
    built = fail(Error::Unexpected);
    shell("su -s /bin/sh " + user + " -c 'KEL_HOME=" + rhome + "/.kel-t " + rhome +
          "/.kel-t/bin/keld daemon --stop' >/dev/null 2>&1");
  }
  shell("userdel -f " + user + " >/dev/null 2>&1");
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string kel = fs::absolute(bench::kelBinary()).string();
  const std::string part = argc > 2 ? argv[2] : "";
  const int init = part.empty() || part == "init" ? benchInit(kel, rounds) : 0;
  const int recovery = part.empty() || part == "recovery" ? benchRecovery(kel, rounds) : 0;
  return init == 0 && recovery == 0 ? 0 : 1;
}
