// Shell verbs on another host side by side with OpenSSH's own round trip over
// the same kept ControlMaster, on a loopback sshd (tests/support/loopback_sshd.h)
// logged into as a throwaway account with its own kel home:
//
//   history: `kel history lo/<id> --tail 100`, interleaved with
//            `ssh -S <master> -o ControlMaster=no lo true`;
//   send:    `kel send lo/<id> --enter -- true`, interleaved the same way;
//   ls:      `kel ls` across 4 aliases of the host (4 hosts to kel, each
//            with a master of its own, walked in parallel), beside `kel ls
//            lo` alone.
//
// Each figure is the wall time of one client process from start to exit;
// p50 and p99 of each and the ratios kel / ssh (goal: within 1.5x of the
// bare round trip) and ls-4 / ls-1 (goal: about the slowest host, not the
// sum: near 1, far from 4). Root only (the account is created and removed).
//
// Figures of the release build on the shared 15-core machine (cores 2-14,
// load about 23 from other engineers' builds), one run of 30 rounds beside
// the build before the two overlaps below:
//   history p50 36.5 ms, ssh p50 7.5 ms: ratio 4.84 (goal not met; the
//           build before: 46.9 ms, 6.22)
//   send    p50 37.3 ms, ssh p50 7.5 ms: ratio 4.95 (goal not met; 47.8 ms,
//           6.35)
//   ls-4    p50 65.3 ms, ls-1 p50 52.1 ms: ratio 1.25 (the hosts are walked
//           in parallel: about the slowest, not the sum)
// A remote verb starts six ssh processes where the peer starts one. The
// client runs one `ssh -G` (the connection identity that names the master's
// socket), `ssh -V` (whether this ssh can keep a session log) and the
// command; the home's owner service, asked for a lease, runs the other
// three: a fresh `ssh -G` (a cached configuration does not prove the digest
// the client named, so it resolves again), then `-O check` and the ride of
// `true` (its health probe of the master before it lends it). Each is a
// step the verb or the lease must take, and the lease waits for the
// client's `ssh -G`, the ride of `true` for the check, the command for the
// lease. What is free to overlap does: `ssh -V` runs while the master is
// leased, and the owner's `-O check` (it talks to the local master alone)
// while its `ssh -G` proves the destination. The critical path is four
// runs: about 4.5 ms for `ssh -G`, 5.5 for `-O check`, 9 for the ride of
// `true` and 9 for the command, plus the owner round trips.
//
// With a second kel binary (the build before a change), history and send
// of that binary run in the same rounds, interleaved, with a local home,
// daemon and master of its own and a remote home, daemon and shell of its
// own on the same server, and the ratios this / before are printed too:
// the machine's load moves both alike.
//
// Usage: kel_bench_remote_verbs <path to a kel binary> [rounds] [kel binary before]
#include <fcntl.h>
#include <pwd.h>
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
#include "support/loopback_sshd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kel::env_vars::Var;

