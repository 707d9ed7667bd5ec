// A shell's agent socket: prepared before the shell is spawned (bound under
// "<home>/agent/<handle>.sock") and then served by the session host's loop
// as the shell's agent binding, which also answers agent-state queries.
//
// The pre-spawn half runs on the creator's thread, the binding on the host's
// loop thread. install() fills the spawn hooks' and the loop's services.
//
// The birth step is whole: a successor recovers its predecessor's retained
// key when the socket proves to be the same, and a birth in mode auto
// qualifies the offered agent as a creation grant and probes it for a loop
// before serving (both proofs run on a temporary binding of the listener);
// a refused grant is named in the request's refusal and fails the birth.
//
// The serving binding relays each connection to the upstream chosen when it
// arrives (a declared client's agent, the home route, the creation grant,
// the host signing policy, or local answers), probes declared agents and
// the grant for loops, answers the agent-state queries, and mirrors the key
// it serves into the shell's retained key record ("<handle>.key") so a
// successor host of the same backing in the same boot can serve it again.
// The record is frozen once the host begins its end: a host going away
// leaves it for its successor.
//
// The home route is asked of the home's broker ("<home>/a/r.sock"); a
// broker that is absent or does not answer in time leaves the route
// unavailable, which fails closed. A displaced grant of a managed shell
// looks at the home route again every 2,000 ms without blocking the loop:
// the home check is an inspection in flight on <home>/a/r.sock that the
// loop polls, bounded by 500 ms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_grant.h"
#include "agent/agent_retained.h"
#include "agent_gate/home_agent_route.h"
#include "agent/host_agent_protocol.h"
#include "agent/host_signing_policy.h"
#include "state/home_route_status.h"
#include "base/place_table.h"
#include "base/refusal_fold.h"
#include "base/error.h"
#include "program/program_resume_switch.h"
#include "session_host/host_loop_services.h"
#include "session_host/spawn_hooks.h"

