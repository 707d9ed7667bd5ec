// The presentation client's road to a home daemon: each link is one RPC
// client connection (connect within the given time, the `version` exchange
// that announces the daemon's presentation instance, then one request of
// method 41 without pipelining). Used by `up` and `new` in a pane and by the
// tests' presentation driver; any thread, one link per call.
#pragma once

#include "app/presentation_cli.h"

namespace kel::presentation_link {

presentation_cli::Connector connector();

}  // namespace kel::presentation_link
