// Pieces of the daemon lifecycle shared between its files (ensure, stop,
// start-if-absent, the continuation) and with their tests; not an interface
// for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/error.h"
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
};
Result<PidRegistration> pidRegistration(std::string_view home, std::string_view name);

// The pid of the process serving `socket_path` (refused connections read as
// none), within budget_ms.
Result<std::optional<std::int32_t>> socketOwnerPidWithin(const std::string& socket_path, std::uint32_t budget_ms);

// A pidfd handle on exactly the process `id` names (pid and start time).
Result<process_birth::Handle> openProvenHandle(const posix_compat::ProcessIdentity& id);
Result<process_birth::Handle> openProvenHandle(const NativeProcess& id);

// SIGTERM to the proven owner, `grace_ms` of waiting, SIGKILL only while it
// still owns the socket, then up to 1000 ms more.
Result<void> signalAndWaitOwner(const posix_compat::ProcessIdentity& owner, const std::string& socket_path,
                                std::uint32_t grace_ms);

// Stops the home's watch hub registered in hub.pid and removes its socket.
Result<void> reapHubOnClaimedHome(std::string_view home);
// Removes kel.sock and dod/watch/hub.sock.
void unlinkControlPlaneSockets(std::string_view home);

Result<void> ensureCurrentImage(std::string_view home, SchemaAuthority authority, build_order::Refusal* refusal,
                                std::int64_t deadline_ms, const build_hash::CurrentImage& image);

}  // namespace kel::daemon
