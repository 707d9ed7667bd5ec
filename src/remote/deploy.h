// Launcher generations: how a home's executable, its launcher <L> (the home
// followed by keld_launcher::kPath), is replaced
// without ever being written in place. The launcher is a symbolic link into a
// generation directory beside it,
//
//   <L>                               -> ".keld-set.<pid>.<seq>.<nonce>/keld"
//   <home>/bin/.keld-set.<…>/keld     the launcher executable, 0755
//   <home>/bin/.keld-set.<…>/keld-<os>-<arch>
//                                     optional payloads for other systems
//                                     (linux|macos, x86_64|aarch64), 0755
//   <home>/bin/.keld-set.<…>/launcher transient: the new link, renamed over
//                                     <L>
//   <home>/bin/.keld-set.<…>/.kel-tmp-<16 hex>
//                                     transient: a member being copied
//   <home>/bin/.keld.<nonce>.tmp      an uploaded stage waiting to be proven
//
// A generation is created empty, filled (each member fsynced before its
// rename), and becomes current only through the rename of the link (the
// generation and the bin directory fsynced around it), so after a crash the
// launcher names either the old complete generation or the new one. It is
// never changed afterwards; a publication keeps the two newest older
// generations and removes the rest. Names are unique across processes by pid
// and nonce and within a process by one atomic counter.
//
// Publishing only ever moves a home forward: an installed launcher of an
// equal or newer build stays. Deciding takes no lock; changing happens under
// the home's build-order lock, which the caller supplies (the lock lives with
// the daemon's lifecycle, above this library).
//
// Generation directories are 0755 whatever the umask (made private, then
// opened), so a permissive umask never leaves them world-writable.
//
// Callers: `kel daemon --publish-launcher` (an uploaded stage proving itself)
// and the orchestrator's local deploy road (a local run target, once the
// daemon started from it answered as this build). Runs on the caller's
// thread; warnings go to scope "deploy".
//
// A generation the desktop app installed carries its receipt,
// "app-generation" (read, never written here); the app's payloads for other
// systems are found through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_home.h"
#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"

namespace kel::deploy {

enum class LauncherSource : std::uint8_t {
  local_copy = 0,      // a local run target
  uploaded_stage = 1,  // a stage the deploy command uploaded and ran
};

// Takes the home's build-order lock, retrying until the wall-clock deadline
// (BuildOrderLockBusy then); the handle holds it until it is dropped.
using LockTaker = std::function<Result<std::shared_ptr<void>>(std::int64_t deadline_ms)>;

struct LauncherInstall {
  const build_hash::Executable& executable;
  std::string source;    // the executable's path
  std::string home;
  std::string launcher;  // the home's launcher
  LauncherSource source_kind = LauncherSource::uploaded_stage;

  enum class Step : std::uint8_t {
    check = 0,    // decide without changing anything
    publish = 1,  // change; the caller holds the build-order lock
  };
  struct Outcome {
    enum class Kind : std::uint8_t {
      kept_other,  // the launcher serves an equal or newer build and stays
      verified,    // `path` is the selected generation holding this build
      needs_lock,  // a change is needed: repeat with `publish` under the lock
    };
    Kind kind = Kind::kept_other;
    std::string path;
  };

