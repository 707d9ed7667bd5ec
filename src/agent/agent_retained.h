// The retained agent key record of a shell ("<handle>.key" beside its agent
// socket): what a successor host recovers the shell's forwarded key from.
// Called by the spawn hooks when the shell has been reaped; host thread.
//
// Not done here yet: records are never written, read, recovered or
// withdrawn; only discarding one is built.
#pragma once

#include <string_view>

namespace kel::agent_retained {

// Deletes the record; a failure other than its absence is logged here
// (scope "agent_retained") and goes no further.
void discard(std::string_view home, std::string_view handle);

}  // namespace kel::agent_retained
