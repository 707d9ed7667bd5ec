// The home broker: the target side of the home agent, inside the SSH owner
// service of a target home's daemon. It has three faces:
//   - the broker socket <home>/a/h<32 hex>.sock, on which the enrolled
//     source's stream connections arrive (through an OpenSSH forward, or
//     directly for a local source): each is challenged, its signed hello is
//     judged by the registry's continuity gate, and at most one wake and one
//     data channel are bound; the wake channel carries the demand (whether a
//     shell of the home needs a data channel). Its four stream places, and
//     the gate's two unanswered challenges among them, follow the bounded
//     table rule (base/place_table.h): at a full table a newcomer takes the
//     place of the candidate silent the longest (nothing read from it since
//     its challenge went out), a bound stream or a candidate still owed its
//     challenge never gives way, and only when none may is the newcomer
//     refused at once, HandshakeCapacity. When the demand turns false
//     the bound data channel is closed once the source acknowledged that
//     demand (it closes the channel itself on reading it), at the latest
//     5,000 ms later, or at once without a wake channel: the two channels
//     are separate streams, and a data channel cut first would look like a
//     lost transport to the source;
//   - the route socket <home>/a/r.sock, on which the home's own processes
//     ask about the route (service, inspect) and open agent connections
//     (open), one request per connection (the route service). Its eight
//     places follow the bounded table rule (base/place_table.h): at a full
//     table a newcomer takes the place of the client silent the longest
//     (nothing read from it for the floor), a client being answered never
//     gives way, and only when all eight are being answered is the newcomer
//     refused at once, with the status "unavailable"/"capacity";
//   - relays: each admitted "open" becomes one shell's SSH-agent
//     conversation multiplexed on the data channel by relay id, strictly one
//     request at a time under credit (at most 65,540 bytes in flight per
//     relay each way).
//
// Route frame: a u32 big-endian length (1 to 1,024 for a request, 1 to
// 2,048 for a reply) and that many bytes of compact JSON:
//   request  {"version":1,"command":{"service":{}} |
//             {"inspect":{"backing","creation_epoch"}} |
//             {"open":{"identity":{...},"broker_epoch":E,"route_revision":R}}}
//   status   {"version":1,"outcome","reason","source","enrollment_revision",
//             "broker_epoch","route_revision","source_epoch",
//             "master_generation","conflict"} (every key, nulls written)
//
// Every connection on either socket whose peer runs as another account is
// closed before a byte is read; both sockets are bound 0600 (from the bind
// on) in <home>/a, a 0700 directory owned by this account. A symbolic link
// or anything but a dead socket of this account at a socket path is
// BrokerPathOccupied and left alone.
//
// A "birth" request claims, releases or observes a shell's birth in one
// daemon-state transaction; the 16 most recent agent refusals are kept in
// memory for the "refusal" query.
//
// Births the daemon left pending are settled from the tick: each in one
// daemon-state transaction, from the shell's route status, or as
// setup_timeout once its timer ran out; a failure waits 1,000 ms.
//
// Owner service event loop thread only; no lock. Shell slots are read from
// the daemon-state store's snapshots. Times are monotonic milliseconds.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/home_agent.h"
#include "agent/home_agent_enrollment.h"
#include "agent_gate/home_agent_route.h"
#include "agent/host_agent_protocol.h"
#include "agent_gate/home_agent_wire.h"
#include "base/refusal_fold.h"
#include "base/error.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "daemon/daemon_state.h"
#include "state/birth_registry.h"
#include "state/session_state.h"
#include "state/shell_birth_claim.h"

