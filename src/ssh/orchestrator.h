// Which executable runs this host's own daemon: the run-target search of the
// host orchestration. An explicit KEL_BINARY_PATH wins, then an app bundle's
// resources, then a `keld` beside this executable, then this executable
// itself (or, with no image at all, the home's own launcher). Candidates
// that cannot run on this platform (Mach-O files) are skipped with one
// warning per process.
//
// Called by the daemon's ensure on the client's thread; reads only the file
// system and the environment.
//
// Also the least of the session orchestrator for "localhost" that the owner
// client needs: starting the home's daemon (this host's run target with
// `daemon --ensure`) within a deadline.
//
// Not built yet: the deploy payload search for remote platforms, the newer-
// build preference between payloads and the session orchestrator itself grow
// here with host orchestration (launcher generations are in deploy.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::orchestrator {

struct CurrentImage {};
struct LocalPath {
  std::string path;
};
struct PortableLinux {
  std::string path;  // this executable
};
using Standalone = std::variant<std::monostate, CurrentImage, LocalPath, PortableLinux>;

struct BinaryResolver {
  std::optional<std::string> exe_dir;
  Standalone standalone;

  // The resolver of the running executable: its directory and path when
  // /proc/self/exe resolves, else the current image with no directory.
  static BinaryResolver forRunningExecutable();
};

struct RunCurrentImage {};
struct RunFile {
  std::string path;
};
using HostRunSelection = std::variant<RunCurrentImage, RunFile>;

// KEL_BINARY_PATH when it is set and names an existing file.
std::optional<std::string> explicitBinaryPath();

// The path when it exists and is not a Mach-O executable.
std::optional<std::string> runTargetCandidate(std::string_view path);

// Whether a directory entry's name is a launcher generation: at least ten
// characters, beginning ".keld-set.".
bool isLauncherGeneration(std::string_view name);

// The executable that should serve this host's daemon; none when no
// executable can be found.
std::optional<HostRunSelection> findHostRunSelection(const BinaryResolver& resolver, std::string_view home);

// Makes sure a daemon of this build serves `home`: runs the run target with
// `daemon --ensure --home <home>` and waits for it before the monotonic
// deadline. AdmissionDeadline, SshExecutableNotFound (no run target),
// DaemonStartupFailed for a non-zero exit, the run's errors.
Result<void> ensureLocalDaemon(std::string_view home, std::int64_t deadline_ms);

}  // namespace kel::orchestrator
