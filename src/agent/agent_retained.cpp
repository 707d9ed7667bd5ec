#include "agent/agent_retained.h"

#include <unistd.h>

#include <cerrno>

#include "agent/agent_path.h"
#include "base/errno_error.h"
#include "base/log.h"

namespace kel::agent_retained {

namespace {
constexpr auto log = log::scoped("agent_retained");
}

void discard(std::string_view home, std::string_view handle) {
  auto path = agent_path::recordPath(home, handle, ".key");
  if (!path) {
    log.warn("agent key discard failed handle={} err={}", handle, errorName(path.error()));
    return;
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    log.warn("agent key discard failed handle={} err={}", handle,
             errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
  }
}

}  // namespace kel::agent_retained
