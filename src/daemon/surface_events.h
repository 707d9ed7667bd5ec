// The string escaper of the surface event writer: bytes as the inside of a
// JSON string (no quotes), controls and DEL as \u00xx, bytes from 0x80 as
// they are. Pure; the writer is the caller's.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace kel::surface_events {

using Writer = std::function<Result<void>(std::string_view bytes)>;

// Writer errors are returned.
Result<void> writeJsonEscaped(const Writer& write, std::string_view bytes);

}  // namespace kel::surface_events
