// What the benchmarks that compare against tmux share: running a helper
// command silently, and a scratch directory with a private tmux server that
// both go away at the end of the run.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session_host/process_compat.h"

namespace kel::bench {

// Runs argv with no standard streams; its exit status, or -1.
inline int runQuiet(std::vector<std::string> argv) {
  process_compat::Child c(std::move(argv));
  c.stdin_behavior = process_compat::StdIo::Ignore;
  c.stdout_behavior = process_compat::StdIo::Ignore;
  c.stderr_behavior = process_compat::StdIo::Ignore;
  if (!c.spawn()) return -1;
  auto t = c.wait();
  return t && t->kind == process_compat::Term::Kind::exited ? static_cast<int>(t->value) : -1;
}

// A fresh directory under /tmp and the name of a tmux socket of this run.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    tmux_socket = prefix + "-" + std::to_string(::getpid());
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Scratch() {
    runQuiet({"tmux", "-L", tmux_socket, "kill-server"});
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return !dir.empty(); }

  std::string dir;
  std::string tmux_socket;
};

}  // namespace kel::bench
