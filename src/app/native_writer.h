// Reassembly of input writes from native fragments: a write is split into
// fragments that arrive in order, without gaps, under one write id; ids grow
// strictly over a connection and a user write never interleaves with a
// generated one. The first violation leaves the receiver failed for good.
// Used by the session host's native transport and by the attach relay; owned
// by one thread.
#pragma once

#include <cstdint>

#include "app/native_protocol.h"
#include "base/error.h"

namespace kel::native_writer {

class Receiver {
 public:
  enum class State : std::uint8_t { idle, writing, failed };

  // Checks and takes one fragment; true when it completed its write.
  // InvalidIdentity, InvalidLength, InvalidOffset for a malformed fragment,
  // InvalidFragment for one out of order; any error leaves the receiver failed.
  Result<bool> accept(const native_protocol::Fragment& fragment, native_protocol::InputOrigin origin);

  State state() const { return state_; }

 private:
  State state_ = State::idle;
  native_protocol::WriteId id_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  native_protocol::InputOrigin origin_ = native_protocol::InputOrigin::user;
  native_protocol::WriteId last_id_ = 0;
};

}  // namespace kel::native_writer
