// The remote deploy road side by side with the bare OpenSSH sequences it
// stands for, on a loopback sshd (tests/support/loopback_sshd.h) logged into
// as this account, the master leased from an owner service in this process,
// the remote home ~/.kel-bench-deploy-<pid> (removed at the end, its daemon
// stopped) and the given kel as the payload:
//
//   warm: passes of the road to an up-to-date host (construction, connection,
//         the deploy pipeline: inspection, the version gate, the daemon
//         ensure, the tunnel and verification), interleaved with the same
//         number of `ssh -S <socket> box true` as the pass ran remote
//         commands, plus one `ssh -O forward -L` (its cancel untimed), over
//         a ControlMaster of the bench's own; p50 of both and the ratio
//         (goal: at most 1.5).
//   cold: first passes onto an emptied remote home: the binary_deploy phase
//         (inspection, preflights, the upload and the launcher publication)
//         against `scp` of the same payload over the same master; p50 of
//         both and the ratio (goal: at most 1.3).
//
// Every ssh, the road's and the peers', runs through one wrapper first on
// PATH that counts it (configuration dumps, `ssh -G`, are not counted as
// remote commands), so both sides pay the same shell start.
//
// Figures of the release build, cores 2-14, with the 16 MB release kel as
// payload, the build before the warm-pass cuts and after them side by side,
// 15 rounds each: at load 14-27 warm p50 544 / 614 ms running 8 remote
// commands and 6 control requests beside a raw sequence of 92 / 96 ms
// (5.90x / 6.40x) before, 330 / 165 ms running 6 and 3 beside 76 / 65 ms
// (4.37x / 2.53x) after; cold binary_deploy 314 / 257 ms beside scp 91 / 90
// ms before (3.45x / 2.84x), 370 / 225 ms beside 97 / 78 ms after (3.83x /
// 2.89x): the machine's load moved more than the road. A warm
// pass now: the lease (two `ssh -G`, the marker receipt's fsync, the owner's
// `-O check` and ride of `true`), uname with the payload read and hashed
// beside it, one run for the app-binding probe and the inspection (the
// installed keld's digest proven by its identity and echoed by the host
// once this process has hashed it), the running daemon's forward and
// version (the forward kept as the pass's tunnel), the writable check, the
// hash check (a stat against the proven identity), the ensure and the
// tunnel's verification. What stays above the raw sequence is per command:
// three owner round trips, the creator check and the remote wrapper's
// shells (bash, sh, setsid sh) against the peer's single `bash -c true`;
// the cold road's upload costs about scp's time and the launcher
// publication (its stage hash, copy and fsyncs) comes on top.
//
// Usage: kel_bench_orchestrator_deploy KEL_BINARY [ROUNDS]
// Needs /usr/sbin/sshd, /usr/bin/ssh and /usr/bin/scp; as root it creates
// /run/sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "base/phase_timer.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "remote/orchestrator.h"
#include "bench_ssh.h"
#include "support/loopback_sshd.h"

