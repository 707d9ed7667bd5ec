// The source end of one home-agent stream connection to a target's broker:
// a wake connection (it follows the broker's demand for data) or a data
// connection (it carries the relays of the target's shells to the source
// channels, home_agent_source). It answers the broker's challenge with a
// hello its installation transport signs, then speaks the home-agent wire
// (agent_gate/home_agent_wire.h).
//
// A step reads at most one frame (its length first, the rest in later
// steps, never past the frame), makes at most one send and stages at most
// one frame. While a staged frame cannot be written the step still reads
// one frame into its input, so two peers whose send buffers are both full
// keep draining each other. Relays share the connection in round-robin
// order, one frame at a time; replies go out as data of at most 16,384
// bytes under the broker's credit, and the broker is granted only what the
// relay's request buffer can hold (65,536 bytes at most in flight). Bytes
// held in either frame buffer count against the target's 512 KiB budget.
//
// Errors on the provider side of one relay end only that relay with a
// close whose reason reasonFor gives; every error a step returns closes the
// whole connection. A broker's revoke closes it too and is reported as an
// event, not an error.
//
// Created and stepped by the source runtime on the SSH owner service's
// loop thread; nothing is locked.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "agent/home_agent.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_source.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"

namespace kel::home_agent_stream {

inline constexpr std::size_t kFrameBuffer = 16404;

struct EventNone {};
struct EventReady {
  std::uint64_t route_revision = 0;
};
struct EventDemand {
  std::uint64_t revision = 0;
  bool needed = false;
};
struct EventRevoked {
  std::uint64_t revision = 0;
};
using Event = std::variant<EventNone, EventReady, EventDemand, EventRevoked>;

home_agent_wire::Reason reasonFor(Error error);

class Connection {
 public:
  // Takes the connected socket (made non-blocking here) and registers the
  // stream with the source channels, which closes the connection that held
  // the same purpose before. The handshake must end by `deadline_ms`
  // (monotonic). The socket's error, SourceRevoked, EnrollmentRevoked,
  // CounterExhausted.
  static Result<std::unique_ptr<Connection>> init(home_agent_installation::Transport* transport,
                                                  home_agent_source::Source* source,
                                                  home_agent_source::Enrollment enrollment,
                                                  home_agent_wire::Purpose purpose, int fd, std::int64_t deadline_ms);
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One step at monotonic `now`: StreamClosed, HandshakeExpired,
  // TransportLost, BufferCapacity, the wire's and the hello's errors,
  // UnexpectedMessage, StaleDemand, ConflictingDemand, ReusedRelay,
  // UnknownRelay, CreditExceeded, InvalidCredit, the channel's errors; each
  // leaves the connection closed.
  Result<Event> step(std::int64_t now);
  void close();
  // The socket (POLLOUT while a frame is staged, else POLLIN) and, on a
  // data connection, each relay's provider socket the channel names.
  void descriptors(std::vector<pollfd>& out) const;
  std::optional<std::int64_t> handshakeDeadline() const;
  bool established() const { return phase_ == Phase::wake || phase_ == Phase::data; }
  bool closed() const { return phase_ == Phase::closed; }
  // Defined in test builds only, where tests read it.
  home_agent_wire::Purpose purpose() const;

 private:
  enum class Phase : std::uint8_t { challenge, acknowledgment, wake, data, closed };
  struct Relay {
    home_agent_wire::RelayId id = 0;
    home_agent::Credit incoming{home_agent_wire::kCreditMax};
    home_agent::Credit outgoing{home_agent_wire::kCreditMax};
    std::optional<home_agent_wire::Reason> close;
  };
  Connection() = default;
  Result<void> queue(const home_agent_wire::Message& message);
  Result<Event> dispatch(const home_agent_wire::Message& message, std::int64_t now);
  Result<Event> demand(const home_agent_wire::Demand& d);
  Result<void> relayMessage(const home_agent_wire::Message& message);
  Result<void> advanceRelays();
  void failRelay(Relay& relay, home_agent_wire::Reason reason);
  std::optional<Relay>* findRelay(home_agent_wire::RelayId id);
  Result<Event> failed(Error e) {
    close();
    return fail(e);
  }

  home_agent_installation::Transport* transport_ = nullptr;
  home_agent_source::Source* source_ = nullptr;
  home_agent::BufferBudget* buffered_ = nullptr;
  home_agent_source::Registration registration_ = 0;
  Phase phase_ = Phase::challenge;
  std::int64_t deadline_ms_ = 0;
  home_agent_source::Channel channel_;
  std::uint64_t route_revision_ = 0;
  std::size_t input_len_ = 0;
  std::size_t output_len_ = 0;
  std::size_t output_sent_ = 0;
  std::array<std::optional<Relay>, home_agent_source::kRelays> relays_;
  home_agent_wire::RelayId last_relay_ = 0;
  std::size_t next_output_ = 0;
  std::uint64_t last_demand_ = 0;
  int fd_ = -1;
  home_agent_wire::Purpose purpose_ = home_agent_wire::Purpose::wake;
  bool last_level_ = false;
  std::array<std::uint8_t, kFrameBuffer> input_{};
  std::array<std::uint8_t, kFrameBuffer> output_{};
};

}  // namespace kel::home_agent_stream
