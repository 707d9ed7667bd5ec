// The home daemon's SSH owner service: it owns every OpenSSH ControlMaster
// of the home and leases them to the home's processes over
// <home>/ssh-owner.sock (the owner wire, ssh/ssh_owner_wire.h, in the
// daemon's RPC frame with a 32,768-byte JSON bound).
//
// One loop thread owns every table (256 connections, 64 destinations,
// 1,024 uses, 128 agent gates) without locks and waits in one poll on the
// listener, a wake pipe and the connections. Acquisitions and retirements
// of a destination run on one short-lived work thread at a time, which
// publishes its result through an atomic and wakes the loop. A connection
// carries one request at a time; its leases end when it closes. An idle
// destination (no lease, no work) is retired after 60 s, one that forwards
// the agent after 8 s. Revoking a
// destination writes <home>/ssh/o2/<64 hex>.revoked (8 bytes, a random
// little-endian value, never 0) that every older lease and inspection no
// longer matches; markers outlive the daemon.
//
// Every connection whose peer is not this account is closed before a byte
// is read; the socket is bound 0600 inside the home.
//
// The daemon calls `start` in its start sequence and destroys the service
// first in its teardown; stopping retires every owned master and removes
// the socket. The loop and its work threads read the clock `start` is
// given, never a free one.
//
// Method 208 holds a forwarding master for a live shell that forwards the
// agent, owned by no connection: {"deployed_home":{"destination","home"}}
// after a start or an `up` deployed to or resolved that remote home on the
// destination, {"hold":{"destination","backing","home"}} after a start,
// {"release_hold":{"host","shell"}} after its kill (a handle releases the
// backing it begins). A hold naming a home no deployment named is refused
// (RemoteHomeNotDeployed), so the service runs nothing of a home kel never
// put there. A held master is never idle; while nothing else rides it, the
// look at the shell's home (its launcher's `ls --backing-ids`, a command
// the service builds from the home, quoted) runs over the master every 30 s
// within 20 s. Only a listing that answered and lacks the shell drops its
// hold; looks that failed 4 times in a row drop it too, whether a listing
// ever named the shell or not. A shell a listing lacked is remembered (by
// destination, home and backing) until a listing of that home names it: a
// hold sent again for it is taken, but gives its place first in a full
// table. A hold that ended while its shell may live (failed looks, its
// master gone) is remembered with why: {"regain_hold":{"destination",
// "shell","home"}} from the shell's next forwarding attach takes it again
// and answers "changed" with that reason, "unchanged" when nothing was lost.
// A hold belongs to the master it was made on: when that master is
// replaced, disconnected or retired, its holds end. At most 1,024 holds; a
// new one takes the place of a doubted one, else of the one with the most
// failed looks, when the table is full.
//
// The fleet methods answer the home's host registry: 206 one listing, 207
// a listing and then one more each time the registry file changes (an
// inotify watch on the home, opened by the first watch; at most 8
// connections busy with fleet traffic; a watching connection that sends a
// frame is closed). The service runs the forward cleanup reaper for its
// life.
//
// The home agent's target side (HomeAgentTarget) lives in a folder above
// this one; the daemon's assembler hands start a maker for it. The loop
// passes it every method 204 request, polls its descriptors, wakes for its
// deadline and gives it one turn per pass. Without one, a 204 request is
// closed (OwnerUnsupported).
//
// The same side answers method 205 (the home agent's source lifecycle)
// when it keeps a source side; without one 205 answers as for an
// unavailable source.
//
// The daemon lends the service its accept back-off and the state store's
// one observer (DaemonSide): every committed state change writes a byte to
// the loop's wake pipe, so the target side looks at new shells at once.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "ssh/ssh.h"

