// STAND-IN until cold activation is linked: reviving a cold shell ends the
// attach with its refusal (declared in cli/main_native.h).
#include "cli/command.h"
#include "cli/main_native.h"

#include <unistd.h>

namespace kel::main {

ResolvedAttachTarget reviveColdShell(std::string_view, std::string_view cold_backing, const command::AttachRequest&,
                                     const attach_refusal::Report&) {
  command::fatal("cold shell '" + std::string(cold_backing) + "' could not be restarted: " +
                 std::string(errorName(Error::UnknownMethod)));
}

}  // namespace kel::main
