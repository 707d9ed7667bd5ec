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

// Gives a released resurrection successor's snapshot back to its
// predecessor. No snapshot is handed to a successor yet (resurrection does
// not write its marker), so there is nothing to give back and this succeeds.
Result<void> revertResurrectSnapshot(std::string_view home, std::string_view predecessor,
                                     std::string_view successor);

}  // namespace kel::dod_dir