namespace kel::home_agent_broker {

inline constexpr std::size_t kStreams = 4;
inline constexpr std::size_t kLocals = 8;
inline constexpr std::size_t kRelays = 4;
inline constexpr std::int64_t kLocalMs = 5000;
// How long a data channel outlives a demand that turned false, unacknowledged.
inline constexpr std::int64_t kWithdrawMs = 5000;
inline constexpr std::size_t kAgentFrameMax = 65540;

// Binds a non-blocking listening Unix socket at `path`, 0600 from the bind,
// in a 0700 directory owned by this account. A socket of this account left
// at the path that refuses connections is replaced; anything else there (a
// live socket, another account's, a link, any other file) is
// BrokerPathOccupied and left alone. NameTooLong, InsecureDirectory, the
// file system's and socket errors.
Result<int> listen(const std::string& path);

// What a log line says of an occupied socket path: the path, terminal-safe,
// and what to do about it.
std::string occupiedWords(std::string_view path);

// Whether a slot's birth record lets its shell use the home agent.
bool recordEligible(const session_state::ShellSlot& slot);

class Broker {
 public:
  // Binds the route socket; the service then calls reconcile once.
  static Result<std::unique_ptr<Broker>> init(home_agent_enrollment::Registry& registry, daemon_state::Store* store,
                                              std::string home, std::uint64_t epoch);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Aligns the broker with the enrollment: stops for a new revision or a
  // disabled enrollment, starts for an enabled one not marked failed.
  void reconcile();
  void tick(std::int64_t now);
  std::optional<std::int64_t> deadline() const;
  void descriptors(std::vector<pollfd>& out) const;
  void stop();

  home_agent_route::Status serviceStatus() const;
  shell_birth::ClaimReply birthReply(const shell_birth::ClaimCommand& command);
  home_agent_route::Status status(const home_agent_route::Identity& identity) const;
  // Settles the pending births whose route decided, or whose timer ran out.
  void settleBirths(std::int64_t now);

  bool running() const { return listener_ >= 0; }

  // One source connection: a candidate until its hello is admitted, then
  // bound to a channel; closed once the gate's closer ended it.
  struct Stream {
    enum class Phase : std::uint8_t { candidate, bound, closed };
    Phase phase = Phase::candidate;
    std::uint64_t ticket = 0;  // candidate
    std::int64_t deadline_ms = 0;
    home_agent::Channel channel = 0;  // bound
    home_agent::Counters counters;
    home_agent_wire::Purpose purpose = home_agent_wire::Purpose::wake;
    std::uint64_t demand_sent = 0;
    int fd = -1;
    std::int64_t heard_ms = 0;  // its accept, the last bytes read from it, or its last frame sent
    pid_t holder = 0;           // the process at its other end, 0 when unknown
    std::size_t input_len = 0;
    std::size_t output_len = 0;
    std::size_t output_sent = 0;
    std::array<std::uint8_t, home_agent_wire::kFrameMax> input{};
    std::array<std::uint8_t, home_agent_wire::kFrameMax> output{};
  };
  // One route socket client: reading its request, then writing its reply.
  struct Local {
    enum class Phase : std::uint8_t { request, response };
    Phase phase = Phase::request;
    int fd = -1;
    std::int64_t deadline_ms = 0;
    std::int64_t heard_ms = 0;  // its accept, or the last bytes read from it
    pid_t holder = 0;           // the process at its other end, 0 when unknown
    std::string input;
    std::string output;
    std::size_t sent = 0;
  };
  // One shell's agent conversation on the data channel.
  struct Relay {
    enum class Phase : std::uint8_t { opening, acknowledgment, receiving, sending, awaiting, delivering, closing };
    home_agent_wire::RelayId id = 0;
    Phase phase = Phase::opening;
    bool open_sent = false;
    bool admitted = false;
    host_agent_protocol::Request kind = host_agent_protocol::Request::identities;
    int fd = -1;
    std::uint32_t incoming = 0;  // data bytes the source may still send
    std::uint32_t outgoing = 0;  // data bytes the broker may still send
    home_agent_route::Identity identity;
    std::size_t request_len = 0;  // bytes held (receiving) or the frame's length
    std::size_t request_sent = 0;
    std::size_t response_len = 0;
    std::size_t response_sent = 0;
    bool close_after_reply = false;
    std::array<char, kAgentFrameMax> request{};
    std::array<char, kAgentFrameMax> response{};
  };

