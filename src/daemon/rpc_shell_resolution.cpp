#include "daemon/rpc_shell_resolution.h"

#include "daemon/rpc_server.h"

namespace kel::rpc_shell_resolution {

Result<std::string> resolveBy(std::string_view, std::string_view, std::optional<std::int64_t>) {
  return rpc_server::jsonError(errorName(Error::UnknownMethod));
}

}  // namespace kel::rpc_shell_resolution
