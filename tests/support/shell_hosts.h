// Real shells under session hosts for end-to-end tests: a spawner forked
// before the test starts any thread (so no host is forked from a process
// whose threads may hold locks), and a client that types into a shell and
// collects its output.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "session_host/cfg.h"
#include "session_host/embedder.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "state/watch.h"
#include "support/child_processes.h"
#include "support/read_exact.h"

namespace kel::test {

// Sets a host up before it starts: its hooks and services.
using HostSetup = void (*)(host_record::Record&);

// A host with none of the daemon's services. Its end is journaled, as the
// embedding daemon does, which is what lets a kill prove the shell gone.
inline void bareHost(host_record::Record& d) {
  host_loop::installHooks(d, host_loop::Services{});
  d.embedder_hooks.child_reaped = [](const embedder::ChildReapedContext& c) {
    watch::ShellDied died;
    died.name = std::string(c.session_name);
    (void)watch::appendLifecycleToJournalWithDurability(c.cfg.socket_dir, watch::LifecycleEvent{died});
  };
}

// Starts session hosts from a child forked before the test starts any
// thread, so no host is forked from a process whose threads may hold locks.
// Each host is quiet, runs the shell program it is started with and is set
// up by `setup`.
class HostSpawner {
 public:
  HostSpawner(const std::string& home, HostSetup setup) {
    int req[2], resp[2];
    if (::pipe(req) != 0 || ::pipe(resp) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(req[1]);
      ::close(resp[0]);
      serve(home, req[0], resp[1], setup);
      // The hosts are this child's own: they end with the fixture.
      test::killChildren();
      ::_exit(0);
    }
    ::close(req[0]);
    ::close(resp[1]);
    req_ = req[1];
    resp_ = resp[0];
  }
  ~HostSpawner() {
    if (req_ >= 0) ::close(req_);
    if (resp_ >= 0) ::close(resp_);
    int st;
    if (child_ > 0) ::waitpid(child_, &st, 0);
  }
  HostSpawner(const HostSpawner&) = delete;
  HostSpawner& operator=(const HostSpawner&) = delete;

  bool start(const std::string& backing, const std::string& shell = "/bin/sh") {
    std::string line = backing + " " + shell + "\n";
    if (::write(req_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    char verdict = 0;
    return readExact(resp_, &verdict, 1) && verdict == 'y';
  }

 private:
  static void reap(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
  }
  static void serve(const std::string& home, int in, int out, HostSetup setup) {
    // The hosts are this process's children: reaped at once, a killed host is
    // gone for the daemon's liveness checks instead of lingering as a zombie.
    struct sigaction sa{};
    sa.sa_handler = reap;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    auto cfg = cfg::initCfg(home);
    if (cfg) cfg->max_scrollback_lines = 200000;
    std::string line;
    char c;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      bool ok = false;
      if (cfg) {
        const auto sp = line.find(' ');
        host_record::Record d(*cfg, line.substr(0, sp));
        d.command = std::vector<std::string>{line.substr(sp + 1)};
        d.quiet = true;
        setup(d);
        ok = d.ensureSession().has_value();
      }
      (void)!::write(out, ok ? "y" : "n", 1);
      line.clear();
    }
  }
  pid_t child_ = -1;
  int req_ = -1, resp_ = -1;
};

// One client attached to a shell's host, typing lines and dropping output.
class Typist {
 public:
  explicit Typist(const std::string& socket) {
    auto p = ipc::probeSessionBy(socket, ipc::Deadline::after(5'000'000'000ull));
    if (!p) return;
    pid = p->info.pid;
    fd_ = p->fd;
    p->fd = -1;
    auto init = ipc::encodeResize(ipc::Resize{4, 80, 0, 0});
    (void)ipc::send(fd_, ipc::Tag::Init, {init.data(), init.size()});
  }
  ~Typist() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void type(std::string_view bytes) { ASSERT_TRUE(ipc::send(fd_, ipc::Tag::Input, bytes)); }
  // What the host wrote to this client since the last call.
  std::string output() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    while (raw_.size() >= 8) {
      std::uint32_t len;
      std::memcpy(&len, raw_.data() + 1, 4);
      if (raw_.size() < 8 + len) break;
      if (raw_[0] == static_cast<char>(ipc::Tag::Output)) out += raw_.substr(8, len);
      raw_.erase(0, 8 + len);
    }
    seen += out;
    return out;
  }
  pid_t pid = 0;
  std::string seen;

 private:
  int fd_ = -1;
  std::string raw_;
};

}  // namespace kel::test