namespace kel::agent_binding {

using Mode = agent_grant::Mode;
enum class Standing : std::uint8_t { allowed = 0, denied = 1 };
using Predecessor = agent_retained::Predecessor;

// What the attaching client asks of a shell's birth; the pre-spawn data.
struct BirthRequest {
  std::optional<Predecessor> lineage;  // none: fresh
  std::optional<std::vector<std::string>> command;
  Mode mode = Mode::none;
  Standing standing = Standing::denied;
  // Set by the pre-spawn step when a grant asked for in mode auto failed.
  std::optional<agent_grant::Refusal> refusal;
  bool refusal_delivered = false;
  // Whether the new shell may resume the program its predecessor ran.
  program_resume_switch::Switch program_resume = program_resume_switch::Switch::on;
  // The start refused the user's agent: the shell takes no creation grant
  // and no key of its predecessor, and its binding refuses every agent a
  // client declares, for the life of this backing.
  bool agent_refused = false;
  // The start forwarded the user's agent over a connection kel keeps for
  // the shell (a host's shell started --forward-agent).
  bool agent_forwarded = false;
};

// The longest predecessor backing kept as the restored-from text.
inline constexpr std::size_t kBackingTextMax = 128;

// What the birth step hands the serving binding (AgentStart::birth).
struct Birth {
  Standing standing = Standing::denied;
  bool agent_refused = false;
  bool agent_forwarded = false;
  std::optional<agent_grant::Ready> grant{};
  std::optional<std::string> restored_from{};
};
std::string encodeBirth(const Birth& b);
Result<Birth> decodeBirth(std::string_view bytes);

// Binds the shell's agent socket (parent directories 0700, a stale socket
// removed, NameTooLong for a path a socket address cannot hold), then, with
// standing allowed, recovers a successor's retained key or, in mode auto,
// qualifies and probes the offered agent (SSH_AUTH_SOCK unless KEL_AGENT is
// "none"). `request` may be null (a fresh shell, standing denied, mode
// none). On failure the socket is closed and removed. Anything at the
// socket's name but a socket of this account (a stale one of a host that
// ended, replaced) is refused naming it.
name_refusal::Refused<spawn_hooks::AgentStart> prepareStart(std::string_view home, std::string_view handle,
                                             const BirthRequest* request);

// The predecessor's retained key, proved again on this listener: the grant
// to serve with, or none (every failure is logged and may withdraw the
// record; the birth goes on).
std::optional<agent_grant::Ready> recoverKey(int listener_fd, std::string_view home, std::string_view handle,
                                             const Predecessor& predecessor);

// Proves `endpoint` on a temporary binding of the shell's listener (which
// it leaves open): a route probe is sent there and the listener watched
// for it coming back, connections arriving meanwhile are served as
// probe-only relays. A returning probe is AgentGrantLoop; an endpoint that
// cannot be dialled, closes, answers oddly or not within 1,500 ms still
// gives a grant, with that activation.
Result<agent_grant::Ready> probeBeforeServing(int listener_fd, std::string_view home, std::string_view handle,
                                              const agent_grant::Endpoint& endpoint);

// The routes a relay can take, the kinds of relay, and the states of a
// declaration and of the creation grant.
enum class Route : std::uint8_t {
  none = 0,             // no upstream: answered like a shell without an agent
  declared_client = 1,  // an attached client's declared agent
  creator_grant = 2,    // the agent granted at creation
  host_policy = 3,      // the host signing policy's agent (restricted)
  home_daemon = 4,      // the home agent route (restricted)
  failed = 5,           // no usable upstream: one failure answer, then closed
  probe_only = 6,       // failure answers only
  probe_forward = 7,    // carries one forwarded route probe
};
enum class RelayKind : std::uint8_t { ordinary = 0, tail = 1, reserved = 2, foreign = 3 };
enum class DeclarationState : std::uint8_t { waiting = 0, probing = 1, displaced = 2, active = 3 };
enum class GrantState : std::uint8_t { absent = 0, active = 1, displaced = 2, waiting = 3, probing = 4, revoked = 5 };
enum class ProbePurpose : std::uint8_t { activation = 0, reprobe = 1 };
enum class RefusalReason : std::uint8_t { self = 0, loop = 1 };
enum class HomeSupport : std::uint8_t { unmanaged = 0, managed = 1 };

std::string_view routeName(Route r);

// The outcome of a loop probe.
struct Verdict {
  enum class Kind : std::uint8_t { loop, no_loop, indeterminate };
  enum class Cause : std::uint8_t { eof, timeout, malformed };
  Kind kind = Kind::no_loop;
  Cause cause = Cause::eof;
};

// What serves the next connection.
struct Choice {
  enum class Kind : std::uint8_t { none, declared_client, home_daemon, creator_grant, grant_blocked, host_policy };
  Kind kind = Kind::none;
  std::string path;  // declared_client, creator_grant, host_policy
};

// The home agent route as last observed: not asked, unsupported (home
// support unmanaged), unavailable, or an inspected status.
struct HomeSeen {
  enum class Kind : std::uint8_t { unknown, unsupported, unavailable, inspected };
  Kind kind = Kind::unknown;
  home_route_status::Status status;  // inspected
};

// Limits of the service step.
// The ordinary relays are a bounded table (base/place_table.h): at the
// limit a newcomer takes the place of the relay silent the longest, at once
// when its process already lost a relay and otherwise once it has been
// silent the table's floor; a relay waiting on its agent's answer, or owed
// one, never gives way.
inline constexpr std::size_t kOrdinaryRelaysMax = 64;
inline constexpr std::size_t kReservedRelaysMax = 2;
inline constexpr std::size_t kProbesMax = 8;
inline constexpr std::size_t kTailRelaysMax = 4;
inline constexpr std::size_t kForwardedProbesMax = 2;
inline constexpr std::size_t kRouteProbeSize = 52;
inline constexpr std::size_t kClientFrameMax = 262144;
inline constexpr std::size_t kLocalFrameMax = 65536;
inline constexpr std::size_t kRelayBufferMax = 1048576;
inline constexpr std::size_t kReadChunk = 16384;
inline constexpr int kDialMs = 500;
inline constexpr std::int64_t kProbeDeadlineMs = 1500;
inline constexpr std::int64_t kReprobeSpacingMs = 10000;
inline constexpr std::int64_t kHomeRefreshMs = 2000;
// A request begun and not finished within this time closes its relay: a
// client that stalls mid-frame would otherwise hold its place, and its
// agent's connection, for good.
inline constexpr std::int64_t kRelayRequestMs = 5000;
// How often a newcomer left in the backlog of a table whose every relay
// speaks looks again for one that fell silent.
inline constexpr std::int64_t kCrowdedLookMs = 5;
// The connections taken from the backlog in one turn of the loop. A flood
// that redials whenever a place gives way refills the backlog as fast as it
// is taken: without a bound the turn never ends, and no relay taken in,
// a real client's among them, is answered until the flood stops.
inline constexpr std::size_t kAcceptsPerTurn = 16;
// The longest state query (tag 33) still parsed.
inline constexpr std::size_t kStateQueryMax = 16639;
// The generated answers: failure, and identities with no key.
inline constexpr std::string_view kFailureAnswer{"\x00\x00\x00\x01\x05", 5};
inline constexpr std::string_view kEmptyIdentities{"\x00\x00\x00\x05\x0c\x00\x00\x00\x00", 9};

// The 52-byte route probe frame carrying `nonce`.
std::array<char, kRouteProbeSize> routeProbeFrame(const std::array<char, 16>& nonce);
// The big-endian length at the start of an agent frame (its first 4 bytes).
std::uint32_t frameLength(std::string_view bytes);
// Connects to the agent socket at `path` within `budget_ms`, checks that
// its peer runs as this user (WrongPeerUid) and returns the connection,
// non-blocking.
Result<int> dialWithin(const std::string& path, int budget_ms);

class Binding final : public host_loop::AgentBinding {
 public:
  // The serving binding on `listener_fd` (which it closes, removing the
  // socket file, when it ends). `home` is the session's home.
  Binding(int listener_fd, std::string home, std::string handle, std::string path, Birth birth = {});
  // The same with the host signing policy snapshot given rather than read.
  Binding(int listener_fd, std::string home, std::string handle, std::string path, Birth birth,
          host_signing_policy::Snapshot policy);
  ~Binding() override;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Turns the home agent route on for this shell: BackingMismatch when the
  // backing names another handle, InvalidBacking for an identity out of
  // bounds. An empty epoch manages the route without an identity.
  Result<void> enableHomeRoute(std::string_view backing, std::string_view creation_epoch);

