// The session host's answers to the client-metadata endpoint: who is
// attached to the shell (one record per interactive client with what it
// declared, how long it has been attached, when it last typed, whether it is
// focused), which presentation view each one shows, and the host's Info
// record. It owns nothing and reads the session and the loop's per-client
// records at the moment it is asked; the endpoint's server reaches it only
// through the three operations.
//
// A client with an accepted native channel is observed through its app's
// own input and view reports; every other client as a raw terminal.
//
// Loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/io_ctx.h"
#include "session_host/client_metadata.h"
#include "session_host/host_loop_native.h"
#include "session_host/ipc.h"

namespace kel::host_record {
class Record;
}

namespace kel::host_loop {

struct ClientLoopMeta;

using MembershipCapture = client_metadata::MembershipCapture;

struct MetadataSource {
  host_record::Record* daemon = nullptr;
  std::vector<ClientLoopMeta>* clients = nullptr;
  std::optional<std::uint64_t> pty_rdev;
  // The loop's native clients, when it serves them.
  const NativeHost* native = nullptr;
  // The loop's reading of the clocks for the turn that asks; a source
  // without a loop reads the system's clock.
  const io_ctx::ClockReading* turn_at = nullptr;

  io_ctx::ClockReading readClocks() const { return turn_at ? *turn_at : io_ctx::systemClock().reading(); }

  // `context` is a MetadataSource.
  static void info(void* context, ipc::Info* out);
  // Capacity beyond 128 interactive clients or when their texts do not fit;
  // the snapshot must then not be served. Settles lapsed focus leases.
  static Result<void> capture(void* context, client_metadata::Snapshot* snapshot);
  // InvalidId for an interactive client whose id is not 32 lowercase hex.
  static Result<void> membership(void* context, MembershipCapture* out);

  // The server's view of this source.
  client_metadata::Source source() {
    return client_metadata::Source{this, &info, &capture, &membership, pty_rdev};
  }
};

}  // namespace kel::host_loop
