// A relayed send into an agent's prompt beside tmux, and the prompt hook's
// match:
//   - `kel send s1.g1 --enter 'hello world'` into a program named claude
//     (bracketed paste on, copying its input to a file), from the exec of
//     kel until the program has read every byte, marked and recorded, with
//     an empty relay store and with 1,000 live records of other shells;
//     side by side with `tmux send-keys -t <pane> 'hello world' Enter` into
//     the same program in a tmux pane. p50 and p99 over 200 sends each.
//     Goal: p50 within 2x tmux, record written.
//   - `kel provenance match --pid P --json` on a 1 MiB prompt carrying four
//     marked deliveries, the whole process. Goal: p50 under 25 ms.
// Run it on a release build (scripts/bench); the kel binary is the one built
// beside it, or KEL_BENCH_BINARY.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env_vars.h"
#include "bench_hosts.h"
#include "bench_support.h"
#include "relay/relay_admission.h"
#include "relay/relay_provenance.h"
#include "relay/relay_store.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSends = 200;
constexpr int kMatches = 50;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::uint64_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Change events of the scratch directory, which holds every file the bench
// waits on: a wait sleeps until one of them changes rather than spinning,
// so it takes no core from the programs it times (three cores hold the
// bench, kel's or tmux's processes and the agent).
int g_changes = -1;

void watchChanges(const std::string& dir) {
  g_changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (g_changes >= 0 && ::inotify_add_watch(g_changes, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
    ::close(g_changes);
    g_changes = -1;
  }
}

// Until `path` holds at least `n` bytes, at most 10 s; false on time-out.
bool awaitSize(const std::string& path, std::uint64_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sizeOf(path) < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    if (g_changes < 0) {
      ::sched_yield();  // no change events: look again at once
      continue;
    }
    // Events queued since the last look wake this at once; the size is
    // read again after every wake.
    pollfd p{g_changes, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)) + 1);
    char events[4096];
    while (::read(g_changes, events, sizeof events) > 0) {
    }
  }
  return true;
}

// Spawns argv (stdin from `in`, other streams to /dev/null) and returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const char* in = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool ok = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return ok ? pid : -1;
}

bool reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Figures {
  double p50 = 0, p99 = 0;
  int failures = 0;
};
Figures figuresOf(std::vector<double> ms, int failures) {
  Figures f;
  f.failures = failures;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// Deletes the records of s1.g1 (the sends' own), so 200 sends never meet
// the 64-per-shell limit; the prefilled ones (ids "ffff...") stay when asked.
void dropOwnRecords(const std::string& records, bool keep_prefilled) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
    const std::string name = e.path().filename();
    if (!keep_prefilled || !name.starts_with("ffff")) std::filesystem::remove(e.path(), ec);
  }
}

