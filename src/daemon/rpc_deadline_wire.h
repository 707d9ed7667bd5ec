// Writing one RPC frame (rpc/rpc_wire.h) by a monotonic deadline: the
// connection worker's answers to a first request, the restricted attach
// service, and parked answers written later by the services that took a
// connection. Runs on the caller's thread; no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::rpc_deadline_wire {

// MessageTooLarge for a payload over 0xFFFFF before anything is written; then
// the header and the payload with deadline-bounded sends. A send that moves
// nothing is EndOfStream; send errors (Timeout at the deadline) as they come.
Result<void> write(int fd, std::uint8_t method, std::string_view payload, std::int64_t deadline_ms);

// Reads exactly `out.size()` bytes by the deadline: EndOfStream when the peer
// closes first, Timeout at the deadline, other errors of the receive as is.
Result<void> readExact(int fd, std::span<char> out, std::int64_t deadline_ms);

}  // namespace kel::rpc_deadline_wire
