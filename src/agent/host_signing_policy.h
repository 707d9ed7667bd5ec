// The host signing policy's common path test: whether a path written into
// this system's agent documents (the policy, the home-agent documents and
// wire, the agent binding, a session host's agent answer) is a plain
// absolute path. Pure; any thread.
//
// Not built yet: the policy file ~/.config/kel/host-signing.json itself,
// its reading and its failure names; only the path test lives here.
#pragma once

#include <string_view>

namespace kel::host_signing_policy {

// 2..1,024 bytes, a leading "/" and no trailing one, valid UTF-8 without
// control bytes (below 0x20) or 0x7F, and no empty, "." or ".." component.
bool validPath(std::string_view path);

}  // namespace kel::host_signing_policy