namespace {

using namespace kel;
using bench::Clock;
using bench::msSince;

double median(const std::vector<double>& v) { return bench::percentile(v, 0.5); }

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Standard error silenced while the road writes its trace lines.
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

struct Pass {
  bool ok = false;
  double wall_ms = 0;
  std::size_t remote_commands = 0;
  std::size_t control_requests = 0;
  std::optional<std::uint64_t> binary_deploy_ms;
};

Pass roadPass(const std::string& count_file) {
  Pass pass;
  const std::size_t before = readLines(count_file).size();
  auto log = phase_timer::PhaseLog::init();
  const auto t0 = Clock::now();
  {
    Quiet quiet;
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    auto built = orchestrator::SessionOrchestrator::init("box", opts);
    if (built) {
      auto connected = (*built)->connectCapturingWithSelection(nullptr, nullptr);
      pass.ok = connected && (*built)->ensureDeployedWithPhaseLog(log.get(), orchestrator::Preparation::skip);
      pass.wall_ms = msSince(t0);
      const auto lines = readLines(count_file);
      for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string words = " " + lines[i] + " ";
        if (words.find(" -G ") != std::string::npos) continue;  // a configuration dump runs nothing remotely
        (words.find(" -O ") != std::string::npos ? pass.control_requests : pass.remote_commands)++;
      }
    }
  }
  for (std::size_t i = 0; i < log->retainedCount(); ++i) {
    auto e = log->retained(i);
    if (!e) continue;
    if (const auto* end = std::get_if<phase_timer::PhaseEnd>(&*e); end && end->name == phase_timer::Phase::binary_deploy) {
      pass.binary_deploy_ms = end->duration_ms;
    }
  }
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s KEL_BINARY [ROUNDS]\n", argv[0]);
    return 2;
  }
  // Absolute: a relative KEL_BINARY_PATH is not taken, and the road would
  // then deploy this bench itself, which runs again on the "remote" side.
  std::error_code absolute_error;
  const std::string payload = std::filesystem::absolute(argv[1], absolute_error).string();
  if (absolute_error || !std::filesystem::is_regular_file(payload)) {
    std::printf("orchestrator_deploy: no payload at %s\n", argv[1]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  test::LoopbackSshd sshd;
  if (!sshd.ready()) {
    std::printf("orchestrator_deploy: no loopback sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/kel-bench-deploy-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string home = work + "/home";
  const std::string bin = work + "/bin";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(bin);
  ::chmod(home.c_str(), 0700);
  const std::string count_file = work + "/ssh-commands";
  const std::string wrapper = bin + "/ssh";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" << count_file << "\nexec /usr/bin/ssh \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  const std::string remote_name = ".kel-bench-deploy-" + std::to_string(::getpid());
  auto set = [](env_vars::Var v, const std::string& value) { ::setenv(env_vars::name(v).data(), value.c_str(), 1); };
  set(env_vars::Var::KEL_HOME, home);
  set(env_vars::Var::KEL_SSH_CONFIG, sshd.config());
  set(env_vars::Var::KEL_REMOTE_HOME, "~/" + remote_name);
  set(env_vars::Var::KEL_BINARY_PATH, payload);
  set(env_vars::Var::PATH, bin + ":/usr/bin:/bin");
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());

  const std::string own_master = work + "/cm.sock";
  auto ssh = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {wrapper, "-F", sshd.config()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bench::runBare(argv);
  };
  const std::string reset_remote = "KEL_HOME=\"$HOME/" + remote_name + "\" \"$HOME/" + remote_name +
                                   "/bin/keld\" daemon --stop >/dev/null 2>&1; rm -rf \"$HOME/" + remote_name + "\"";
  int status = 1;
  {
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
    if (!owner) {
      std::printf("orchestrator_deploy: no owner service: %s\n", errorName(owner.error()).data());
    } else if (!ssh({"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-o", "ControlPath=" + own_master, "-fN",
                     "box"})) {
      std::printf("orchestrator_deploy: the bench's own master did not start\n");
    } else {
      // ---- cold ----
      std::vector<double> cold, scp;
      int failed = 0;
      std::string master;
      for (int i = 0; i < rounds; ++i) {
        ssh({"-S", own_master, "box", reset_remote});
        Pass p = roadPass(count_file);
        if (!p.ok || !p.binary_deploy_ms) {
          ++failed;
        } else {
          cold.push_back(static_cast<double>(*p.binary_deploy_ms));
        }
        if (master.empty()) {
          ssh::Pool pool(ssh::PoolRole::client, home);
          if (auto path = pool.controlSocketPath("box")) master = *path;
        }
        // scp's original protocol: the bench's sshd serves no sftp
        // subsystem, and a failed copy is counted, not timed.
        const auto t0 = Clock::now();
        if (bench::runBare({"/usr/bin/scp", "-q", "-O", "-F", sshd.config(), "-o", "ControlMaster=no", "-o",
                            "ControlPath=" + master, "-S", wrapper, payload, "box:" + remote_name + "/scp-copy"})) {
          scp.push_back(msSince(t0));
        } else {
          ++failed;
        }
      }
      std::printf("cold x%d (%d failed): binary_deploy p50 %.1f ms; scp of the payload p50 %.1f ms; ratio %.2f (goal at "
                  "most 1.3)\n",
                  rounds, failed, median(cold), median(scp), median(cold) / std::max(median(scp), 1e-9));

      // ---- warm ----
      std::vector<double> warm, raw;
      std::vector<double> commands, requests;
      failed = 0;
      for (int i = 0; i < rounds; ++i) {
        Pass p = roadPass(count_file);
        if (!p.ok) ++failed;
        warm.push_back(p.wall_ms);
        commands.push_back(static_cast<double>(p.remote_commands));
        requests.push_back(static_cast<double>(p.control_requests));
        const std::string spec = work + "/fwd-" + std::to_string(i) + ".sock:/tmp/kel-bench-absent.sock";
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < p.remote_commands; ++k) {
          if (!ssh({"-S", own_master, "box", "true"})) ++failed;
        }
        if (!ssh({"-S", own_master, "-O", "forward", "-L", spec, "box"})) ++failed;
        raw.push_back(msSince(t0));
        ssh({"-S", own_master, "-O", "cancel", "-L", spec, "box"});
      }
      std::printf("warm x%d (%d failed): road p50 %.1f ms running %.0f remote commands and %.0f control requests; raw "
                  "`ssh -S` sequence p50 %.1f ms; ratio %.2f (goal at most 1.5)\n",
                  rounds, failed, median(warm), median(commands), median(requests), median(raw),
                  median(warm) / std::max(median(raw), 1e-9));
      status = failed == 0 ? 0 : 1;
      ssh({"-S", own_master, "box", reset_remote});
      ssh({"-S", own_master, "-O", "exit", "box"});
    }
  }
  std::filesystem::remove_all(work);
  return status;
}
