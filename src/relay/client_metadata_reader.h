// Reaching a shell's client-metadata endpoint from outside its session host:
// the endpoint path of the backing under the home's storage selection (the
// socket directory "<home>/dod" and the declared snapshot namespace), and a
// connect that never blocks.
//
// Used by the daemon's presentation host before a membership read. A failure
// is reported by name: "endpoint_absent", "refused", "access", "backlog",
// "allocation", "path_too_long", "invalid_backing", "namespace_overlap",
// "source_redirected", "connect" and "unavailable". The caller waits for the
// connect to complete and checks the peer before it writes. Any thread.
#pragma once

#include <expected>
#include <string_view>

namespace kel::client_metadata_reader {

// A non-blocking, close-on-exec socket connected or connecting to the
// endpoint of `backing`; the caller closes it.
std::expected<int, std::string_view> dial(std::string_view home, std::string_view backing);

}  // namespace kel::client_metadata_reader
