// The route revision of a configured host: a digest of the connection
// settings of its registry entry, so that a native client can notice that a
// host's configuration changed. The canonical record is minified JSON with the
// members "forward_agent", "host_key" (the display name), "hostname", "port",
// "kel_home" (string or null), "ssh_destination", "username" and "version" (1)
// in that order; the revision is its SHA-256 in 64 lowercase hex digits.
// Reads the registry without a lock or import; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/host_config.h"

namespace kel::host_route_revision {

inline constexpr std::size_t kCanonicalMax = 16 * 1024;

// The canonical bytes of one entry; none when they would exceed 16 KiB.
std::optional<std::string> canonicalOf(const host_config::HostEntry& entry);

// The revision of the one entry whose display name is `host`; none (absent)
// when there is no file, no such entry, two of them, an unusable entry or
// one that dials this machine.
Result<std::optional<std::string>> lookup(std::string_view home, std::string_view host);
std::optional<std::string> lookupIn(const host_config::Config& config, std::string_view host);

}  // namespace kel::host_route_revision
