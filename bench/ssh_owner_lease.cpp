// The owner service's leases side by side with OpenSSH's own checks, on a
// loopback sshd (tests/support/loopback_sshd.h), the service in this
// process, in one run:
//
//   renewal: 10,000 acquires with a held lease ("inventory" true, the warm
//            proof matching) on one owner connection, interleaved with
//            1,000 `ssh -S <socket> -O check box` against the same master
//            (one after every tenth renewal); p50 and p99 of both and how
//            many times faster the renewal is (goal: p50 at most 0.2 ms and
//            at least 20x faster).
//   cold:    a client pool's first acquire of a destination on a fresh home
//            and service, to "changed" with a master spawned (the creator
//            binding and the destination's identity resolved beforehand),
//            interleaved with `ssh -M -S <tmp socket> -N -f box` followed by
//            a successful `-O check`; p50 of both (goal: at most 1.2x the
//            bare start plus 30 ms).
//
// Figures of the release build on the shared 15-core machine while other
// engineers built (load 28, one run):
//   renewal: kel p50 0.186 ms p99 1.87 ms, ssh -O check p50 14.3 ms;
//            76.7x faster
//   cold:    kel p50 559 ms, openssh p50 406 ms; 1.38x (limit 518 ms)
// Later, load 16-18, cores 2-14, 20 rounds each:
//   renewal: kel p50 0.116 ms p99 0.477 ms, ssh -O check p50 6.78 ms;
//            58.3x faster
//   cold:    kel p50 297 ms, openssh p50 203 ms; 1.46x (limit 274 ms);
//            with the socket wait's first steps short, kel p50 272 ms,
//            openssh p50 191 ms; 1.42x (limit 259 ms). A traced round spent
//            208 ms of its 659 ms in the fsync of the owner marker's
//            temporary file on the busy disk: the durable writes are most
//            of the gap on this machine.
// With the socket looked for every 1 to 5 ms, load 28-31, cores 2-14, 15
// rounds each: cold kel p50 532.9 / 471.8 ms, openssh p50 361.9 / 320.3 ms;
// 1.47x / 1.47x (limit 464 / 414 ms); renewal p50 0.162 ms, 92.9x faster.
// Besides the master a cold acquire runs `ssh -G` four times (the client's
// identity, the owner's check of it, the destination checks before and
// after the spawn), the evidence command and the two-stage probe, and syncs
// the marker receipt twice (pending, then bound); a warm acquire syncs once.
// The check before the spawn now runs while the receipts are synced and the
// one after it while the master is probed, and the socket is seen when it is
// bound. Load 21-39, cores 11-13, 25 rounds, three runs beside the code
// before: cold kel p50 343-350 ms against 363-383 ms, openssh 237-238 ms
// against 239-247 ms; 1.44-1.47x against 1.50-1.56x (limit 314-315 ms).
// Timed inside the owner (all but the master's own wait for its socket),
// p50 104-115 ms against 126-128 ms; the socket is seen 0.4-1.1 ms after its
// bind, 3.3 ms before. What is left past the limit is mostly the session
// stage of the probe (about 60 ms at this load) and the marker's two syncs.
//
// Usage: kel_bench_ssh_owner_lease [COLD_ROUNDS] (default 10).
// Needs /usr/sbin/sshd and /usr/bin/ssh; as root it creates /run/sshd.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "bench_ssh.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_pool.h"
#include "support/loopback_sshd.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;
using bench::percentile;
constexpr int kRenewals = 10000;
constexpr int kChecksEvery = 10;
constexpr std::int64_t kDeadlineMs = 600000;