void setVar(Var v, const char* value) { ::setenv(std::string(kel::env_vars::name(v)).c_str(), value, 1); }

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// fork, exec, stdout to `out`, stdin and stderr on /dev/null, wait.
int runArgv(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

struct Series {
  explicit Series(const char* n) : name(n) {}
  const char* name;
  std::vector<double> ms;
  int failed = 0;
  void print() const {
    std::printf("%-8s p50 %8.2f ms  p99 %8.2f ms  (%zu runs, %d failed)\n", name, percentile(ms, 0.5),
                percentile(ms, 0.99), ms.size(), failed);
  }
};

void timed(Series& s, const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  const int status = runArgv(argv);
  s.ms.push_back(msSince(t0));
  if (status != 0) ++s.failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s <kel binary> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string kel = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const std::string before = argc > 3 ? fs::absolute(argv[3]).string() : std::string();
  if (::geteuid() != 0) {
    std::printf("remote_verbs: needs root to create the remote account\n");
    return 1;
  }
  char tmpl[] = "/tmp/kel-bench-remote-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string user = "kelbr" + std::to_string(::getpid() % 100000);
  const std::string rhome = root + "/rhome";
  const std::string remote_home = rhome + "/.kel-t";
  const std::string local_home = root + "/local";
  const std::string before_home = root + "/local-before";
  const std::string remote_before = rhome + "/.kel-b";
  int rc = 1;
  shell("/usr/sbin/userdel -f " + user + " >/dev/null 2>&1");
  if (shell("/usr/sbin/useradd -M -d " + rhome + " -s /bin/sh " + user + " && /usr/sbin/usermod -p '*' " + user) != 0) {
    std::printf("remote_verbs: useradd failed\n");
    return 1;
  }
  auto asUserIn = [&](const std::string& home, const std::string& command) {
    return shell("/bin/su -s /bin/sh " + user + " -c 'cd / && HOME=" + rhome + " KEL_HOME=" + home +
                 " PATH=/usr/bin:/bin " + command + "' >/dev/null 2>&1");
  };
  auto asUser = [&](const std::string& command) { return asUserIn(remote_home, command); };
  {
    fs::create_directories(rhome + "/.ssh");
    fs::create_directories(remote_home + "/bin");
    fs::create_directories(local_home + "/account");
    ::chmod(local_home.c_str(), 0700);
    if (!before.empty()) {
      fs::create_directories(before_home + "/account");
      ::chmod(before_home.c_str(), 0700);
    }
    fs::copy_file(kel, remote_home + "/bin/keld");
    ::chmod((remote_home + "/bin/keld").c_str(), 0755);
    if (!before.empty()) {
      fs::create_directories(remote_before + "/bin");
      fs::copy_file(before, remote_before + "/bin/keld");
      ::chmod((remote_before + "/bin/keld").c_str(), 0755);
    }
    std::ofstream(rhome + "/.ssh/environment") << "PATH=/usr/bin:/bin\n";
    shell("chown -R " + user + " " + rhome);
    ::chmod(remote_home.c_str(), 0700);
    if (!before.empty()) ::chmod(remote_before.c_str(), 0700);

    kel::test::LoopbackSshd sshd(user);
    if (!sshd.ready()) {
      std::printf("remote_verbs: no loopback sshd: %s\n", sshd.error().c_str());
    } else {
      // Four aliases of the one server, each its own host to kel.
      std::ifstream in(sshd.config());
      std::string config((std::istreambuf_iterator<char>(in)), {});
      config.replace(config.find("Host box loop"), 13, "Host box loop lo lo2 lo3 lo4");
      const std::string ssh_config = root + "/ssh_config";
      std::ofstream(ssh_config) << config;
      std::string hosts;
      for (int i = 1; i <= 4; ++i) {
        const std::string name = i == 1 ? "lo" : "lo" + std::to_string(i);
        if (!hosts.empty()) hosts += ",";
        hosts += R"({"source_id":"h-)" + std::to_string(i) + R"(","display_name":")" + name + R"(","ssh_host":")" +
                 name + R"(","connected":true})";
      }
      std::ofstream(local_home + "/config.json") << R"({"version":1,"hosts":[)" << hosts << "]}";
      if (!before.empty()) {
        std::ofstream(before_home + "/config.json")
            << R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})";
      }
      // The before binary runs with everything of its own: local home and
      // daemon (run from that binary), remote home.
      auto useSide = [&](bool of_before) {
        const std::string& home = of_before ? before_home : local_home;
        setVar(Var::KEL_HOME, home.c_str());
        setVar(Var::HOME, (home + "/account").c_str());
        setVar(Var::KEL_BINARY_PATH, (of_before ? before : kel).c_str());
        setVar(Var::KEL_REMOTE_HOME, of_before ? "~/.kel-b" : "~/.kel-t");
      };
      setVar(Var::KEL_SSH_CONFIG, ssh_config.c_str());
      useSide(false);
      setVar(Var::PATH, "/usr/bin:/bin");
      ::unsetenv(std::string(kel::env_vars::name(Var::SSH_AUTH_SOCK)).c_str());
      ::unsetenv(std::string(kel::env_vars::name(Var::KEL_AGENT)).c_str());

      std::string made;
      bool ready = asUser(remote_home + "/bin/keld daemon --ensure") == 0 &&
                   runArgv({kel, "daemon", "--ensure"}) == 0;
      for (const char* host : {"lo", "lo2", "lo3", "lo4"}) {
        ready = ready && runArgv({kel, "up", "--no-attach", host}) == 0;
      }
      ready = ready && runArgv({kel, "new", "--no-attach", "lo", "--exec", "--", "sh", "-c",
                                "i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; exec sleep 3600"},
                               &made) == 0;
      std::string made_b;
      if (!before.empty()) {
        useSide(true);
        ready = ready && asUserIn(remote_before, remote_before + "/bin/keld daemon --ensure") == 0 &&
                runArgv({before, "daemon", "--ensure"}) == 0 && runArgv({before, "up", "--no-attach", "lo"}) == 0 &&
                runArgv({before, "new", "--no-attach", "lo", "--exec", "--", "sh", "-c",
                         "i=0; while [ $i -lt 200 ]; do echo line-$i; i=$((i+1)); done; exec sleep 3600"},
                        &made_b) == 0 &&
                made_b.size() >= 4;
        useSide(false);
      }
      std::string master;
      if (fs::exists(local_home + "/ssh/o2")) {
        for (const auto& e : fs::directory_iterator(local_home + "/ssh/o2")) {
          if (e.path().extension() == ".sock") master = e.path().string();
        }
      }
      if (!ready || made.size() < 4 || master.empty()) {
        std::printf("remote_verbs: setup failed (made '%s', master '%s')\n", made.c_str(), master.c_str());
      } else {
        const std::string target = made.substr(0, made.find('\n'));
        const std::string target_b = made_b.substr(0, made_b.find('\n'));
        const std::vector<std::string> bare{"/usr/bin/ssh", "-S", master, "-o", "ControlMaster=no", "-F",
                                            ssh_config,     "lo", "true"};
        Series history("history"), send("send"), ssh_h("ssh"), ssh_s("ssh"), ls4("ls-4"), ls1("ls-1");
        Series history_b("history-before"), send_b("send-before");
        for (int i = 0; i < rounds; ++i) {
          timed(history, {kel, "history", target, "--tail", "100"});
          timed(ssh_h, bare);
          if (!before.empty()) {
            useSide(true);
            timed(history_b, {before, "history", target_b, "--tail", "100"});
            useSide(false);
          }
          timed(send, {kel, "send", target, "--enter", "--", "true"});
          timed(ssh_s, bare);
          if (!before.empty()) {
            useSide(true);
            timed(send_b, {before, "send", target_b, "--enter", "--", "true"});
            useSide(false);
          }
          timed(ls4, {kel, "ls"});
          timed(ls1, {kel, "ls", "lo"});
        }
        std::printf("remote_verbs: %d rounds over the master %s\n", rounds, master.c_str());
        history.print();
        ssh_h.print();
        std::printf("history/ssh ratio at p50: %.2f (goal <= 1.5)\n",
                    percentile(history.ms, 0.5) / percentile(ssh_h.ms, 0.5));
        send.print();
        ssh_s.print();
        std::printf("send/ssh ratio at p50: %.2f (goal <= 1.5)\n", percentile(send.ms, 0.5) / percentile(ssh_s.ms, 0.5));
        ls4.print();
        ls1.print();
        std::printf("ls across 4 hosts / ls of one at p50: %.2f (goal: near 1, not 4)\n",
                    percentile(ls4.ms, 0.5) / percentile(ls1.ms, 0.5));
        if (!before.empty()) {
          history_b.print();
          send_b.print();
          std::printf("history this/before at p50: %.2f, send this/before at p50: %.2f\n",
                      percentile(history.ms, 0.5) / percentile(history_b.ms, 0.5),
                      percentile(send.ms, 0.5) / percentile(send_b.ms, 0.5));
          std::printf("before: history/ssh %.2f, send/ssh %.2f\n",
                      percentile(history_b.ms, 0.5) / percentile(ssh_h.ms, 0.5),
                      percentile(send_b.ms, 0.5) / percentile(ssh_s.ms, 0.5));
        }
        rc = history.failed + send.failed + ls4.failed + ls1.failed + history_b.failed + send_b.failed == 0 ? 0 : 1;
        (void)runArgv({kel, "kill", target});
        if (!before.empty()) {
          useSide(true);
          (void)runArgv({before, "kill", target_b});
          useSide(false);
        }
      }
      if (!before.empty()) {
        useSide(true);
        (void)runArgv({before, "daemon", "--stop"});
        useSide(false);
        (void)asUserIn(remote_before, remote_before + "/bin/keld daemon --stop");
      }
      (void)runArgv({kel, "daemon", "--stop"});
      (void)asUser(remote_home + "/bin/keld daemon --stop");
    }
  }
  shell("/usr/sbin/userdel -f " + user + " >/dev/null 2>&1");
  fs::remove_all(root);
  return rc;
}
