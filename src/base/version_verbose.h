// Reading what `keld version --verbose` printed for an installed executable:
//
//   "kel v" <version> " (" <sha> ")" "\n"
//   [<marker line> "\n"]          optional, on the second line only
//   ...
//
// The sha is "unknown" or 7 to 40 hexadecimal digits of either case; a marker
// line must render back identically and carry the first line's version. The
// text comes from another host: every violation is InstalledBuildOrderUnreadable.
// Pure; any thread.
#pragma once

#include <string_view>

#include "base/build_order_marker.h"
#include "base/error.h"

namespace kel::version_verbose {

struct Observation {
  std::string_view version;             // a view into the reply
  build_order_marker::Inspection order; // a build, or unmarked
};

Result<Observation> parse(std::string_view reply);

}  // namespace kel::version_verbose
