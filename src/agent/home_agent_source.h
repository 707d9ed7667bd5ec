// The source channels of the home agent: a source home's table of the
// targets it serves and of the SSH-agent conversations (relays) it carries
// for their shells to the provider agent, the agent that holds the keys.
//
// For each of 64 targets (indexed by the target's slot in the source
// configuration) it holds the enrollment handle, the registrations of the
// target's wake and data stream connections, the relay channel the data
// connection is attached to with its at most four relays, and the 512 KiB
// byte budget they all share. A relay writes one agent request at a time
// to its own provider connection (dialled on its first permitted request
// and kept), after the agent request filter: a forbidden request is
// answered here with SSH_AGENT_FAILURE (00 00 00 01 05) and the relay then
// ends; each reply is checked against the request it answers. Pipelined
// request bytes wait until the reply before them has been handed over.
//
// Every relay's two 65,540-byte buffers (one maximal agent frame each) are
// part of one allocation made at init and left untouched until used, so
// relaying never allocates and an idle table costs no resident memory.
//
// A channel is current while its target is active and still attached to
// the data registration that made the channel; every channel operation
// checks that first (StaleChannel). Retiring a target (a new data
// registration, the data connection closing, the enrollment's retirement,
// the source's revocation) frees every relay and closes its provider
// socket.
//
// The stream connections (home_agent_stream) and the source runtime use it
// on the SSH owner service's loop thread only; nothing is locked.
// Retirements run synchronously and may call back into the table.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/agent_socket.h"
#include "agent/home_agent.h"
#include "agent/host_agent_protocol.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"

namespace kel::home_agent_source {

inline constexpr std::size_t kTargets = 64;
inline constexpr std::size_t kRelays = 4;
// One maximal agent frame: 4 length bytes and a 65,536-byte body.
inline constexpr std::size_t kFrameMax = 4 + host_agent_protocol::kFrameMax;
inline constexpr std::string_view kFailureReply{"\0\0\0\1\5", 5};

using Enrollment = std::uint64_t;
using Registration = std::uint64_t;

// How the table closes a stream connection it no longer accepts.
struct Retirement {
  std::function<void()> close;
};

class Source;

// A data connection's view of its target's relays.
class Channel {
 public:
  Channel() = default;
  // StaleChannel once the target was retired or attached again.
  Result<void> current() const;
  // StaleChannel; ReusedRelay for 0 or an id not above every earlier one
  // (which still counts as used); RelayCapacity with four open.
  Result<void> open(home_agent_wire::RelayId id);
  // Request bytes from the broker. StaleChannel and UnknownRelay leave the
  // relay; InvalidFrame (no bytes, more than its buffer's room),
  // BufferCapacity and the preparation's errors (a bad frame, the filter's
  // refusal of a malformed request, the provider's dial) remove it.
  Result<void> receive(home_agent_wire::RelayId id, std::string_view bytes);
  // The provider side of one relay: writes the pending request, reads the
  // reply. HolderClosed, UnsolicitedResponse, InvalidFrame, BufferCapacity,
  // the reply check's and the socket's errors; the caller removes the relay.
  Result<void> advance(home_agent_wire::RelayId id);
  // The unsent part of a complete reply, else none.
  Result<std::optional<std::string_view>> output(home_agent_wire::RelayId id) const;
  // n reply bytes were handed to the broker: NoResponse (not replying) and
  // InvalidCredit (more than is left) remove the relay. A whole reply ends
  // the relay when its conversation must end, else the next pipelined
  // request is prepared.
  Result<void> consume(home_agent_wire::RelayId id, std::size_t n);
  Result<void> remove(home_agent_wire::RelayId id);
  // The provider socket to poll for the relay: none while replying or
  // before its first request; POLLOUT while sending, else POLLIN.
  std::optional<pollfd> poll(home_agent_wire::RelayId id) const;
  // Whether the current channel holds the relay.
  bool holds(home_agent_wire::RelayId id) const;
  // Request bytes the relay holds (the free room of its buffer is
  // kFrameMax minus this).
  Result<std::size_t> requestHeld(home_agent_wire::RelayId id) const;

 private:
  friend class Source;
  Channel(Source* source, std::size_t target, Registration generation)
      : source_(source), target_(target), generation_(generation) {}
  Source* source_ = nullptr;
  std::size_t target_ = 0;
  Registration generation_ = 0;
};

class Source {
 public:
  // Enabled, with all 64 targets empty; `holder` names the provider agent
  // and must outlive the table.
  static Result<std::unique_ptr<Source>> init(const agent_socket::HomeSource* holder);
  // Revokes first.
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The slot's enrollment handle (the same one again while it holds one).
  // SourceRevoked, CounterExhausted.
  Result<Enrollment> enroll(std::size_t slot);
  // The slot holding the enrollment: SourceRevoked, EnrollmentRevoked.
  Result<std::size_t> enrolled(Enrollment enrollment) const;
  Result<home_agent::BufferBudget*> bufferBudget(Enrollment enrollment);
  // A stream's registration for its purpose. The registration that held
  // that purpose before is retired (its connection closed), and for data
  // the target's relay channel ends. SourceRevoked, EnrollmentRevoked,
  // CounterExhausted.
  Result<Registration> registerStream(Enrollment enrollment, home_agent_wire::Purpose purpose,
                                      Retirement retirement);
  // Frees the registration's slot (its retirement is not called); the data
  // registration's target is retired. Unknown ones are ignored.
  void unregister(Registration registration);
  // The relay channel of a data registration: SourceRevoked,
  // InvalidEnrollment (a wake registration), EnrollmentRevoked,
  // ChannelAlreadyAttached.
  Result<Channel> attach(Registration registration);
  // Retires the enrollment: its relays end and both its connections are
  // closed. SourceRevoked, EnrollmentRevoked.
  Result<void> suspendEnrollment(Enrollment enrollment);
  // Disabled from now on; every target's enrollment is retired.
  void revoke();
  bool enabled() const { return enabled_; }
  // Bytes a target's budget holds (0 for an empty slot).
  std::size_t buffered(std::size_t slot) const;

  struct Relay;
  struct Target;

 private:
  friend class Channel;
  Source() = default;
  Result<Registration> nextSerial();
  void retire(Target& target);
  void retireEnrollment(Target& target);
  void closeHolder(Target& target, Relay& relay);
  Result<void> prepare(Target& target, Relay& relay);
  Result<Target*> currentTarget(const Channel& channel);
  const Target* peekTarget(const Channel& channel) const;

  const agent_socket::HomeSource* holder_ = nullptr;
  std::uint64_t serial_ = 0;
  std::unique_ptr<std::array<Target, kTargets>> targets_;
  // Every relay's request and response buffers, untouched until used.
  std::unique_ptr<std::uint8_t[]> buffers_;
  bool enabled_ = true;
};

}  // namespace kel::home_agent_source
