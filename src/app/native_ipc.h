// The session host's side of the native upgrade of a client connection.
//
// A client starts out speaking the ordinary session-host IPC protocol. A
// native client (the attach relay, acting for the desktop app) asks for a
// challenge, answers it with an offer, and once accepted its connection
// carries native packets inside IPC frames: engine (133) from the client,
// relay (134) to it, queued in large bounded per-client queues.
//
// Frames of the upgrade (payloads, little-endian):
//   challenge_request 135   8 bytes: u16 2, u16 1, u32 0
//   challenge 136          48 bytes: u16 2, u16 1, u32 0, u64 lifetime, 32 random bytes
//   offer 130, accept 132  64 bytes: u16 version 2; u8 features (bit 0 native,
//                          must be set; bit 1 active); u8 reserved (not examined);
//                          u32 65536; u64 lifetime (id); 32 random bytes;
//                          u32 64; u32 16384; u32 10000; u32 reserved 0
//
// States: eligible -> legacy_only (first ordinary input) | challenged
// (challenge_request) -> accepted (valid offer within 1,000 ms) -> closed on
// any error. An accepted transport goes awaiting_init -> awaiting_applied
// (Init applied, fence sent) -> applied. At most 128 connections hold an
// admission (challenged or accepted) in the process at once; a connection
// gives its admission back when it closes or is destroyed. Which one gives
// way to a newcomer at that bound is for the session host to say.
//
// Runs on the session host's loop thread; the admission count and the
// lifetime source are process-wide atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "app/native_protocol.h"
#include "app/native_queue.h"
#include "app/native_writer.h"
#include "base/error.h"

namespace kel::native_ipc {

using MonotonicMs = std::uint64_t;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kAdmissionMax = 128;
inline constexpr MonotonicMs kHandshakeMs = 1000;
inline constexpr std::size_t kOutputLimit = 16777216;
inline constexpr std::size_t kControlLimit = 1048576;
inline constexpr std::size_t kResponseLimit = 56;
inline constexpr std::size_t kChallengeRequestSize = 8;
inline constexpr std::size_t kChallengeSize = 48;
inline constexpr std::size_t kOfferSize = 64;
inline constexpr std::uint16_t kHandshakeVersion = 2;
inline constexpr std::uint16_t kFeatureNative = 1;
inline constexpr std::uint16_t kFeatureActive = 2;

extern std::atomic<std::uint32_t> admission_count;
extern std::atomic<std::uint64_t> lifetime_source;

// One unit of the process-wide admission count.
struct Reservation {
  static Result<void> acquire();
  static void release();
};

// Monotonic milliseconds, 0 if the clock cannot be read.
MonotonicMs systemNow();
// 32 bytes from the kernel's generator without blocking.
Result<void> systemEntropy(void* context, std::span<std::uint8_t, 32> out);

// What the transport needs of the world; the clock is injected in tests.
struct Services {
  void* context = nullptr;
  MonotonicMs (*now)(void* context) = nullptr;
  Result<void> (*entropy)(void* context, std::span<std::uint8_t, 32> out) = nullptr;
  static Services system();
};

// Offers input bytes to the shell's input queue: true when taken, false when
// the queue is full now.
struct InputSink {
  void* context = nullptr;
  bool (*queue)(void* context, native_protocol::InputOrigin origin, Bytes bytes) = nullptr;
};

// ---- frame layouts ---------------------------------------------------------

std::array<std::uint8_t, kChallengeRequestSize> encodeChallengeRequest();
Result<void> decodeChallengeRequest(Bytes payload);
std::array<std::uint8_t, kChallengeSize> encodeChallenge(const native_protocol::Challenge& c);
Result<native_protocol::Challenge> decodeChallenge(Bytes payload);
// Offer and accept share the layout.
std::array<std::uint8_t, kOfferSize> encodeOffer(const native_protocol::Offer& o);
Result<native_protocol::Offer> decodeOffer(Bytes payload);

// ---- header rules by state -------------------------------------------------

// A client that is not accepted.
bool headerAdmissible(std::uint8_t tag, std::uint32_t len);
// An accepted client; InvalidOperation when refused.
Result<void> acceptedHeaderAdmissible(std::uint8_t tag, std::uint32_t len);

// ---- the transport ------------------------------------------------------------

enum class Phase : std::uint8_t {
  eligible = 0, legacy_only = 1, challenged = 2, awaiting_init = 3, awaiting_applied = 4, applied = 5, closed = 6,
};

struct InputSeen {
  native_protocol::WriteId write_id = 0;
};
struct GeneratedOtherSeen {};

// What one engine frame told the session host.
using Observation = std::variant<InputSeen, GeneratedOtherSeen, native_protocol::ClientState,
                                 native_protocol::Applied, native_protocol::GeneratedColor>;

struct Stats {
  std::size_t queued_control = 0;
  std::size_t queued_output = 0;
  std::size_t control_high_water = 0;
  std::size_t output_high_water = 0;
};

class Transport {
 public:
  Transport(native_protocol::Lifetime lifetime, std::uint16_t features);

