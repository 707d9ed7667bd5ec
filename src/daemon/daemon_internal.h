// Pieces of the daemon lifecycle shared between its files (ensure, stop,
// start-if-absent, the continuation) and with their tests; not an interface
// for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "daemon/daemon.h"
#include "state/process_birth.h"

namespace kel::daemon {

// What one probe of kel.sock saw.
struct DaemonObservation {
  posix_compat::ProcessIdentity process;
  build_order::Inspection build = build_order_marker::Unmarked{};
  std::optional<std::string> hash;  // exactly 64 bytes
  std::optional<build_order::LegacyBuild> legacy;
  bool answered = false;
};
// None when nobody accepts a connection on kel.sock.
Result<std::optional<DaemonObservation>> observeDaemon(std::string_view home, std::int64_t deadline_ms);

struct PidRegistration {
  enum class Kind : std::uint8_t { absent, corrupt, pid, stale };
  Kind kind = Kind::absent;
  std::int32_t pid = 0;
  // corrupt: what lay at the name when it was not a record of this account
  // (a pipe, a link, a directory), for the caller to tell.
  std::optional<name_refusal::Refusal> refused;
};
Result<PidRegistration> pidRegistration(std::string_view home, std::string_view name);

// The pid of the process serving `socket_path` (refused connections read as
// none), within budget_ms; OwnerIdentityUnknown, naming the socket and why,
// when its holder cannot be told.
name_refusal::Refused<std::optional<std::int32_t>> socketOwnerPidWithin(const std::string& socket_path,
                                                                         std::uint32_t budget_ms);

// A socket of the home whose holder kel cannot tell, as the error `e` of the
// step that met it: the socket, why its holder is unknown (`cause`, the
// connection's or the peer credentials' error, kept as the refusal's cause)
// and what to do.
name_refusal::Refusal unknownOwner(Error e, const std::string& path, Error cause);

// A pidfd handle on exactly the process `id` names (pid and start time).
Result<process_birth::Handle> openProvenHandle(const posix_compat::ProcessIdentity& id);
Result<process_birth::Handle> openProvenHandle(const NativeProcess& id);

// SIGTERM to the proven owner, `grace_ms` of waiting, SIGKILL only while it
// still owns the socket, then up to 1000 ms more.
Result<void> signalAndWaitOwner(const posix_compat::ProcessIdentity& owner, const std::string& socket_path,
                                std::uint32_t grace_ms);

// Stops the home's watch hub registered in hub.pid and removes its socket.
name_refusal::Refused<void> reapHubOnClaimedHome(std::string_view home);
// Removes kel.sock and dod/watch/hub.sock.
void unlinkControlPlaneSockets(std::string_view home);

name_refusal::Refused<void> ensureCurrentImage(std::string_view home, SchemaAuthority authority,
                                               build_order::Refusal* refusal, std::int64_t deadline_ms,
                                               const build_hash::CurrentImage& image);

// The C name of an errno value without its leading E ("ENOENT" -> "NOENT"),
// or its number when it has none.
std::string errnoSymbol(int e);

// ---- hand-off to a selected run target ----

// A selected executable, open and hashed, checked to carry a build record
// and to be no Mach-O file.
struct SelectedImage {
  build_hash::Executable executable;

  // Opens `path` (or a duplicate of `file`) within the deadline:
  // RunTargetUnreadable for no readable executable, DaemonBuildOrderUnreadable
  // (filling `refusal`, which names "local" and the path) for a missing or
  // bad build record, RunTargetNotExecutableHere for a Mach-O file. With a
  // digest cache, a file unchanged since this account hashed it is not read
  // whole again.
  static Result<SelectedImage> openRetainedWithRefusal(std::string_view path, std::optional<int> file,
                                                       std::int64_t deadline_ms, build_order::Refusal* refusal,
                                                       const build_hash::DigestCache* cache = nullptr);
  // The same build and the same bytes as the running image.
  bool matches(const build_hash::CurrentImage& image) const;
};

// A private copy of a selected executable, "<home>/tmp/ensure-XXXXXX/keld"
// (directory 0700, copy 0500), verified against the selection's digest and
// build record. The copy and its directory are removed when it goes away.
// While it lives its directory is held under an exclusive flock, so a copy
// whose maker died (killed between making and removing it) is told from one
// in use: each prepare first removes the directories of the home's dead
// copies, those unlocked and untouched for a minute.
class HandoffCopy {
 public:
  HandoffCopy() = default;
  HandoffCopy(HandoffCopy&& other) noexcept;
  HandoffCopy& operator=(HandoffCopy&&) = delete;
  ~HandoffCopy();

  static Result<HandoffCopy> prepare(const build_hash::Executable& selected, std::string_view home,
                                     std::int64_t deadline_ms);
  const std::string& directory() const { return directory_; }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
  fs_compat::File lock_;  // the directory, held under LOCK_EX while the copy lives
};

// Removes the hand-off directories under <home>/tmp whose makers are gone:
// "ensure-" and six characters, a directory of this account, untouched for
// `min_age_s` seconds and not locked by a live copy. Failures are logged and
// leave the directory as it was.
void sweepDeadHandoffCopies(std::string_view home, std::int64_t min_age_s);

// What a failed child's standard error says: the first of the refusals its
// `daemon --ensure` prints, else DaemonStartupFailed.
Error childOutcome(std::string_view text);
// target daemon --ensure --home H [--foreign-home] --budget-ms=min(remaining, the range's top)
std::vector<std::string> runTargetArguments(std::string_view target, std::string_view home,
                                            SchemaAuthority authority, std::int64_t remaining_ms);
// Runs `target` as the home's `daemon --ensure` with KEL_HOME and
// KEL_BINARY_PATH set, its standard error on `diagnostics_fd` when given
// (copied to ours afterwards), and maps its outcome to the ensure's errors.
Result<void> spawnRunTargetDaemon(std::string_view target, std::string_view home, SchemaAuthority authority,
                                  std::int64_t deadline_ms, std::optional<int> diagnostics_fd);
// An executable at `path` whose digest the home's cache knows for its
// present stamp, which may lend that digest to the running image after a
// byte-for-byte comparison (build_hash::CurrentImage::acquire); none when
// the cache does not know it or it is no marked executable. Never hashes.
std::optional<build_hash::Executable> knownWitness(const std::string& path, std::int64_t deadline_ms,
                                                   const build_hash::DigestCache& cache);
// The ensure's hand-off: a verified copy of the selection run as the home's
// daemon --ensure, its outcome file and the copy removed afterwards.
Result<void> ensureThroughCopy(const SelectedImage& selected, std::string_view selected_path, std::string_view home,
                               SchemaAuthority authority, std::int64_t deadline_ms);

}  // namespace kel::daemon
