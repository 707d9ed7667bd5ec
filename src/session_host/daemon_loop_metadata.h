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

#include "relay/client_metadata.h"
#include "session_host/daemon_loop_state.h"
#include "session_host/ipc.h"
#include "session_host/loop.h"

namespace kel::daemon_loop {

struct MembershipCapture {
  struct Member {
    std::array<char, 32> connection_id{};
    std::optional<std::array<char, 32>> view_id;
  };
  static constexpr std::size_t kMembersMax = 128;
  std::int64_t sampled_at_ms = 0;
  std::uint32_t len = 0;
  std::uint32_t count = 0;
  std::array<Member, kMembersMax> members;
};

struct MetadataSource {
  loop::Daemon* daemon = nullptr;
  std::vector<ClientLoopMeta>* clients = nullptr;
  std::optional<std::uint64_t> pty_rdev;
  // The loop's native clients, when it serves them.
  const NativeHost* native = nullptr;

  // `context` is a MetadataSource.
  static void info(void* context, ipc::Info* out);
  // Capacity beyond 128 interactive clients or when their texts do not fit;
  // the snapshot must then not be served. Settles lapsed focus leases.
  static Result<void> capture(void* context, client_metadata::Snapshot* snapshot);
  // InvalidId for an interactive client whose id is not 32 lowercase hex.
  static Result<void> membership(void* context, MembershipCapture* out);
};

}  // namespace kel::daemon_loop