namespace kel::ssh_master_owner {

inline constexpr std::size_t kConnections = 256;
inline constexpr std::size_t kDestinations = 64;
inline constexpr std::size_t kUses = 1024;
inline constexpr std::size_t kGates = 128;
inline constexpr std::size_t kRevocationsMax = 4096;
inline constexpr std::int64_t kFrameDeadlineMs = 5000;
inline constexpr std::int64_t kIdleMs = 60000;
inline constexpr std::int64_t kForwardingIdleMs = 8000;
inline constexpr std::int64_t kHoldCheckMs = 30000;
inline constexpr std::uint32_t kHoldCheckRunMs = 20000;
inline constexpr std::uint32_t kHoldLooksMax = 4;
inline constexpr std::size_t kHoldHomeMax = 2048;

// <home>/ssh/o2/<64 hex>.revoked
std::string barrierPath(std::string_view home, const ssh::Digest& digest);
// 0 when no marker; InvalidOwnerRevocation for a file not of 8 bytes; a
// refusal naming the marker for anything else at its name.
name_refusal::Refused<std::uint64_t> readBarrier(std::string_view home, const ssh::Digest& digest);

// The home agent's target side as the owner loop drives it; every call
// comes from the loop thread.
class HomeAgentTarget {
 public:
  virtual ~HomeAgentTarget() = default;
  // The reply payload for one method 204 request payload.
  virtual std::string control(std::string_view payload) = 0;
  // One pass of its work, after every poll.
  virtual void turn(std::int64_t now_ms) = 0;
  // The earliest monotonic time it needs a pass without input.
  virtual std::optional<std::int64_t> deadline() const = 0;
  // Appends the sockets to poll with their events.
  virtual void descriptors(std::vector<pollfd>& out) const = 0;
  // The reply payload for one method 205 request payload, or none when the
  // home keeps no source side (then 205 answers as for an unavailable
  // source).
  virtual std::optional<std::string> lifecycle(std::string_view payload) {
    (void)payload;
    return std::nullopt;
  }
};
// A home-agent stream's use of one master, as the source side's custody
// table registers it: held in the service's use table beside the leases,
// at most one per (slot, purpose), but owned by no connection. It survives
// connections closing and is not an active use of its destination.
struct HomeUse {
  std::uint64_t owner_epoch = 0;   // the registration's
  std::uint64_t registration = 0;  // the custody table's serial
  std::uint64_t target_revision = 0;
  std::uint8_t slot = 0;     // below 64
  std::uint8_t purpose = 0;  // 1 wake, 2 data
  ssh::Digest destination{};
  bool operator==(const HomeUse&) const = default;
};

// What the service lends the home agent's custody table; loop thread only.
class HomeServices {
 public:
  virtual ~HomeServices() = default;
  // The destination's barrier (0 without a marker), and a revocation that
  // leaves every lease, inspection and registration issued under the old
  // one unmatched. The service's destination records keep their barrier.
  virtual Result<std::uint64_t> readHomeBarrier(const ssh::Digest& destination) = 0;
  virtual Result<std::uint64_t> revokeHomeBarrier(const ssh::Digest& destination) = 0;
  // Idempotent for an equal use; OwnerDisconnected when its slot and
  // purpose are held by another, OwnerCapacity with every use slot taken.
  virtual Result<void> retainHomeUse(const HomeUse& use) = 0;
  // The use must be held.
  virtual void releaseHomeUse(const HomeUse& use) = 0;
};

// Builds the target side once the service's epoch is drawn; none when the
// home runs without one. `services` outlives what it builds.
using HomeAgentTargetMaker =
    std::function<std::unique_ptr<HomeAgentTarget>(std::uint64_t epoch, HomeServices& services)>;

// What the daemon lends the service from its own folder, which sits above
// this one: the accept back-off of its RPC server and the registration of
// the state store's one observer. It outlives the service. A service
// started without one (a library test) pauses its listener for a second
// after a failed accept and is told of no state change.
class DaemonSide {
 public:
  virtual ~DaemonSide() = default;
  // A failed accept arms the back-off and logs "SSH owner accept failed
  // err=<E>; retrying in <N> ms"; a successful one resets it. Loop thread.
  virtual void acceptFailed(std::int64_t now_ms, Error e) = 0;
  virtual void acceptSucceeded() = 0;
  // The monotonic time before which the listener is not polled; none once
  // it has passed (the delay is kept for the next failure). Loop thread.
  virtual std::optional<std::int64_t> acceptPausedUntil(std::int64_t now_ms) = 0;
  // Registers `changed` as the store's state observer; an empty function
  // removes it, after which no commit still calls it. Called by start and
  // by the destructor.
  virtual void setStateObserver(std::function<void()> changed) = 0;
};

class Service {
 public:
  // Removes a socket of this account at <home>/ssh-owner.sock (anything else
  // there is refused naming it), binds it, counts the
  // revocation markers (OwnerCapacity past 4,096), builds the home agent's
  // target side when a maker is given, starts the loop and registers the
  // state observer. The destructor removes the observer first. `clock`
  // outlives the service.
  static name_refusal::Refused<std::unique_ptr<Service>> start(std::string home, const io_ctx::Clock& clock,
                                                HomeAgentTargetMaker target = {}, DaemonSide* daemon = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Defined in test builds only, where tests read it.
  std::uint64_t epoch() const;
  const std::string& path() const;

  struct State;

 private:
  explicit Service(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kel::ssh_master_owner
