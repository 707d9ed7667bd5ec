// Resolving a shell for shell_resolve, on the ordinary and the restricted road.
//
// Not built yet: the resolution itself comes with the shell methods; until
// then every request is answered with the refusal reply naming UnknownMethod,
// on both roads alike. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::rpc_shell_resolution {

Result<std::string> resolveBy(std::string_view home, std::string_view payload,
                              std::optional<std::int64_t> deadline_ms);

}  // namespace kel::rpc_shell_resolution