  void appendPollFds(std::vector<pollfd>& fds) override;
  void service(std::span<const pollfd> polled) override;
  std::optional<std::int64_t> pollTimeoutMs() const override;
  bool refuseOne() override;
  std::string stateResponse(std::string_view query, std::uint32_t clients) override;
  // A declared agent is refused when the shell's start refused the agent.
  Result<void> declare(int client_fd, std::string_view path) override;
  void retainClients(std::span<const int> live) override;
  // From now on the retained key record is neither written nor withdrawn.
  void freezeKey() override { key_.frozen = true; }

  // Brings the retained key record in line with what this binding serves
  // now: withdrawn when that changed, written when there is a key to keep
  // (the active grant, or the active declaration's socket). Only a shell
  // with a home route identity (backing and creation epoch) keeps one.
  void mirrorKey();
  const agent_retained::Key& key() const { return key_; }

  // Drops the client's declarations; a client `leaving` (closed) may leave
  // its agent to a shell whose start forwarded one (keepDepartingAgent).
  void forget(int client_fd, bool leaving = true);
  Choice select(const HomeSeen& home) const;

  // A temporary binding before the shell is served: every connection is a
  // probe-only relay, and no record is kept.
  void beginBootstrap() { bootstrap_ = true; }
  // Its teardown then leaves the listener and the socket file alone.
  void releaseListener() { listener_fd_ = -1; }
  // Bootstrap only: the grant's activation probe on `endpoint`, served
  // until its verdict (AgentGrantLoop, AgentGrantUnresolved, a poll error).
  Result<agent_grant::Ready> probeBeforeServing(const agent_grant::Endpoint& endpoint);
  // True when `path` is this binding's own socket (same device and inode).
  bool isOwnListener(std::string_view path) const;