 private:
  Broker() = default;
  std::vector<session_state::ShellSlot> slots() const;
  bool eligible(const home_agent_route::Identity& identity, const std::vector<session_state::ShellSlot>& slots) const;
  bool hasDemand() const;
  void closeStream(std::size_t index);
  void closeChannel(home_agent_wire::Purpose purpose, home_agent::Channel channel);
  void acceptStream(std::int64_t now);
  // At a full table of streams or of the gate's challenges: the candidate a
  // newcomer takes the place of, a wait, or a refusal.
  place_table::Admission streamRoom(std::int64_t now) const;
  Result<void> stepStream(std::size_t index, std::int64_t now);
  Result<void> dispatch(std::size_t index, const home_agent_wire::Message& message, std::int64_t now);
  Result<void> queue(Stream& stream, const home_agent_wire::Message& message);
  void recordConflict(const home_agent_wire::Hello& hello);
  const Stream* dataStream() const;

  Result<void> settle(const shell_birth::Timer& timer);
  std::optional<std::int64_t> birthDeadline() const;

  void acceptLocal(std::int64_t now);
  // At a full table of route clients: the one a newcomer takes the place of,
  // a wait for one to fall silent the floor, or a refusal.
  place_table::Admission localRoom(std::int64_t now) const;
  // Tells a newcomer refused at a full table why, and closes it.
  void refuseLocal(int fd, std::int64_t now);
  // The refusal lines of both sockets, folded per cause and interval: a
  // flood of connections costs the log a line a second, not one each.
  static void writeRefusal(std::string_view cause, std::uint64_t repeated);
  Result<void> stepLocal(std::size_t index, std::int64_t now);
  Result<void> answerLocal(std::size_t index, std::string_view json);
  void closeLocal(std::size_t index);

  Result<void> openRelay(std::size_t local_index, const home_agent_route::Request& request, home_agent_route::Status status);
  Result<void> dispatchRelay(const home_agent_wire::Message& message);
  Result<void> stepRelay(std::size_t index, const std::vector<session_state::ShellSlot>& slots);
  Result<void> advanceRelays(Stream& stream);
  void closeRelays();
  void freeRelay(std::size_t index);

  home_agent_enrollment::Registry* registry_ = nullptr;
  daemon_state::Store* store_ = nullptr;
  std::string home_;
  std::uint64_t epoch_ = 1;
  std::uint64_t revision_ = 0;
  int listener_ = -1;
  std::optional<std::string> path_;
  std::optional<posix_compat::FileIdentity> instance_;
  std::array<std::unique_ptr<Stream>, kStreams> streams_;
  // The processes whose candidates gave way, until one of their streams
  // binds: no flood answers a challenge.
  place_table::Returns stream_returns_;
  // While set, no candidate may give way yet: the newcomer waits in the
  // backlog until then.
  std::optional<std::int64_t> stream_wait_until_;
  refusal_fold::Fold stream_refusals_{&Broker::writeRefusal};
  home_agent_wire::Demand demand_{1, false};
  std::uint64_t acknowledged_ = 0;
  // When the demand turned false: the bound data channel goes by then.
  std::optional<std::int64_t> withdraw_at_;
  std::uint64_t route_revision_ = 0;
  std::optional<std::uint64_t> failed_revision_;
  std::optional<home_agent_route::Conflict> conflict_;
  int local_listener_ = -1;
  std::string local_path_;
  std::optional<posix_compat::FileIdentity> local_instance_;
  std::array<std::unique_ptr<Local>, kLocals> locals_;
  // The processes whose route clients gave way, until a whole request of
  // theirs is read: a connection that stalls in its request never is.
  place_table::Returns local_returns_;
  // While set, every route client is silent for less than the floor: the
  // newcomer waits in the backlog until then.
  std::optional<std::int64_t> local_wait_until_;
  refusal_fold::Fold local_refusals_{&Broker::writeRefusal};
  std::array<std::unique_ptr<Relay>, kRelays> relays_;
  std::uint64_t relay_serial_ = 0;
  std::size_t next_relay_ = 0;
  birth_registry::RefusalLedger refusals_;
  std::int64_t birth_retry_at_ms_ = 0;
};

}  // namespace kel::home_agent_broker
