// Starting the shell under a pseudo-terminal inside a session host, and the
// host's clean-up of inherited descriptors.
//
// spawnPtyClosing forks through forkpty; the new process becomes session
// leader with the slave as its controlling terminal, tells the host it is
// there ("r"), and waits for "g" before it may execute anything. Meanwhile the
// host proves that the shell really leads a process group and session of its
// own; only a proven group ever gets a running shell, and every later signal
// to the group relies on that proof. Host thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session_host/embedder.h"
#include "session_host/ipc.h"

namespace kel::pty_group {

// The shell's process group: leader = shell pid = group id = session id;
// owner = the host process that created it.
struct Group {
  pid_t leader = 0;
  pid_t owner = 0;
  bool operator==(const Group&) const = default;
};

// True when neither the caller's process group nor its session is led by
// `leader`. A group or session led from outside the caller's pid namespace
// reads as 0 (a container started under another session does this), and such
// a leader can never be a child of the caller, so 0 counts as apart.
bool callerStandsApartFrom(pid_t leader);

}  // namespace kel::pty_group

namespace kel::daemonize {

struct Cmd {
  std::string file;
  std::vector<std::string> argv;
};

struct PtyInfo {
  int master_fd = -1;
  pid_t pid = 0;
  std::optional<pty_group::Group> group;
  embedder::ChildEnv child_env;
};

Result<PtyInfo> spawnPtyClosing(std::string_view session_name, const Cmd& cmd, const ipc::Resize& size,
                                std::span<const int> close_list, const embedder::ChildEnv& child_env);

// In the shell's process: resets signals and environment, then executes.
// Returns only OutOfMemory; a failed execution exits 1.
Error exec(std::string_view session_name, const Cmd& cmd, const embedder::ChildEnv& child_env);

// Executes `file`, searching PATH when it has no '/'; returns only an error.
Error execvpeZ(const std::string& file, char* const* argv, char* const* envp);

// Closes every descriptor from 3 up that is not kept (at most six kept).
void closeInheritedFds(std::span<const int> kept);

}  // namespace kel::daemonize
