// The attach relay: the desktop app does not speak to a session host
// directly. It runs the attach verb in its native mode, which resolves the
// shell and then becomes this relay: native packets from the app arrive as a
// byte stream on the relay's standard input, packets for the app leave on its
// standard output, and the relay talks to the session host over its socket,
// one packet per IPC frame after the native handshake. When the session host
// does not answer the challenge within 1,000 ms the relay probes it with Info
// and, if it answers, serves a legacy session over the ordinary protocol,
// translating input and output.
//
// Phases: challenge -> acceptance -> replay -> ready (native host);
// challenge -> legacy_probe -> replay -> ready (legacy host); any ->
// unsupported (active mode that cannot be served: one unsupported packet,
// then the relay ends) -> closed.
//
// Single-threaded; one allocation at start (about 34 MiB, mostly the 16 MiB
// frame buffer and the 17 MiB ring to the app, touched only as used).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/native_channel.h"
#include "app/native_protocol.h"
#include "app/native_queue.h"
#include "app/native_writer.h"
#include "app/presentation_id.h"
#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::native_relay {

namespace np = native_protocol;

struct Ports {
  int daemon = -1;  // the session host's socket
  int input = -1;   // packets from the app (a duplicate of standard input)
  int output = -1;  // packets to the app (a duplicate of standard output)
  int stop = -1;    // readable when the relay is asked to end; -1 for none
};

inline constexpr std::size_t kUpstreamDeclarationMax = 4096;
inline constexpr std::size_t kAttachCapsSize = 10;

struct Declarations {
  std::span<const std::uint8_t> upstream;  // the agent declaration
  std::optional<std::array<std::uint8_t, kAttachCapsSize>> caps;
  std::optional<presentation_id::ViewId> view;
};

enum class Mode : std::uint8_t { inactive = 0, active = 1 };
enum class Phase : std::uint8_t {
  challenge = 0, acceptance = 1, legacy_probe = 2, replay = 3, ready = 4, unsupported = 5, closed = 6,
};

extern std::atomic<std::uint64_t> next_legacy_lifetime;

// How a relay ended.
struct End {
  enum class Kind : std::uint8_t {
    goodbye,        // the session host said goodbye (see Relay::goodbye)
    server_closed,  // the session host closed between frames
    engine_closed,  // the app closed its stream between packets
    unsupported,    // the app was told unsupported
    cancelled,      // the stop descriptor fired
    failed,         // an error (see error)
  };
  Kind kind = Kind::failed;
  Error error = Error::Unexpected;
  // server_closed before the handshake ended: the app has been sent nothing,
  // so the attach never began (its caller says so, rather than an end).
  bool in_handshake = false;
};

class Relay {
 public:
  // InvalidPorts (the descriptors are closed when owned), InvalidLength for a
  // declaration over 4,096 bytes, ControlOverflow, OutOfMemory.
  static Result<std::unique_ptr<Relay>> create(Ports ports, const Declarations& declarations, ipc::Resize size,
                                               Mode mode, std::uint64_t now, bool owned = true);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Serves until the session ends, on the monotonic clock.
  End run();
  // One poll turn; an End once the relay is over.
  std::optional<End> step(std::uint64_t now);

  const std::optional<ipc::Goodbye>& goodbye() const { return goodbye_; }
  Phase phase() const { return phase_; }

 private:
  Relay(Ports ports, ipc::Resize size, Mode mode, bool owned);

  Result<void> tick(std::uint64_t now);
  Result<void> readDaemon(std::uint64_t now);
  Result<void> readEngine();
  Result<void> flushUpstream();
  Result<void> flushDownstream();
  Result<void> admits(std::uint8_t tag, std::uint32_t len) const;
  Result<void> daemon(std::uint8_t tag, np::Bytes payload, std::uint64_t now);
  Result<void> engine(const native_channel::Record& record);
  Result<void> beginReplay(np::Lifetime lifetime, bool legacy, std::uint16_t features, std::uint64_t now);
  Result<void> emit(const np::Packet& packet);
  Result<void> emitRaw(np::Bytes packet);
  Result<void> output(np::Bytes bytes);
  Result<void> unsupported(np::UnsupportedReason reason);
  Result<void> upstreamFrame(std::uint8_t tag, np::Bytes payload);
  Result<void> checkInfo(np::Bytes payload) const;
  bool active() const { return (features_ & 2) != 0; }
  std::optional<End> finish(End end);
  void close();

  Ports ports_;
  bool owned_;
  Mode mode_;
  ipc::Resize size_;
  Phase phase_ = Phase::challenge;
  std::uint64_t deadline_ = 0;
  np::Negotiation negotiation_;
  bool legacy_ = false;
  np::Lifetime lifetime_ = 0;
  std::uint16_t features_ = 0;
  native_writer::Receiver receiver_;
  native_queue::Queue upstream_;
  native_queue::Queue downstream_;
  native_channel::Decoder input_{native_channel::Direction::to_host};
  std::size_t daemon_used_ = 0;
  std::size_t daemon_expected_ = 8;
  std::size_t ready_remaining_ = 0;
  std::optional<ipc::Goodbye> goodbye_;
  bool closed_ = false;
  std::unique_ptr<std::uint8_t[]> daemon_bytes_;
  std::array<np::Operation, np::kMaxOperations> operations_{};
  std::array<std::uint8_t, native_channel::kPacketMax> frame_{};
};

}  // namespace kel::native_relay