  const std::optional<agent_grant::Ready>& grant() const { return grant_ready_; }
  // Relays of kind ordinary: those the state answers count.
  std::size_t relayCount() const;
  // What tests read of the binding's inner state; defined in test builds only.
  GrantState grantState() const;
  std::size_t declarationCount() const;
  std::size_t probeCount() const;
  // The active declaration's upstream, if any.
  std::optional<std::string> activeUpstream() const;

 private:
  struct Declaration {
    std::uint64_t seq = 0;
    std::string upstream;
    int client_fd = -1;
    DeclarationState state = DeclarationState::waiting;
  };
  struct Relay;
  struct Probe;

  // Service step pieces (agent_binding_service.cpp).
  void acceptAll();
  // At the relay limit: which ordinary relay a newcomer takes the place of.
  place_table::Admission relayRoom(std::int64_t now_ms) const;
  void reapFinished();
  void openRelay(int fd);
  // Names the process of the relay last taken in and reads what it sent.
  void tookIn(pid_t holder);
  void openUpstream(Relay& r, const std::string& path, Route kind, Route failure);
  void openHome(Relay& r, const HomeSeen& home, std::int64_t deadline_ms);
  Route failureRoute() const;
  // Reads what the client end of `r` has, as its poll events `cev` say.
  void readClient(Relay& r, short cev);
  bool serviceRelay(Relay& r);
  bool inspectClientFrames(Relay& r);
  bool serviceProbeOnly(Relay& r);
  bool serviceHostExchange(Relay& r);
  // Keeps a relay whose exchange ended as a probe-only tail while own
  // probes are out; whether it stays open.
  bool enterTail(Relay& r);
  // Answers one failure and closes once it is written; whether it stays.
  bool failAndClose(Relay& r);
  // Carries a route probe from another shell on to this shell's upstream.
  bool forwardForeignProbe(Relay& r);
  bool serviceProbeForward(Relay& r);
  void answerWithoutUpstream(Relay& r);
  void serviceProbes(std::int64_t now);
  bool startProbe(std::uint64_t seq, ProbePurpose purpose);
  void startWaitingProbes();
  void conclude(std::uint64_t seq, ProbePurpose purpose, Verdict v);
  bool markOwnProbe(std::string_view frame);
  void dropProbesFor(std::uint64_t seq);
  void saturationReprobe();
  // The periodic home check: started when due, stepped by its poll result,
  // ended by its status, a failure or its deadline (then unavailable).
  void startHomeCheck(std::int64_t now_ms);
  void serviceHomeCheck(std::int64_t now_ms);
  HomeSeen homeStateBy(std::int64_t deadline_ms);
  void observeHome(const HomeSeen& home);
  // A displaced grant of a managed shell with nothing else in front of it
  // looks at the home route again every kHomeRefreshMs.
  bool homeCheckDue(std::int64_t now_ms) const;
  void noteDialFailure(const std::string& upstream, Error e);
  void noteDialFailure(const std::string& upstream, std::string_view cause);
  short revents(const std::optional<std::size_t>& slot) const;

  // Declarations, selection and the state answers (agent_binding.cpp).
  std::optional<std::string_view> capturedGrant(const HomeSeen& home) const;
  bool legacySafeFor(const HomeSeen& home) const;
  std::string stateVersion(std::uint32_t clients, std::uint32_t version, bool combined);
  std::size_t routeCount(Route route) const;
  std::size_t retainedCount(Route route) const;

  struct KeyWanted {
    std::optional<agent_grant::Endpoint> endpoint;
    std::optional<std::uint64_t> declared_seq;
  };
  // The key `choice` serves; `log` names a declared socket that cannot be
  // pinned.
  KeyWanted keyWanted(const Choice& choice, bool log);
  // Withdraws the record; false while it cannot be (frozen, or failed).
  bool releaseKey();
  struct KeyMark {
    Choice::Kind kind = Choice::Kind::none;
    std::uint64_t seq = 0;
    GrantState grant = GrantState::absent;
    bool operator==(const KeyMark&) const = default;
  };

