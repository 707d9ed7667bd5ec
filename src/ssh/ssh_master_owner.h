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
// destination (no lease, no work) is retired after 60 s. Revoking a
// destination writes <home>/ssh/o2/<64 hex>.revoked (8 bytes, a random
// little-endian value, never 0) that every older lease and inspection no
// longer matches; markers outlive the daemon.
//
// Every connection whose peer is not this account is closed before a byte
// is read; the socket is bound 0600 inside the home.
//
// The daemon calls `start` in its start sequence and destroys the service
// first in its teardown; stopping retires every owned master and removes
// the socket.
//
// The fleet methods answer the home's host registry: 206 one listing, 207
// a listing and then one more each time the registry file changes (an
// inotify watch on the home, opened by the first watch; at most 8
// connections busy with fleet traffic; a watching connection that sends a
// frame is closed). The service runs the forward cleanup reaper for its
// life.
//
// Not built yet: the home agent's methods (204 and 205 answer as for an
// unavailable target and source), the owner marker and the state-store
// observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/ssh.h"

namespace kel::ssh_master_owner {

inline constexpr std::size_t kConnections = 256;
inline constexpr std::size_t kDestinations = 64;
inline constexpr std::size_t kUses = 1024;
inline constexpr std::size_t kGates = 128;
inline constexpr std::size_t kRevocationsMax = 4096;
inline constexpr std::int64_t kFrameDeadlineMs = 5000;
inline constexpr std::int64_t kIdleMs = 60000;

// <home>/ssh/o2/<64 hex>.revoked
std::string barrierPath(std::string_view home, const ssh::Digest& digest);
// 0 when no marker; InvalidOwnerRevocation for a file not of 8 bytes.
Result<std::uint64_t> readBarrier(std::string_view home, const ssh::Digest& digest);

// Wall-clock deadline from the wire to the monotonic clock, saturating.
std::int64_t fromWall(std::int64_t wall_ms);

class Service {
 public:
  // Removes whatever sits at <home>/ssh-owner.sock, binds it, counts the
  // revocation markers (OwnerCapacity past 4,096) and starts the loop.
  static Result<std::unique_ptr<Service>> start(std::string home);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint64_t epoch() const;
  const std::string& path() const;

  struct State;

 private:
  explicit Service(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kel::ssh_master_owner
