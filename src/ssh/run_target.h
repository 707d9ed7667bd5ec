// Where this machine finds the executable that serves a home's daemon, and
// the platforms a payload is built for: the resolver of the running
// executable, the explicit and app-bundle paths from the environment, the
// run target search and the ensure that starts this home's daemon from it.
// The remote road searches its deploy payloads with the same resolver; the
// SSH owner client starts the home's daemon when no owner service answers.
// Any thread; nothing here holds state but a warn-once flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::run_target {

enum class RemoteOs : std::uint8_t { linux = 0, macos = 1 };
enum class RemoteArch : std::uint8_t { x86_64 = 0, aarch64 = 1 };
constexpr std::string_view osName(RemoteOs os) { return os == RemoteOs::linux ? "linux" : "macos"; }
constexpr std::string_view archName(RemoteArch arch) { return arch == RemoteArch::x86_64 ? "x86_64" : "aarch64"; }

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
  // /proc/self/exe resolves, else the current image with no directory. A
  // program that is not the kel command keeps only its directory: it is
  // never its own payload or run target.
  static BinaryResolver forRunningExecutable();

  // This executable for linux/x86_64 when it is the portable Linux build.
  std::optional<std::string> deploySelf(RemoteOs os, RemoteArch arch) const;
  // The candidate, or this executable when it is strictly the newer build.
  std::string preferDeploySelf(const std::string& candidate, RemoteOs os, RemoteArch arch) const;
};

struct RunCurrentImage {};
struct RunFile {
  std::string path;
};
using HostRunSelection = std::variant<RunCurrentImage, RunFile>;

// KEL_BINARY_PATH when it is an absolute path naming an existing file; an
// empty or relative value counts as unset, and one naming no file is
// skipped with a warning (once per process).
std::optional<std::string> explicitBinaryPath();
// KEL_APP_RESOURCES when absolute; an empty or relative value counts as unset.
std::optional<std::string> appResourcesDirectory();

// The path when it exists and is not a Mach-O executable.
std::optional<std::string> runTargetCandidate(std::string_view path);

// The executable that should serve this host's daemon; none when no
// executable can be found.
std::optional<HostRunSelection> findHostRunSelection(const BinaryResolver& resolver, std::string_view home);
// The same as a path (this executable for the current image).
std::optional<std::string> findHostRunTarget(std::string_view home);

// Makes sure a daemon of this build serves `home`: runs the run target with
// `daemon --ensure --home <home>` and waits for it before the monotonic
// deadline. AdmissionDeadline, SshExecutableNotFound (no run target),
// EnsureDepthExceeded in a process an ensure started, DaemonStartupFailed
// for a non-zero exit, the run's errors.
Result<void> ensureLocalDaemon(std::string_view home, std::int64_t deadline_ms);

}  // namespace kel::run_target