  // A forwarding shell whose start's agent went with the master that
  // forwarded it (its hold was lost, and an attach forwarded the agent
  // again) keeps the agent of the attach that leaves, as it kept its
  // start's: that client's socket, qualified as a start's offer is,
  // becomes the grant. Only a shell whose start forwarded the agent over a
  // connection kept for it (born agent_forwarded) takes it, and only from
  // a client that closes: a start's agent that still stands, a grant
  // revoked for another cause, a shell born without a grant, one whose
  // start refused the agent, any other shell (a local one started from an
  // SSH login among them) and a client that only changes its declaration
  // leave things as they were.
  void keepDepartingAgent(const Declaration& d);
  void removeDeclaration(std::size_t index);
  void admit(std::size_t index);
  void refuse(RefusalReason reason, std::string_view upstream);
  void noteActiveChange();
  void logNoClient(std::string_view reason);
  bool homeApplies(const HomeSeen& home) const;
  bool enrollmentChanged(const HomeSeen& home) const;
  void reconcileGrant();
  void reconcileGrantWith(bool home_applies);
  void displaceGrant();
  void revokeGrant(agent_grant::Revocation reason);
  std::optional<std::string> checkedGrantEndpoint();

  int listener_fd_ = -1;
  std::string home_;
  std::string handle_;
  std::string path_;
  host_signing_policy::Snapshot host_policy_;  // read once, when the binding is adopted
  Birth birth_;
  std::vector<Declaration> decls_;
  std::vector<std::unique_ptr<Relay>> relays_;
  // Lines of refused and unrouted relays, folded per cause and
  // interval: a flood of connections costs the shell's log a line a second
  // of each, not one each.
  static void writeRefusal(std::string_view cause, std::uint64_t repeated);
  static void writeRelayLine(std::string_view cause, std::uint64_t repeated);
  refusal_fold::Fold refusals_{&Binding::writeRefusal};
  refusal_fold::Fold relay_lines_{&Binding::writeRelayLine};
  // The processes whose ordinary relays gave way: a redialer's relays go
  // first, and at once.
  place_table::Returns returns_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::uint64_t next_seq_ = 1;
  std::optional<std::string> logged_active_;
  std::optional<std::string> last_dial_failure_;
  std::optional<std::size_t> listen_slot_;
  // While set (monotonic), every ordinary relay is silent for less than
  // the floor, or speaks: the newcomer waits in the backlog until then.
  std::optional<std::int64_t> accept_wait_until_;
  // Since when (monotonic) every ordinary relay has spoken at an accept.
  std::optional<std::int64_t> crowded_since_;
  std::optional<std::pair<std::string, RefusalReason>> refusal_;
  std::optional<std::int64_t> last_reprobe_ms_;
  HomeSupport home_support_ = HomeSupport::unmanaged;
  std::optional<std::pair<std::string, std::string>> home_identity_;  // backing, creation epoch
  HomeSeen home_seen_;
  std::int64_t home_check_due_ms_ = 0;  // wall clock; 0: due now
  struct HomeCheck {
    home_agent_route::PendingInspection inspection;
    std::int64_t deadline_ms = 0;  // wall clock
    std::optional<std::size_t> slot;
  };
  std::optional<HomeCheck> home_check_;
  // The home agent enrollment revision the grant was last checked against.
  std::optional<std::uint64_t> grant_home_revision_;
  GrantState grant_state_ = GrantState::absent;
  std::optional<agent_grant::Ready> grant_ready_;
  std::optional<agent_grant::Revocation> grant_revocation_;
  agent_retained::Key key_;
  std::optional<KeyMark> mirrored_;  // the selection the record was last brought in line with
  bool key_publish_logged_ = false;
  bool key_release_logged_ = false;
  bool bootstrap_ = false;
  bool logged_no_client_ = false;
  bool release_refused_ = false;
  std::span<const pollfd> polled_;  // this turn's poll results, during service
};

// The binding for a prepared start's listener and birth bytes.
Result<std::unique_ptr<host_loop::AgentBinding>> adopt(int listener_fd, std::string_view birth,
                                                         std::string_view home, std::string_view session);

// Fills the agent steps of the spawn hooks and the loop's binding adoption.
void install(spawn_hooks::Services& spawn, host_loop::Services& loop);

}  // namespace kel::agent_binding
