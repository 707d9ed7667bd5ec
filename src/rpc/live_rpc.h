// A route to a home's daemon captured earlier, and an RPC client dialled over
// it under one absolute deadline that every later exchange on the client
// keeps. An orchestrator captures routes (the daemon's own Unix socket, or
// the local end of the RPC tunnel's forward to a remote daemon) so that a
// caller can dial them without holding the orchestrator's lock; the session
// manager's lifecycle and release batches and the inventory walk use them.
// Plain values; any thread.
//
// A forward route is a Unix socket too: the tunnel listens on a socket
// under <home>/run/tunnels/s/ with a fresh name per forward. Such a route
// holds a reference to the forward (an interface the SSH layer implements),
// which keeps the forward's route proof alive while the caller dials it and
// dials through that proof.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/rpc_client.h"

namespace kel::live_rpc {

// A referenced forward: a client through its route proof.
class Forward {
 public:
  virtual ~Forward() = default;
  virtual Result<rpc_client::RpcClient> connect(std::string_view socket, std::uint32_t timeout_ms,
                                                rpc_client::ReadBudget read_budget) = 0;
};

struct LiveRoute {
  enum class Kind : std::uint8_t { unix_path = 0, mux_forward = 1 };
  // The socket to dial: the daemon's socket or the tunnel forward's.
  std::string unix_path;
  Kind kind = Kind::unix_path;
  // The forward's local TCP port: always 0, the tunnel being a Unix socket.
  std::uint16_t port = 0;
  // The forward a mux_forward route was captured from.
  std::shared_ptr<Forward> forward{};
  // Frees what the route holds; the route is not used afterwards. A forward
  // stays installed: releasing a route never tears a forward down.
  void release() {
    unix_path.clear();
    unix_path.shrink_to_fit();
    forward.reset();
  }
};

// An absolute time on the monotonic millisecond clock (io_ctx::MonotonicMs).
struct Deadline {
  std::int64_t at_ms = 0;
};

// Whether a captured route is still the one its orchestrator has installed.
enum class RouteCheck : std::uint8_t { installed = 0, changed = 1, timed_out = 2 };

// Timeout when the deadline has passed; otherwise the connect errors. The
// client carries the deadline as its exchange deadline.
Result<rpc_client::RpcClient> dial(const LiveRoute& route, Deadline deadline);

}  // namespace kel::live_rpc
