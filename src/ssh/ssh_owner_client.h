// The client side of the home daemon's SSH owner service, as far as riding
// commands need it: one connection to <home>/ssh-owner.sock carrying owner
// requests as RPC frames (rpc/rpc_wire.h), the capability probe on connect,
// request numbering, and the verification of a creator binding the service
// issued (a binding request with "verify", method ssh_owner_inspect).
//
// Not built yet: starting the local daemon when the socket is absent (a
// missing socket is OwnerUnsupported), agent selection on connect,
// `creator`, `acquire` with its admission inspection and retry,
// `registerHint`, `release`, `disconnect`, `retireIntent` and the lease set.
//
// Any thread; a client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/rpc_client.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_owner_client {

inline constexpr std::size_t kRequestMax = 32768;
inline constexpr std::uint32_t kProbeCapability = 4;

// A reply document checked against the request it answers: strict members,
// its request id, an outcome; a refused or failed reply is its named error
// (Unexpected for a name this build does not know). OwnerDisconnected for a
// reply that does not parse.
Result<void> checkReply(std::string_view reply, std::uint64_t request_id);

class Client {
 public:
  // Connects before the monotonic deadline, checks the peer is our own uid
  // and probes the service. OwnerUnsupported when nothing listens or the
  // service is too old; OwnerDisconnected when the connection breaks.
  static Result<Client> connectWithSelection(std::string_view home, std::int64_t deadline_ms);

  // One request (its members after "request_id") and its reply document,
  // checked to answer this request. A refused or failed reply is its
  // error.
  Result<std::string> call(std::uint8_t method, std::string_view members, std::int64_t deadline_ms);
  // The service confirms it issued `binding` and the file is unchanged.
  // `stated_deadline_wall_ms` is the deadline written into the request.
  Result<void> verifyCreator(const ssh_executable::Binding& binding, std::int64_t deadline_ms,
                             std::int64_t stated_deadline_wall_ms);

  std::uint64_t ownerEpoch() const { return owner_epoch_; }

 private:
  rpc_client::RpcClient rpc_;
  std::uint64_t next_id_ = 1;
  std::uint64_t owner_epoch_ = 0;
};

}  // namespace kel::ssh_owner_client
