// An RPC client over a route captured earlier, dialled under one absolute
// deadline that every later exchange on the client keeps. The session
// manager's lifecycle and release batches use it.
//
// Only the Unix-socket route exists yet: a route through an SSH local
// forward needs the tunnel's forward proof, which comes with the SSH tunnel.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "rpc/rpc_client.h"

namespace kel::live_rpc {

struct LiveRoute {
  std::string unix_path;
  // Frees what the route holds; the route is not used afterwards.
  void release() { unix_path.clear(); }
};

// An absolute time on posix_compat::monotonicMs.
struct Deadline {
  std::int64_t at_ms = 0;
};

// Timeout when the deadline has passed; otherwise the connect errors.
Result<rpc_client::RpcClient> dial(const LiveRoute& route, Deadline deadline);

}  // namespace kel::live_rpc