  // One engine frame's payload (a whole native packet). The observation's
  // views point into `payload`.
  Result<std::optional<Observation>> receive(Bytes payload, const InputSink& sink);
  Result<void> finishInit(native_protocol::Epoch epoch, std::uint64_t offset);
  Result<void> enqueueRelay(const native_protocol::Packet& packet);
  Result<void> enqueueOutput(native_protocol::Scope scope, native_protocol::Epoch epoch, std::uint64_t offset,
                             Bytes bytes);
  // An ordinary IPC frame for the client (Output turned into packets when active).
  Result<void> enqueue(std::uint8_t tag, Bytes payload);
  // Offers a parked fragment again; true once nothing is parked.
  bool retryInput(const InputSink& sink);

  Phase phase() const { return phase_; }
  bool active() const { return active_; }
  native_protocol::Lifetime lifetime() const { return lifetime_; }
  const std::optional<native_protocol::ClientState>& ui() const { return ui_; }
  const std::optional<native_protocol::Fence>& fence() const { return fence_; }
  bool inputPending() const { return pending_len_ > 0; }
  native_queue::Queue& queue() { return queue_; }
  Stats stats() const;

 private:
  void noteHighWater();

  native_queue::Queue queue_;
  native_protocol::Negotiation negotiation_;
  native_protocol::Lifetime lifetime_;
  native_writer::Receiver receiver_;
  native_protocol::ReplayEpoch replay_ = 1;
  Phase phase_ = Phase::awaiting_init;
  std::optional<native_protocol::Fence> fence_;
  std::optional<native_protocol::Applied> applied_;
  std::optional<native_protocol::ClientState> ui_;
  std::size_t pending_len_ = 0;
  native_protocol::InputOrigin pending_origin_ = native_protocol::InputOrigin::user;
  std::size_t control_high_water_ = 0;
  std::size_t output_high_water_ = 0;
  bool active_ = false;
  std::array<native_protocol::Operation, native_protocol::kMaxOperations> operations_{};
  std::array<std::uint8_t, native_protocol::kFragmentMax> input_{};
  std::array<std::uint8_t, native_protocol::kPacketSize + 8> frame_{};
};

// One client's native connection, owned by the client's loop record.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Phase phase() const;
  bool accepted() const { return state_ == State::accepted; }
  bool holdsAdmission() const { return holds_admission_; }
  Transport* transport() { return transport_.get(); }
  std::optional<native_protocol::Lifetime> activeLifetime() const;

  // The client sent ordinary input first: it can never upgrade.
  Result<void> markLegacy();
  // challenge_request. `client_fresh`: the client is not an interactive
  // terminal client yet and nothing is queued for it (else InvalidState).
  Result<void> request(Bytes payload, const Services& services, bool client_fresh = true);
  Result<void> offer(Bytes payload, const Services& services, bool appearance_present);

  Result<std::optional<Observation>> receive(Bytes payload, const InputSink& sink);
  Result<void> finishInit(native_protocol::Epoch epoch, std::uint64_t offset);
  Result<void> enqueue(std::uint8_t tag, Bytes payload);
  Result<void> enqueueRelay(const native_protocol::Packet& packet);
  Result<void> flush(int fd);
  bool retryInput(const InputSink& sink);

  // A challenged connection past its deadline closes: HandshakeTimeout.
  Result<void> expire(MonotonicMs now);
  // Until the handshake deadline, none when no deadline is held.
  std::optional<int> pollTimeoutMs(MonotonicMs now) const;
  Stats stats() const;
  void close();

 private:
  enum class State : std::uint8_t { eligible, legacy_only, challenged, accepted, closed };
  Result<void> closeWith(Error e);

  State state_ = State::eligible;
  bool holds_admission_ = false;
  native_protocol::Challenge challenge_;
  MonotonicMs deadline_ = 0;
  native_queue::Queue response_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace kel::native_ipc
