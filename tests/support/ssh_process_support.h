// Helpers of the ssh process tests: spawning shell snippets with chosen
// pipes, and telling whether a recorded process is gone (exited, or left as
// a zombie of a parent that is not this process).
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/io_ctx.h"
#include "session_host/process_compat.h"
#include "support/temp_home.h"

namespace kel::ssh::test {

inline std::unique_ptr<process_compat::Child> shChild(const std::string& script, bool stdin_pipe = false,
                                                      bool own_group = false) {
  auto c = std::make_unique<process_compat::Child>(std::vector<std::string>{"/bin/sh", "-c", script});
  c->stdin_behavior = stdin_pipe ? process_compat::StdIo::Pipe : process_compat::StdIo::Ignore;
  c->stdout_behavior = process_compat::StdIo::Pipe;
  c->stderr_behavior = process_compat::StdIo::Pipe;
  if (own_group) c->pgid = 0;
  return c;
}

inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Reads the child's stdout until "ready\n" arrived (a script that set its
// traps says so), at most 10 s.
inline bool waitReady(process_compat::Child& child) {
  std::string got;
  auto end = io_ctx::MonotonicMs::now().plus(10000);
  while (got.find("ready\n") == std::string::npos) {
    if (io_ctx::MonotonicMs::now().reached(end)) return false;
    pollfd p{*child.stdout_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(*child.stdout_fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

inline bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0; }

inline std::vector<long> readNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<long> out;
  long v;
  while (in >> v) out.push_back(v);
  return out;
}

inline std::string tempDir() {
  char tmpl[] = "/tmp/kel-ssh-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace kel::ssh::test
