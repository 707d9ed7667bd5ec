// Resolving a shell name for shell_resolve: which backing the name stands for
// and in what state the daemon holds it, as the plain reply (handle, backing,
// state) or, with "answers":"disposition-v1", the disposition reply with a
// verdict on the caller's release token.
//
// Callers: the dispatcher (no deadline) and the restricted connection road,
// whose deadline also switches on the read-only compatibility rules. Reads
// its own copy of keld-state.json and the socket directory; takes no lock
// and no transaction. Any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session_host/ipc.h"
#include "state/session_liveness.h"
#include "state/session_state.h"

namespace kel::rpc_shell_resolution {

// `deadline_ms` is absolute on the monotonic millisecond clock. Request and
// state failures are error replies; the call fails only with Timeout (the
// deadline passed) and OutOfMemory.
Result<std::string> resolveBy(std::string_view home, std::string_view payload,
                              std::optional<std::int64_t> deadline_ms);

// The plain members of one backing, without braces.
void appendShellResolveFields(std::string& out, std::string_view home, const session_state::SessionState& state,
                              const std::vector<std::string>& listed, std::string_view backing);

enum class LiveDisposition : std::uint8_t { live, cold };
// Probes one backing's socket: reachable is live, absent or refused cold; an
// inconclusive probe is live (logged) unless the deadline passed (Timeout).
Result<LiveDisposition> materializedLiveDisposition(std::string_view home, const session_liveness::ProbeConfig& config,
                                                    std::string_view backing,
                                                    std::optional<std::int64_t> deadline_ms);

// lifecycle_resolve: the dispositions and journaled exits of up to 64
// targets in one bounded request. LifecycleResolveTooLarge past the limits;
// MissingField / DuplicateField / InvalidDocument for a malformed request.
inline constexpr std::size_t kLifecycleResolvePayloadMax = 131072;
inline constexpr std::size_t kLifecycleResolveTargetsMax = 64;
inline constexpr std::size_t kLifecycleResolveTargetMax = 256;
Result<std::string> lifecycleResolve(std::string_view home, std::string_view payload);

}  // namespace kel::rpc_shell_resolution