  // A refusal names what lies at the launcher's name when it is no
  // executable of this account.
  name_refusal::Refused<Outcome> apply(Step step) const;
};

// What a start says when it could not copy the kel executable (`size`
// bytes) into `dir`: the error, then `what_for` (what the copy there is
// for), and on a full disk the room the copy needs.
std::string executableCopyFailure(std::string_view dir, std::string_view what_for, std::uint64_t size, Error error);

// Publishes a proven executable as the home's launcher: the path of the
// generation that now holds it, or none when the installed launcher stays;
// a refusal names what lies at the launcher's name.
name_refusal::Refused<std::optional<std::string>> publishProvenLauncher(
    const home_admission::AdmittedHome& home, std::string_view source, LauncherSource source_kind,
    const build_hash::Executable& executable, const LockTaker& take_lock);

// After a failed publication: the entry at the launcher's name, or behind
// it in the generation it selects, that is not a regular file (a pipe, a
// directory, a link where the generation holds a file), which no retry gets
// past until it is moved aside; none when both are regular files or absent.
std::optional<std::string> foreignLauncherEntry(std::string_view launcher);

// Builds (publish) or looks for (check) a generation holding `executable` as
// its launcher and the payloads that should go with it. `same_launcher`: the
// installed launcher already has the executable's digest. Returns the
// generation, or none in the check step when a new one would be needed.
Result<std::optional<std::string>> publishLauncherGeneration(const build_hash::Executable& executable,
                                                             const std::optional<std::string>& resources,
                                                             const std::string& launcher, bool same_launcher,
                                                             LauncherInstall::Step step);

// A new, empty generation directory in `bin_dir` (LauncherGenerationNamesExhausted
// after 128 names already taken).
Result<std::string> createLauncherGeneration(const std::string& bin_dir, std::string_view nonce);

// Copies the whole file into the generation as `member` (0755, fsynced),
// through a temporary name; the file is rewound first (Unseekable).
Result<void> copyGenerationMember(const fs_compat::File& source, const std::string& generation,
                                  std::string_view member);

// The generation the launcher link selects: none for a missing launcher, a
// plain file, a target other than "<generation>/keld", or a missing directory.
Result<std::optional<std::string>> selectedGeneration(std::string_view launcher);

// Which build the deploy payloads are: this executable's own (standalone),
// the app bundle's resources (bundled), or a generation the app installed.
struct PayloadSelection {
  enum class Kind : std::uint8_t { standalone = 0, bundled = 1, generation = 2 };
  Kind kind = Kind::standalone;
  build_order_marker::Build build;
};

// The generation of `home` whose app receipt matches `expected`: the one the
// launcher selects when it matches, else the first matching generation in
// directory order; none when no generation matches or `bin` is absent.
Result<std::optional<std::string>> findAppGeneration(const app_home::Receipt::Identity& expected,
                                                     std::string_view home);
// The generation the backend's app installed in its binding's home, for the
// backend's binding, executable build and digest.
Result<std::optional<std::string>> appPayloadGeneration(const app_home::Backend& backend);

// ---- the remote deploy road's pieces (deploy_remote.cpp) ----------------------
//
// Every remote command writes the remote home bare (so "~/" expands on the
// host); each builder re-checks it as a safe "~/" home and builds nothing
// (UnsafeRemoteHome) otherwise.

enum class FailureClass : std::uint8_t {
  local_binary_not_found = 0,
  remote_hash_check_failed = 1,
  remote_no_space = 2,
  remote_permission_denied = 3,
  deploy_timeout = 4,
  remote_deploy_failed = 5,
  downgrade_refused = 6,
  version_check_failed = 7,
};

// What a failed deploy step tells the user; callers pass an empty slot.
struct FailureInfo {
  std::string detail;
  FailureClass failure_class = FailureClass::remote_deploy_failed;
};
using FailureOut = std::optional<FailureInfo>*;

// The content of a remote home's daemon-build-order.
struct HighWater {
  enum class Kind : std::uint8_t { absent, unreadable, marked };
  Kind kind = Kind::absent;
  build_order_marker::Build build;
};

// A digest of the installed `keld` with the identity of the file it was
// taken of: "<dev>:<inode>:<size>:<mtime>:<ctime>:<link target>", as the
// host's `stat -L` and `readlink` print them (times to the nanosecond).
// While the home's launcher shows the same identity it holds the same bytes:
// any write, chmod or rename changes its ctime, a new generation changes the
// link target, and an identity is only taken as proof when its ctime was
// already older than kSettledNs when it was read, so a write in the same
// timestamp tick cannot leave it unchanged.
struct ProvenDigest {
  std::string identity;
  std::string digest;  // 64 lowercase hex
  bool operator==(const ProvenDigest&) const = default;
};
inline constexpr std::int64_t kSettledNs = 500'000'000;
// Coarse file systems (whole-second stamps) get this margin instead.
inline constexpr std::int64_t kSettledCoarseNs = 3'000'000'000;
// The proof in a hash line's tail " id=<identity> now=<host clock>" after
// the digest, or none: a malformed tail, an identity outside
// [A-Za-z0-9._:/-], a ctime not older than the margin before `now`.
std::optional<ProvenDigest> provenDigest(std::string_view digest, std::string_view tail);

// The remote inspection's four lines, in any order, each exactly once:
//   "socket <absolute path>" | "socket absent"
//   "installed present" | "installed absent"
//   "hash <64 hex …>" | "hash absent" (anything else: no hash)
//   "highwater <marker line>" | "highwater absent" | "highwater unreadable"
struct RemoteInspection {
  std::optional<std::string> socket;
  HighWater highwater;
  std::optional<std::string> hash;
  bool installed = false;
  // The digest tied to the file it was taken of, when the hash line proves
  // the file settled (provenDigest).
  std::optional<ProvenDigest> proven;
};

// RemoteInstalledVersionInspectionUnreadable (over 2048 bytes, a line
// without a space, an unknown, repeated or missing key, a bad installed
// value), RemoteSocketInspectionUnreadable.
Result<RemoteInspection> parseRemoteInspection(std::string_view output);
// The 64 hex digits at the start of the trimmed output, else none.
std::optional<std::string> parseRemoteHash(std::string_view output);

// No space, permission or other failure, from a remote error text.
FailureClass classifyRemoteText(std::string_view text);
// The error of a class (DeployTimeout, DeployFailed, RemoteNoSpace,
// RemotePermissionDenied; DeployFailed for the others).
Error classError(FailureClass failure_class);
// The available KiB of `df -Pk` output: the column before the last "N%"
// field of the last data line. None when it cannot be read (the check then
// passes).
std::optional<std::uint64_t> dfAvailableKiB(std::string_view output);
// The free-space verdict for a payload of `bin_size` bytes: a record and
// RemoteNoSpace below bin_size + 32 MiB.
Result<void> checkFreeSpace(std::uint64_t available_kib, std::uint64_t bin_size, FailureOut failure_out);

// The commands, for a remote home and the host's digest tool.
Result<std::string> inspectionCommand(std::string_view home, bool macos);
// On a Linux host the inspection's hash line also carries the file's
// identity and the host's clock; with `known` (a digest proven earlier in
// this process) the host prints that digest instead of hashing the file
// again when the file still shows its identity. macOS hosts get the plain
// inspection.
Result<std::string> inspectionCommand(std::string_view home, bool macos, const std::optional<ProvenDigest>& known);
// The app-binding probe with the inspection in one remote run: "present\n"
// alone for a home the desktop app binds, else "absent\n" followed by the
// inspection's answer (bindingAnswer splits them).
Result<std::string> gateCommand(std::string_view home, bool macos, const std::optional<ProvenDigest>& known);
struct BindingAnswer {
  std::string_view binding;     // the probe's line with its newline
  std::string_view inspection;  // what followed it
};
BindingAnswer bindingAnswer(std::string_view output);
Result<std::string> installedProbeCommand(std::string_view home);
Result<std::string> hashCommand(std::string_view home, bool macos);
// The hash check after an inspection that proved its digest: the host
// prints the proven digest while the file shows the same identity, else
// hashes it as hashCommand does. Same output shape as hashCommand's.
Result<std::string> provenHashCommand(std::string_view home, const ProvenDigest& proven);

// The daemon socket path a "~/" home's inspection reported, when it is the
// one the remote HOME gives (<HOME><home without "~">/kel.sock, HOME
// absolute and untrimmable, at most 496 bytes): the shell wrote it by
// expanding "~" from HOME, as the socket path lookup reads HOME. None
// otherwise, and the lookup asks the host.
std::optional<std::string> homeSocketPath(std::string_view inspected_socket, std::string_view home);

// Digests proven in this process, per host and remote home: a reconnect to
// an up-to-date host then costs the host a stat in place of a hash.
std::optional<ProvenDigest> knownDigest(std::string_view host, std::string_view home);
void rememberDigest(std::string_view host, std::string_view home, const std::optional<ProvenDigest>& proven);
Result<std::string> writableCommand(std::string_view home);
Result<std::string> uploadCommand(std::string_view home, std::string_view nonce);

// Failure records.
void setFailure(FailureOut out, FailureClass failure_class, std::string_view detail);
void setRefusal(FailureOut out, FailureClass failure_class, std::string_view name,
                const std::optional<build_order_marker::Build>& selected,
                const std::optional<build_order_marker::Build>& incumbent, const build_order::Location& location,
                std::string_view remedy);

// Build order: DeployDowngradeRefused with a record, else success.
Result<void> checkAgainstMarked(const build_order_marker::Build& target, const build_order_marker::Build& incumbent,
                                bool same_hash, const build_order::Location& location, FailureOut out);
Result<void> checkHighWater(const build_order_marker::Build& target, const HighWater& water,
                            const build_order::Location& location, FailureOut out);
// A home the desktop app binds serves only the app's own build: `how` is
// empty when its installed backend's `version --verbose` exited 0, else
// "exited N", "signal N", "stopped N" or "status N". Passes for the payload's
// exact build; refuses DeployDowngradeRefused (the app serves a newer build,
// or another of the same order) or DeployVersionCheckFailed (an older build,
// no build, or a backend that did not run), each with its record.
Result<void> checkAppHome(const build_order_marker::Build& target, std::string_view how, std::string_view output,
                          std::string_view errors, const build_order::Location& location, FailureOut out);
// PayloadVersionUnreadable, RemoteVersionUnreadable, DeployDowngradeRefused.
Result<void> checkVersionOrder(FailureOut out, std::string_view payload_version, std::string_view remote_version);

}  // namespace kel::deploy
