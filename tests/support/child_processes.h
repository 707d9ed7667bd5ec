// Ends every process whose parent is this one. A fixture that starts session
// hosts as its own children calls it before it exits, so no host (and no shell
// under it) outlives the test that made it: a host left behind keeps running
// in a home the test has removed, and the next build steps share the machine
// with it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kel::test {

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields after it
    // start past the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(pid));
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

// SIGKILL to each child, then reaps them all.
inline void killChildren() {
  for (pid_t child : childrenOf(::getpid())) ::kill(child, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

}  // namespace kel::test
