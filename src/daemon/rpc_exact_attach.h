// The read-only road of an attach that names an exact backing id, creates
// nothing and carries no token: resolve the handle within 5 s; when the
// daemon is of another build, retry in a discover mode that states no
// version expectation, accepts the version reply of this release or the one
// before, and reports whether the daemon runs this very build. Runs on the
// attaching process's main thread; one connection per attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "daemon/shell_rpc.h"

namespace kel::rpc_exact_attach {

struct Peer {
  shell_rpc::RefusalToken identity;  // the daemon's source revision
  bool answered = false;
  bool this_build = false;
};

// The release before this one, whose daemons discover mode still reads.
inline constexpr std::string_view kPreviousRelease = "0.3.29";

// The rules a discover-mode version reply must meet: "version" this
// release's or the previous one's, "git_sha" 1..64 bytes without NUL, CR or
// LF, "build_hash" empty or 64 hex digits. InvalidCompatibilityIdentity.
Result<void> validateIdentity(std::string_view version_reply);

// deadline_ms on posix_compat::monotonicMs. Timeout when no time is left.
Result<shell_rpc::ShellDispositionReply> attempt(std::string_view socket_path, std::string_view handle,
                                                 std::string_view expected_backing, std::int64_t deadline_ms,
                                                 bool discover, shell_rpc::RefusalToken* refusal, Peer* peer);
// attempt, then once more in discover mode after VersionMismatch.
Result<shell_rpc::ShellDispositionReply> resolve(std::string_view socket_path, std::string_view handle,
                                                 std::string_view expected_backing, shell_rpc::RefusalToken* refusal,
                                                 Peer* peer);

}  // namespace kel::rpc_exact_attach
