// Peak resident memory (VmHWM) of a real session host whose shell prints
// base64 of BYTES zero bytes (default 24,000,000: 32 MB of text in lines of
// 100) while PEERS connections of the account (default 100) each sent one
// byte to its socket and never read, side by side with the same host and
// output without them, measured in the same run. Such a connection has not
// attached, so the host feeds it no output at all, and the peers' share is
// what their connections cost. Printed: each host's peak before and after
// the output, the peers' share and the ratio of the two peaks.
//
// Last run (2 Jan 2027, release build, a 15-core machine at load 24), VmHWM
// in kB, before the output and at the end:
//   no peers      6,832  15,940
//   100 peers     6,896  15,992   (peers' share 52; ratio 1.00)
// When the host fed such peers and bounded their queues together: 100 peers
// peaked at 56,652 kB (ratio 3.53); before that bound, at 1,658,872 kB.
//
// Usage: kel_bench_silent_peers [--kel PATH] [--peers N] [--bytes N]
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "bench_pty.h"
#include "bench_support.h"
#include "base/net_compat.h"
#include "session_host/ipc.h"

namespace kel::bench {
namespace {

struct Peak {
  long before_kb = 0;
  long after_kb = 0;
};


// One host whose shell prints once `go` is written, with `peers` silent
// connections; its peaks, or nothing when a step failed.
std::optional<Peak> measure(KelHome& home, const std::string& dir, int peers, int bytes) {
  const std::string go = dir + "/go", done = dir + "/done";
  ::mkdir(dir.c_str(), 0700);
  if (::mkfifo(go.c_str(), 0600) != 0) return std::nullopt;
  auto shell = home.newShell({"/bin/sh", "-c",
                              "read x < " + go + "; head -c " + std::to_string(bytes) + " /dev/zero | base64 -w 100; : > " +
                                  done + "; exec cat"});
  if (!shell) return std::nullopt;
  std::vector<int> silent;
  for (int i = 0; i < peers; ++i) {
    const int fd = connectToOwnPeer(shell->socket);
    if (fd < 0 || ::send(fd, "", 1, MSG_NOSIGNAL) != 1) {
      fmt::print(stderr, "peer {} could not connect\n", i);
      return std::nullopt;
    }
    silent.push_back(fd);
  }
  // Answered once every earlier connection was taken in.
  auto probe = ipc::probeSessionBy(shell->socket, ipc::Deadline::after(10'000'000'000ull));
  if (!probe) return std::nullopt;
  ::close(probe->fd);
  const pid_t host = parentPid(probe->info.pid);
  if (host <= 1) return std::nullopt;
  Peak p;
  p.before_kb = procField(host, "status", "VmHWM");
  int fifo = -1;
  const auto start = Clock::now();
  while ((fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && secondsSince(start) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fifo < 0 || ::write(fifo, "\n", 1) != 1) return std::nullopt;
  ::close(fifo);
  while (::access(done.c_str(), F_OK) != 0 && secondsSince(start) < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.after_kb = procField(host, "status", "VmHWM");
  for (int fd : silent) ::close(fd);
  return p;
}

}  // namespace
}  // namespace kel::bench

int main(int argc, char** argv) {
  using namespace kel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int peers = 100, bytes = 24000000;
  const std::string kel = kelFromCommandLine(argc, argv, {{"--peers", &peers, 1}, {"--bytes", &bytes, 1}});
  if (kel.empty()) return 1;
  auto served = ServedScratch::start(kel, "kel-silent-peers");
  if (!served) return 1;
  Scratch& scratch = served->scratch;
  KelHome& home = *served->home;
  fmt::print("kel {} ; base64 of {} bytes ; load average {}\n", kel, bytes, loadAverage());
  const auto alone = measure(home, scratch.dir + "/alone", 0, bytes);
  const auto crowded = measure(home, scratch.dir + "/crowded", peers, bytes);
  if (!alone || !crowded) {
    fmt::print(stderr, "a host could not be measured\n");
    return 1;
  }
  fmt::print("{:<14} {:>14} {:>14}\n", "host", "before kB", "peak kB");
  fmt::print("{:<14} {:>14} {:>14}\n", "no peers", alone->before_kb, alone->after_kb);
  fmt::print("{:<14} {:>14} {:>14}\n", fmt::format("{} peers", peers), crowded->before_kb, crowded->after_kb);
  fmt::print("peers' share {} kB ; peak ratio {:.2f}\n", crowded->after_kb - alone->after_kb,
             alone->after_kb > 0 ? static_cast<double>(crowded->after_kb) / static_cast<double>(alone->after_kb) : 0.0);
  return 0;
}
