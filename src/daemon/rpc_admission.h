// Version admission of a daemon connection's first request: whether a
// `version` request advertises another release's version, whether that
// release is the one earlier release still admitted (its clients may resolve
// a shell and nothing else), and the two JSON objects such a client is shown.
// Called by the connection worker (daemon/rpc_server.h) and the restricted
// attach service on worker threads. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::rpc_admission {

// The one earlier release whose clients are still admitted, restricted.
inline constexpr std::string_view kAdmittedEarlierRelease = "0.3.29";

struct Identity {
  std::string source_id;
  std::optional<std::string> host_name;  // at most 63 bytes
};

enum class Classification { ordinary, restricted };

// A depth-1 "expected_version" member whose value is a non-empty string other
// than this build's version. A payload that does not tokenise advertises none.
bool advertisesForeignVersion(std::string_view payload);

// The classification of a first `version` request; VersionMismatch when it
// advertises a foreign version that is not admitted.
Result<Classification> classify(std::string_view payload);

// {"version","build_hash","git_sha","source_id"[,"host_name"]}.
std::string metadata(std::string_view build_hash, const Identity& identity);

// {"error": the version-mismatch name, "version", "build_hash", "git_sha"}.
std::string refusal(std::string_view build_hash);

}  // namespace kel::rpc_admission