// 1,000 live records of other shells, their ids starting with "ffff".
void prefill(const std::string& records) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (int i = 0; i < 1000; ++i) {
    relay_provenance::Record r;
    r.delivery_id.fill(0xff);
    r.delivery_id[14] = static_cast<std::uint8_t>(i >> 8);
    r.delivery_id[15] = static_cast<std::uint8_t>(i);
    r.target_backing = "s9.g" + std::to_string(i + 1);
    r.sender.kind = relay_provenance::Sender::Kind::unknown;
    r.accepted_at_utc_ms = now;
    r.body = relay_provenance::digestOf("x");
    r.mark = relay_provenance::MarkOutcome::unmarkedFor(relay_provenance::UnmarkedReason::foreground_other);
    const std::string path = records + "/" + relay_store::finalName(r.delivery_id);
    writeAll(path, r.encode());
    ::chmod(path.c_str(), 0600);
  }
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  bench::Scratch scratch("kel-bench-relay");
  if (!scratch.ok()) return 1;
  const std::string kel = bench::kelBinary();
  const std::string tmux = bench::findOnPath("tmux");
  const std::string home = scratch.dir + "/kh";
  bench::quietHostEnvironment();
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), home.c_str(), 1);
  // No rc file of the account runs in the shells.
  ::setenv(env_vars::name(env_vars::Var::HOME).data(), scratch.dir.c_str(), 1);
  if (!cfg::initCfg(home)) return 1;
  watchChanges(scratch.dir);
  std::string boot = readAll("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  writeAll(home + "/dod/epoch", boot + "~" + std::string(32, 'c'));
  if (!bench::writeMaterializedSlots(home, {"s1.g1"})) return 1;
  writeAll(home + "/attention.json", "{\"version\":1,\"envelopes\":{\"s1.g1\":{\"state\":\"idle\",\"ts\":5}}}");

  // The agent: named claude, raw mode, bracketed paste on, input to a file.
  const std::string agent = scratch.dir + "/agent.sh";
  // Not exec'd: the program named claude stays the group's leader.
  writeAll(agent, "stty raw -echo\nprintf '\\033[?2004h'\necho ready > \"$2\"\ncat > \"$1\"\n");
  const std::string kel_in = scratch.dir + "/kel-in", tmux_in = scratch.dir + "/tmux-in";
  auto cfg = cfg::initCfg(home);
  auto socket = test::startSessionHost(
      *cfg, "s1.g1",
      {"/bin/bash", "-c", "exec -a claude /bin/sh " + agent + " " + kel_in + " " + scratch.dir + "/kel-ready"},
      {[](host_loop::Services& s) { relay_admission::install(s); }, {}});
  if (!socket) {
    std::fprintf(stderr, "host: %s\n", errorName(socket.error()).data());
    return 1;
  }
  // The host's terminal must have seen the mode before the first send; an
  // attached client is what lets its output be read at all.
  auto probe = ipc::probeSessionBy(*socket, ipc::Deadline::after(5'000'000'000ull));
  if (!probe) return 1;
  auto init = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
  (void)ipc::send(probe->fd, ipc::Tag::Init, {init.data(), init.size()});
  if (!awaitSize(scratch.dir + "/kel-ready", 1)) return 1;
  bench::ServedDaemon daemon(home);
  if (!daemon.ok()) return 1;

  const std::string records = home + "/relay-v1/records";
  const std::vector<std::string> send = {kel, "send", "s1.g1", "--enter", "hello world"};
  // The marked form: both fences, both marker lines, the body and CR.
  const std::uint64_t per_send = 6 + 54 + 11 + 52 + 6 + 1;
  auto sendRound = [&](std::vector<double>& ms) {
    int failures = 0;
    for (int i = 0; i < kSends; ++i) {
      const std::uint64_t before = sizeOf(kel_in);
      const auto t0 = Clock::now();
      const pid_t pid = spawn(send);
      const bool arrived = pid > 0 && awaitSize(kel_in, before + per_send);
      const double took = msSince(t0);
      if (pid <= 0 || !reap(pid) || !arrived) {
        ++failures;
      } else {
        ms.push_back(took);
      }
      dropOwnRecords(records, true);
    }
    return failures;
  };
  std::vector<double> empty_ms, full_ms;
  const int empty_fail = sendRound(empty_ms);
  prefill(records);
  const int full_fail = sendRound(full_ms);

  std::vector<double> tmux_ms;
  int tmux_fail = 0;
  if (!tmux.empty()) {
    const std::string pane_cmd =
        "bash -c 'exec -a claude /bin/sh " + agent + " " + tmux_in + " " + scratch.dir + "/tmux-ready'";
    bench::runQuiet({tmux, "-L", scratch.tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", "agent", "-x",
                     "80", "-y", "24", pane_cmd});
    if (awaitSize(scratch.dir + "/tmux-ready", 1)) {
      for (int i = 0; i < kSends; ++i) {
        const std::uint64_t before = sizeOf(tmux_in);
        const auto t0 = Clock::now();
        const pid_t pid =
            spawn({tmux, "-L", scratch.tmux_socket, "send-keys", "-t", "agent", "hello world", "Enter"});
        const bool arrived = pid > 0 && awaitSize(tmux_in, before + 12);
        const double took = msSince(t0);
        if (pid <= 0 || !reap(pid) || !arrived) ++tmux_fail;
        else tmux_ms.push_back(took);
      }
    }
  }

  // The hook: four fresh deliveries in a 1 MiB prompt, matched by a process.
  std::vector<double> match_ms;
  int match_fail = 0;
  {
    std::string filler(1048576 - 4 * 400, 'p');
    for (int i = 0; i < kMatches; ++i) {
      dropOwnRecords(records, false);
      std::string prompt;
      const std::uint64_t before = sizeOf(kel_in);
      for (int k = 0; k < 4; ++k) {
        const pid_t pid = spawn(send);
        if (pid > 0) reap(pid);
      }
      if (!awaitSize(kel_in, before + 4 * per_send)) {
        ++match_fail;
        continue;
      }
      const std::string got = readAll(kel_in).substr(before);
      // The prompt as the agent would submit it: the pasted texts without
      // their fences and CR, in a large prompt.
      std::string text = filler.substr(0, filler.size() / 2);
      for (std::size_t at = 0; (at = got.find("\x1b[200~", at)) != std::string::npos;) {
        const std::size_t end = got.find("\x1b[201~", at);
        text += got.substr(at + 6, end - at - 6) + "\n";
        at = end;
      }
      text += filler.substr(filler.size() / 2);
      std::string json = "{\"prompt\":";
      relay_provenance::writeJsonString(json, text);
      json += "}";
      const std::string input = scratch.dir + "/prompt.json";
      writeAll(input, json);
      const auto t0 = Clock::now();
      const pid_t pid = spawn({kel, "provenance", "match", "--pid", std::to_string(probe->info.pid), "--json"},
                              input.c_str());
      const bool ok = pid > 0 && reap(pid);
      const double took = msSince(t0);
      if (!ok) ++match_fail;
      else match_ms.push_back(took);
    }
  }
  ::close(probe->fd);
  // The shell leads its group; a pid of 1 or less would name every process
  // or the bench's own group.
  if (probe->info.pid > 1) ::kill(-probe->info.pid, SIGKILL);

  const auto e = figuresOf(empty_ms, empty_fail), f = figuresOf(full_ms, full_fail),
             t = figuresOf(tmux_ms, tmux_fail), m = figuresOf(match_ms, match_fail);
  std::printf("kel send, empty store         p50 %7.2f ms  p99 %7.2f ms  (%d failed)\n", e.p50, e.p99, e.failures);
  std::printf("kel send, 1,000 live records  p50 %7.2f ms  p99 %7.2f ms  (%d failed)\n", f.p50, f.p99, f.failures);
  if (tmux.empty()) {
    std::printf("tmux send-keys                (tmux not found)\n");
  } else {
    std::printf("tmux send-keys                p50 %7.2f ms  p99 %7.2f ms  (%d failed)\n", t.p50, t.p99, t.failures);
    if (t.p50 > 0) {
      std::printf("ratio kel / tmux at p50: %.2f (empty store), %.2f (1,000 records); goal <= 2\n", e.p50 / t.p50,
                  f.p50 / t.p50);
    }
  }
  std::printf("kel provenance match, 1 MiB   p50 %7.2f ms  p99 %7.2f ms  (%d failed); goal p50 < 25 ms\n", m.p50,
              m.p99, m.failures);
  return 0;
}
