// The RPC tunnel side by side with its bare peers, over one ControlMaster on
// a loopback sshd (tests/support/loopback_sshd.h), leased from an owner
// service in this process, forwarding to a home served in this process
// (tests/support/served_home.h):
//
//   dial:    2,000 connectWithProof + version + close on a proven forward,
//            interleaved with 2,000 bare connects + version + close on the
//            same socket; p50 and p99 of both and the difference (goal: the
//            proof adds at most 0.5 ms at p50).
//   forward: 50 forwardRpcWithVerifier + teardown (the forward cancelled),
//            interleaved with 50 bare `ssh -S <socket> -O forward -L
//            <tunnel socket>:<remote socket>` + `-O cancel`; p50 of both and
//            the ratio (goal: at most 2x).
//
// Needs /usr/sbin/sshd and /usr/bin/ssh; as root it creates /run/sshd.
//
// Figures of the debug build (AddressSanitizer) on the shared 15-core
// machine while other engineers built (one run):
//   dial:    proven p50 4.02 ms p99 25.2 ms, bare p50 3.97 ms p99 22.1 ms;
//            0.05 ms added at p50
//   forward: kel p50 187 ms, bare pair p50 124 ms; ratio 1.50
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "remote/tunnel.h"
#include "ssh/ssh_pool.h"
#include "bench_ssh.h"
#include "support/loopback_sshd.h"
#include "support/served_home.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;
using bench::percentile;
constexpr int kDials = 2000;
constexpr int kForwards = 50;

}  // namespace

int main() {
  test::LoopbackSshd sshd;
  if (!sshd.ready()) {
    std::printf("tunnel: no loopback sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  const std::string home = bench::privateDir("tunnel-h");
  const std::string remote = bench::privateDir("tunnel-r");
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  ::setenv(env_vars::name(env_vars::Var::KEL_SSH_CONFIG).data(), sshd.config().c_str(), 1);
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());
  int status = 1;
  {
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    test::ServedDaemon daemon(remote);
    ssh::Pool pool(ssh::PoolRole::client, home);
    auto leased = owner ? pool.ensureMasterWithSelection("box") : Result<ssh::PoolEnsureResult>(fail(owner.error()));
    auto made = leased ? tunnel::forwardRpcWithVerifier({"box", remote + "/kel.sock"}, pool, {})
                       : Result<std::unique_ptr<tunnel::Tunnel>>(fail(leased.error()));
    if (!daemon.ok() || !made) {
      std::printf("tunnel: no tunnel: %s\n", made ? "no served home" : errorName(made.error()).data());
    } else {
      tunnel::Tunnel& t = **made;
      std::vector<double> proven, plain;
      int failed = 0;
      for (int i = 0; i < kDials; ++i) {
        auto t0 = Clock::now();
        auto c = t.mux_forward->connectWithProof(t.socket_path, 5000, rpc_client::ReadBudget::millis(5000), false);
        if (!c || !c->version()) ++failed;
        if (c) c->close();
        proven.push_back(msSince(t0));
        t0 = Clock::now();
        auto b = rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(t.socket_path), 5000,
                                                              rpc_client::ReadBudget::millis(5000));
        if (!b || !b->version()) ++failed;
        if (b) b->close();
        plain.push_back(msSince(t0));
      }
      std::printf("dial+version x%d (%d failed): proven p50 %.3f ms p99 %.3f ms; bare p50 %.3f ms p99 %.3f ms; "
                  "added at p50 %.3f ms (goal at most 0.5 ms); ratio p50 %.2f\n",
                  kDials, failed, percentile(proven, 0.5), percentile(proven, 0.99), percentile(plain, 0.5),
                  percentile(plain, 0.99), percentile(proven, 0.5) - percentile(plain, 0.5),
                  percentile(proven, 0.5) / std::max(percentile(plain, 0.5), 1e-9));
      made->reset();

      const std::string control = *pool.controlSocketPath("box");
      std::vector<double> ours, theirs;
      failed = 0;
      for (int i = 0; i < kForwards; ++i) {
        auto t0 = Clock::now();
        auto f = tunnel::forwardRpcWithVerifier({"box", remote + "/kel.sock"}, pool, {});
        if (!f) ++failed;
        f = Result<std::unique_ptr<tunnel::Tunnel>>(nullptr);
        ours.push_back(msSince(t0));
        std::array<std::uint8_t, 8> nonce{};
        io_ctx::randomBytes(nonce.data(), nonce.size());
        std::string local = home + "/run/tunnels/s/";
        hex::appendLower(local, nonce.data(), nonce.size());
        local += ".sock";
        const std::string spec = local + ":" + remote + "/kel.sock";
        t0 = Clock::now();
        if (!bench::runBare({"/usr/bin/ssh", "-F", sshd.config(), "-S", control, "-O", "forward", "-L", spec, "box"})) ++failed;
        if (!bench::runBare({"/usr/bin/ssh", "-F", sshd.config(), "-S", control, "-O", "cancel", "-L", spec, "box"})) ++failed;
        theirs.push_back(msSince(t0));
        ::unlink(local.c_str());
      }
      std::printf("forward+cancel x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; bare pair p50 %.2f ms p99 %.2f ms; "
                  "ratio p50 %.2f (goal at most 2)\n",
                  kForwards, failed, percentile(ours, 0.5), percentile(ours, 0.99), percentile(theirs, 0.5),
                  percentile(theirs, 0.99), percentile(ours, 0.5) / std::max(percentile(theirs, 0.5), 1e-9));
      status = 0;
    }
  }
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(remote);
  return status;
}
