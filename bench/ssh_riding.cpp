// The riding road side by side with OpenSSH's own, over one ControlMaster on
// a loopback sshd (tests/support/loopback_sshd.h):
//
//   ride: 200 runs of `echo ok` as a riding session command through
//         RidingCommand::start (creator check, start check, threaded engine),
//         interleaved with 200 of OpenSSH's own ride of the same master,
//         `ssh -S <sock> -o ControlMaster=no box echo ok`, spawned and
//         collected bare; p50 and p99 of both and the difference (goal: at
//         most 2 ms added at p50).
//   -G:   200 runs of `ssh -G box` through resolveCommandAlloc and the
//         polling engine against the bare command (goal: at most 1 ms added
//         at p50).
//
// Needs /usr/sbin/sshd and /usr/bin/ssh; as root it creates /run/sshd.
//
// Figures of the release build on the shared 15-core machine while seven
// other engineers built (one run each):
//   ride: kel p50 29.1 ms p99 63.6 ms, openssh p50 28.1 ms p99 63.3 ms;
//         0.95 ms added at p50
//   -G:   kel p50 11.7 ms p99 32.5 ms, bare p50 11.4 ms p99 31.9 ms;
//         0.35 ms added at p50 (before the polling engine woke on the
//         child's pidfd it slept out 20 ms ticks once both pipes had
//         closed: 19 ms added)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_target.h"
#include "bench_ssh.h"
#include "support/loopback_sshd.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;
using bench::percentile;
constexpr int kRuns = 200;

}  // namespace

int main() {
  test::LoopbackSshd sshd;
  if (!sshd.ready()) {
    std::printf("ssh_riding: no loopback sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/kel-bench-ssh-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  if (!ssh::ensurePrivateSocketDirectory(home + "/ssh/o2")) return 1;
  const std::string sock_path = home + "/ssh/o2/0123456789abcdef.sock";
  ssh::Digest digest{};
  digest.fill(0x42);
  auto image = ssh_executable::Image::capture("/usr/bin/ssh");
  if (!image) return 1;
  auto socket = *ssh::ControlSocket::mint(sock_path, digest);
  socket.creator = ssh_executable::Binding{*image, {}};

  ssh_command::SshCommandBuilder m;
  m.executable = *image;
  m.host = "box";
  m.ssh_config = sshd.config();
  m.control = {ssh_command::Control::Kind::master, &socket};
  m.no_command = m.key_only_auth = m.foreground_master = true;
  m.control_persist = "no";
  m.connect_timeout = "10";
  auto master_argv = m.buildWithEnv();
  if (!master_argv) return 1;
  process_compat::Child master(master_argv->argv);
  master.stdin_behavior = master.stdout_behavior = master.stderr_behavior = process_compat::StdIo::Ignore;
  if (!master.spawn()) return 1;
  for (int i = 0; i < 1500 && !std::filesystem::exists(sock_path); ++i) io_ctx::sleepMs(20);
  struct stat st {};
  if (::stat(sock_path.c_str(), &st) != 0) {
    std::printf("ssh_riding: the master did not bind its socket\n");
    return 1;
  }
  const __int128 ct = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  std::ofstream(sock_path + ".identity", std::ios::binary) << ssh::control_receipt::render(digest, st.st_ino, ct);

  ssh_command::SshCommandBuilder s;
  s.executable = *image;
  s.host = "box";
  s.ssh_config = sshd.config();
  s.remote_command = "echo ok";
  s.refuse_pty = s.clear_forwardings = s.batch_mode = true;
  auto rc = s.buildRiding({&socket, ssh_command::Role::session});
  if (!rc) return 1;
  const std::vector<std::string> peer{"/usr/bin/ssh", "-S", sock_path, "-o", "ControlMaster=no", "-F", sshd.config(),
                                      "box", "echo ok"};
  std::vector<double> ours, theirs;
  int failed = 0;
  std::string out;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto r = rc->start(ssh_command::BoundedStart{65536, 30000, ssh::ChildScope::child});
    ours.push_back(msSince(t0));
    if (!r || r->stdout_bytes != "ok\n") ++failed;
    t0 = Clock::now();
    if (!bench::runBare(peer, &out) || out != "ok\n") ++failed;
    theirs.push_back(msSince(t0));
  }
  std::printf("ride x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; openssh p50 %.2f ms p99 %.2f ms; "
              "added at p50 %.2f ms (goal at most 2 ms)\n",
              kRuns, failed, percentile(ours, 0.5), percentile(ours, 0.99), percentile(theirs, 0.5),
              percentile(theirs, 0.99), percentile(ours, 0.5) - percentile(theirs, 0.5));

  ssh_target::ConfigQuery q;
  q.executable = *image;
  q.alias = "box";
  q.config_path = sshd.config();
  std::vector<double> g_ours, g_bare;
  failed = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto c = ssh_target::resolveCommandAlloc(q);
    auto r = c ? ssh::runBoundedChildDetailed(c->argv, c->caller_env, 20000, 500, nullptr, ssh::ChildScope::child)
               : Result<ssh::RunResult>(fail(c.error()));
    g_ours.push_back(msSince(t0));
    if (!r || !ssh_target::parseSshG(r->stdout_bytes)) ++failed;
    t0 = Clock::now();
    if (!bench::runBare({"/usr/bin/ssh", "-G", "-F", sshd.config(), "--", "box"}, &out)) ++failed;
    g_bare.push_back(msSince(t0));
  }
  std::printf("ssh -G x%d (%d failed): kel p50 %.2f ms p99 %.2f ms; bare p50 %.2f ms p99 %.2f ms; "
              "added at p50 %.2f ms (goal at most 1 ms)\n",
              kRuns, failed, percentile(g_ours, 0.5), percentile(g_ours, 0.99), percentile(g_bare, 0.5),
              percentile(g_bare, 0.99), percentile(g_ours, 0.5) - percentile(g_bare, 0.5));
  master.kill();
  std::filesystem::remove_all(home);
  return 0;
}
