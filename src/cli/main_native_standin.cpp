// STAND-IN until the native attach and cold activation are linked: both end
// the attach with their refusals (declared in cli/main_native.h).
#include "cli/command.h"
#include "cli/main_native.h"

#include <unistd.h>

namespace kel::main {

void nativeAttach(const loop::Daemon&, const std::optional<AttachCaps>&, std::optional<std::string_view>, bool,
                  const attach_refusal::Report&) {
  // A host without the native channel ends a native attach with 66.
  _exit(66);
}

ResolvedAttachTarget reviveColdShell(std::string_view, std::string_view cold_backing, const command::AttachRequest&,
                                     const attach_refusal::Report&) {
  command::fatal("cold shell '" + std::string(cold_backing) + "' could not be restarted: " +
                 std::string(errorName(Error::UnknownMethod)));
}

}  // namespace kel::main
