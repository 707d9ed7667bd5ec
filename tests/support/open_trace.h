// A command run under `strace -f -e trace=openat`, and the count of the
// times the traced process opened one file to read it. A process a traced
// one starts with exec (ssh, a daemon) is let go at its exec, so the count
// is the calling process's own. Used by the e2e tests that hold a verb to
// reading each host file once.
#pragma once

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace kel::test {

inline constexpr const char* kStrace = "/usr/bin/strace";

inline bool haveStrace() { return ::access(kStrace, X_OK) == 0; }

// `argv` under strace, its opens written to `trace`. The leak checker
// cannot run under ptrace.
inline RunResult runTracingOpens(const std::vector<std::string>& argv, const std::string& trace,
                                 std::vector<std::string> extra_env = {}) {
  std::vector<std::string> traced{kStrace, "-f", "--detach-on=execve", "-qq", "-e", "trace=openat", "-o", trace};
  traced.insert(traced.end(), argv.begin(), argv.end());
  extra_env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
  return run(traced, extra_env);
}

// The opens of the file named `name` (as a last path component) in the
// trace. A writer that takes `<name>.lock` reads the file again under it to
// write it; that read, the first open of the file after the lock's in the
// same process, is the writer's and not counted.
inline int readsOf(const std::string& trace_text, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const std::string in_dir = "/" + std::string(name) + "\"";
  const std::string lock = "\"" + std::string(name) + ".lock\"";
  const std::string lock_in_dir = "/" + std::string(name) + ".lock\"";
  std::map<std::string, bool> locked;  // by pid
  int reads = 0;
  std::istringstream lines(trace_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("openat(") == std::string::npos) continue;
    const std::string pid = line.substr(0, line.find(' '));
    if (line.find(lock) != std::string::npos || line.find(lock_in_dir) != std::string::npos) {
      locked[pid] = true;
    } else if (line.find(quoted) != std::string::npos || line.find(in_dir) != std::string::npos) {
      if (!std::exchange(locked[pid], false)) ++reads;
    }
  }
  return reads;
}

}  // namespace kel::test
