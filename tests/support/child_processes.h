// Ends every process whose parent is this one, or that runs for a test's
// home. A fixture that starts session hosts as its own children calls the
// first before it exits, and a teardown of a home the real kel served calls
// the second, so no host (and no shell under it) outlives the test that made
// it: a host left behind keeps running in a home the test has removed, and
// the next build steps share the machine with it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace kel::test {

// A process that is none of kel's, running until the end of its scope: what
// a record naming a running stranger points at.
struct Stranger {
  pid_t pid = ::fork();
  Stranger() {
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Stranger() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
};

// Kills and reaps the child `pid` at the end of its scope, when the test
// ends before it did; a pid of 0 or below would name a whole group or every
// process, so it is never signalled (set to 0 once the child was reaped).
struct Reaped {
  pid_t pid = 0;
  ~Reaped() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The state letter and parent of a process, from /proc/<pid>/stat; nullopt
// when it cannot be read. The command name may hold spaces and parentheses:
// the fields after it start past the last ')'.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
};
inline std::optional<ProcStat> procStat(pid_t pid) {
  // Read by descriptor: a process that ends mid-read gives a short text, where
  // a stream would throw.
  const std::string text = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(fields >> state >> ppid) || state.empty()) return std::nullopt;
  return ProcStat{state[0], static_cast<pid_t>(ppid)};
}

// The parent of `pid`, 0 when it cannot be read.
inline pid_t parentOf(pid_t pid) {
  auto st = procStat(pid);
  return st ? st->ppid : 0;
}

// True while `pid` runs: signalable and not a zombie (a zombie has ended).
inline bool runs(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto st = procStat(pid);
  return !st || st->state != 'Z';
}

// True once `pid` has let go of everything it held: it is gone, or it is a
// zombie that is its own last thread. A thread group's leader shows as a
// zombie while its other threads are still exiting, and until the last of
// them is through the group's files (a listening socket among them) stay
// open: a peer connecting then is queued, not refused.
inline bool exitedWhole(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return true;
  auto st = procStat(pid);
  if (!st || st->state != 'Z') return false;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return false;  // reaped meanwhile: the next look says so
  int threads = 0;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] != '.') ++threads;
  }
  ::closedir(tasks);
  return threads == 1;
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto st = procStat(static_cast<pid_t>(pid));
    if (st && st->ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// SIGKILL to the process group `leader` leads. A leader of 0 or 1 would name
// the caller's own group (the test runner with it) or every process there is:
// that is never sent.
inline void killGroup(pid_t leader) {
  if (leader > 1) ::kill(-leader, SIGKILL);
}

// Every process but this one whose environment holds "KEL_HOME=<home>": the
// home's daemon, its session hosts and the shells they run, wherever they
// were reparented to.
inline std::vector<pid_t> homeProcesses(const std::string& home) {
  std::vector<pid_t> out;
  const std::string entry = "KEL_HOME=" + home;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    const std::string env = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t stop = env.find('\0', at);
      if (stop == std::string::npos) stop = env.size();
      if (env.compare(at, stop - at, entry) == 0) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = stop + 1;
    }
  }
  ::closedir(proc);
  return out;
}

// The last step of a teardown, after the verbs that end a home's shells and
// daemon: SIGKILL to whatever of the home still runs (a host that refused its
// own end, or one its daemon no longer lists) and to the process group each
// such process leads, so nothing outlives the home the test removes. Waits,
// within a deadline, until none is left running.
inline void killHomeProcesses(const std::string& home) {
  auto sweep = [&] {
    bool left = false;
    for (pid_t pid : homeProcesses(home)) {
      if (!runs(pid)) continue;
      left = true;
      // A host's shell leads a group of its own and need not carry the
      // home in its environment (an exec'd program).
      for (pid_t child : childrenOf(pid)) {
        if (::getpgid(child) == child && child != ::getpgrp()) killGroup(child);
        ::kill(child, SIGKILL);
      }
      if (::getpgid(pid) == pid && pid != ::getpgrp()) killGroup(pid);
      ::kill(pid, SIGKILL);
    }
    return !left;
  };
  (void)waitUntil(sweep, std::chrono::seconds(10));
}

// SIGKILL to each child, then reaps them all.
inline void killChildren() {
  for (pid_t child : childrenOf(::getpid())) ::kill(child, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

}  // namespace kel::test
