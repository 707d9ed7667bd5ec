// The one request of a connection admitted as the earlier release: a
// shell_resolve is answered like the ordinary method (framed 21); any other
// method gets the version refusal object framed 7. Runs on the connection's
// worker thread; the caller closes the connection afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kel::rpc_restricted_attach {

Result<void> serve(std::string_view home, std::string_view build_hash, int fd, std::int64_t deadline_ms);

}  // namespace kel::rpc_restricted_attach