bool renewalRounds(const test::LoopbackSshd& sshd) {
  const std::string home = bench::privateDir("lease-warm");
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  bool ok = false;
  {
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    ssh::Pool pool(ssh::PoolRole::client, home);
    pool.ssh_config = sshd.config();
    auto leased =
        owner ? pool.ensureMasterWithSelection("box") : Result<ssh::PoolEnsureResult>(fail(owner.error()));
    auto context = leased ? pool.ownerContext("box") : Result<ssh_owner_wire::Context>(fail(leased.error()));
    auto sock = context ? pool.controlSocketPath("box") : Result<std::string>(fail(context.error()));
    if (!sock || !pool.owner_client) {
      std::printf("renewal: no leased master: %s\n", sock ? "no owner connection" : errorName(sock.error()).data());
    } else {
      ssh_owner_client::Client& client = *pool.owner_client;
      std::optional<ssh_owner_client::Client::HeldLease> held;
      {
        std::lock_guard l(pool.mutex);
        held = pool.leases.at("box").held;
      }
      context->inventory = true;
      context->deadline_ms = io_ctx::systemClock().wallMs() + kDeadlineMs;
      const std::int64_t deadline = io_ctx::MonotonicMs::now().plus(kDeadlineMs).value();
      // The first inventory acquire proves the master and leaves the warm
      // proof every later renewal is answered from.
      auto first = client.acquire(*context, deadline, held);
      if (!first) {
        std::printf("renewal: the first inventory acquire failed: %s\n", errorName(first.error()).data());
      } else {
        const std::vector<std::string> peer{"/usr/bin/ssh", "-F", sshd.config(), "-S", *sock, "-O", "check", "box"};
        std::vector<double> ours, theirs;
        int failed = 0;
        for (int i = 0; i < kRenewals; ++i) {
          const auto t0 = Clock::now();
          auto r = client.acquire(*context, deadline, held);
          ours.push_back(msSince(t0));
          if (!r || r->reuse != ssh_owner_wire::Reuse::ready || r->lease != held->lease) ++failed;
          if (i % kChecksEvery == 0) {
            const auto t1 = Clock::now();
            if (!bench::runBare(peer)) ++failed;
            theirs.push_back(msSince(t1));
          }
        }
        const double p50 = percentile(ours, 0.5), peer50 = percentile(theirs, 0.5);
        std::printf("warm renewal x%d (%d failed): kel p50 %.3f ms p99 %.3f ms; ssh -O check x%zu p50 %.2f ms "
                    "p99 %.2f ms; faster by %.1fx (goal p50 at most 0.2 ms and at least 20x)\n",
                    kRenewals, failed, p50, percentile(ours, 0.99), theirs.size(), peer50,
                    percentile(theirs, 0.99), peer50 / std::max(p50, 1e-9));
        ok = failed == 0;
      }
      pool.release("box");
    }
  }
  std::filesystem::remove_all(home);
  return ok;
}

// A client pool's first acquire of "box" on a fresh home and service; its
// wall time in ms, or a negative value when it failed.
double coldAcquire(const test::LoopbackSshd& sshd) {
  const std::string home = bench::privateDir("lease-cold");
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  double took = -1;
  {
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    ssh::Pool pool(ssh::PoolRole::client, home);
    pool.ssh_config = sshd.config();
    if (owner && pool.ownerContext("box")) {
      const auto t0 = Clock::now();
      auto made = pool.ensureMasterWithSelection("box");
      if (made && *made == ssh::PoolEnsureResult::rebuilt) took = msSince(t0);
      if (!made) std::printf("cold: %s\n", errorName(made.error()).data());
      pool.release("box");
    }
  }
  std::filesystem::remove_all(home);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int cold_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test::LoopbackSshd sshd;
  if (!sshd.ready()) {
    std::printf("ssh_owner_lease: no loopback sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  bench::benchSshEnvironment(sshd.config());
  const bool renewed = renewalRounds(sshd);

  const auto cold = bench::pairedRounds(
      cold_rounds, [&] { return coldAcquire(sshd); }, [&] { return bench::openSshColdMaster(sshd.config(), "box"); });
  const double p50 = percentile(cold.ours, 0.5), peer50 = percentile(cold.theirs, 0.5);
  std::printf("cold acquire x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; openssh -M -N -f + -O check p50 %.2f ms "
              "p99 %.2f ms; ratio p50 %.2f, limit 1.2x + 30 ms = %.2f ms (%s)\n",
              cold_rounds, cold.failed, p50, percentile(cold.ours, 0.99), peer50, percentile(cold.theirs, 0.99),
              p50 / std::max(peer50, 1e-9), 1.2 * peer50 + 30, p50 <= 1.2 * peer50 + 30 ? "met" : "not met");
  return renewed && cold.failed == 0 ? 0 : 1;
}
