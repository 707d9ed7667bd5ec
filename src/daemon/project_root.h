// Resolving a project root a client spelled with "~" or as an absolute path
// against the daemon's HOME, for the resolve_project_root method. Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::project_root {

// "" EmptyPath; "/..." unchanged; "~" HOME (HomeEmpty when empty); "~user..."
// UnsupportedTildeForm; "~/rest" the home without trailing slashes, "/" and
// the rest without leading slashes; anything else NotAbsolute.
Result<std::string> resolveAgainstHome(std::string_view raw, std::string_view home);

}  // namespace kel::project_root
