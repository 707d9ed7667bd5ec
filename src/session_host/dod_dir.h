// The per-shell state directory "<home>/dod/state/<backing id>" under the
// session socket directory, and the check that a session name is safe to
// build paths from. The resurrect marker and the sidecar files are not
// written here yet. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::dod_dir {

// A session name fit for paths: not empty, not "." or "..", no "/" and no
// NUL. InvalidSessionName otherwise.
Result<void> checkSessionName(std::string_view name);

// "<socket dir>/state/<session>"; InvalidSessionName for an unsafe name,
// BadPathName for a socket directory that is not absolute.
Result<std::string> shellStateDirUnderSocketDir(std::string_view socket_dir, std::string_view session);

// Deletes a state directory tree; a missing one is fine.
Result<void> deleteStateDir(std::string_view path);

}  // namespace kel::dod_dir
