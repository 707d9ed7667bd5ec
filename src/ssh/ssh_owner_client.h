// The client side of the home daemon's SSH owner service, as far as riding
// commands need it: one connection to <home>/ssh-owner.sock carrying owner
// requests as RPC frames (rpc/rpc_wire.h), the capability probe on connect,
// request numbering, and the verification of a creator binding the service
// issued (a binding request with "verify", method ssh_owner_inspect).
//
// Also: asking the service for a creator binding, acquiring a lease (the
// admission inspection, then the acquire, retried once on a changed
// generation), releasing one, and the process-wide lease set that several
// pools share.
//
// A missing socket starts the home's daemon (unless its ordinary socket
// answers, which means a daemon too old to serve owners: OwnerUnsupported).
// A broken connection is made anew once inside `acquire`, and a lease of
// the old connection is then only offered for recovery.
//
// Any thread; a client is used by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/rpc_client.h"
#include "ssh/ssh.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::ssh_owner_client {

inline constexpr std::size_t kRequestMax = 32768;
inline constexpr std::uint32_t kProbeCapability = 4;

// Whether this process's own service of `home`, issuer of bindings of
// `epoch`, is retiring its masters at stop: its loop no longer answers, so
// a creator it issued is taken as confirmed (the file is still checked by
// the caller) instead of asked about over its socket. The service marks
// itself for the length of its retirements.
bool stoppingServiceIssued(std::string_view home, std::uint64_t epoch);
void markServiceStopping(std::string_view home, std::uint64_t epoch);
void unmarkServiceStopping(std::string_view home, std::uint64_t epoch);

// A reply document checked against the request it answers: strict members,
// its request id, an outcome; a refused or failed reply is its named error
// (OwnerFailed for a name this client does not act on, OwnerReplyMalformed
// for a name that is not 1 to 128 letters, digits or "_"). The capacity
// refusal (request id 0) is OwnerCapacity, another id OwnerReplyMismatch;
// a reply that does not parse its parse error.
Result<void> checkReply(std::string_view reply, std::uint64_t request_id);

// One request's document as a client sends it: its id, then `members`.
std::string requestDocument(std::uint64_t request_id, std::string_view members);
// The members of the hold method's requests (after "request_id"): a hold
// of the shell `backing`, the retake of one lost for `shell`, a remote home
// deployed on the destination, and the release of a host's shell.
std::string holdMembers(const ssh::Digest& destination, std::string_view backing, std::string_view home);
std::string regainHoldMembers(const ssh::Digest& destination, std::string_view shell, std::string_view home);
std::string deployedHomeMembers(const ssh::Digest& destination, std::string_view home);
std::string releaseHoldMembers(std::string_view host, std::string_view shell);

class Client {
 public:
  // Connects before the monotonic deadline, checks the peer is our own uid
  // and probes the service. OwnerUnsupported when nothing listens or the
  // service is too old; OwnerDisconnected when the connection breaks. A
  // connection refused for capacity or dropped unanswered is made again
  // until the deadline.
  static Result<Client> connectWithSelection(std::string_view home, std::int64_t deadline_ms);

  // One request (its members after "request_id") and its reply document,
  // checked to answer this request. A refused or failed reply is its
  // error.
  Result<std::string> call(std::uint8_t method, std::string_view members, std::int64_t deadline_ms);
  // The service confirms it issued `binding` and the file is unchanged.
  // `stated_deadline_wall_ms` is the deadline written into the request.
  Result<void> verifyCreator(const ssh_executable::Binding& binding, std::int64_t deadline_ms,
                             std::int64_t stated_deadline_wall_ms);

  // A binding for `intent` (the service pins `proposed_path`, or decides
  // itself): OwnerReplyMalformed without one.
  Result<ssh_executable::Binding> creator(std::optional<std::string_view> proposed_path,
                                          const ssh_executable::Intent& intent, std::int64_t deadline_ms,
                                          std::int64_t stated_deadline_wall_ms);

  struct HeldLease {
    ssh_owner_wire::Lease lease;
    std::uint64_t connection_id = 0;
  };
  // Inspection (admission) unless a lease is held, then the acquire.
  Result<ssh_owner_wire::Acquired> acquire(const ssh_owner_wire::Context& context, std::int64_t deadline_ms,
                                           const std::optional<HeldLease>& prior);
  Result<void> release(const ssh_owner_wire::Lease& lease);
  // Inspects the destination, then disconnects it expecting that state.
  Result<void> disconnect(const ssh_owner_wire::Context& context, std::int64_t deadline_ms);
  // Retires whatever destination was created under `intent`.
  Result<void> retireIntent(const ssh_executable::Intent& intent, std::int64_t deadline_ms);
  // Tells the service the record host under which this process keeps the
  // tunnel records of its lease (an acquire with "hint_only").
  Result<void> registerHint(const ssh_owner_wire::Context& context, std::int64_t deadline_ms,
                            const ssh_owner_wire::Lease& lease);

  // Holds the forwarding master `destination` for the live shell `backing`
  // until its kill; `home` is the shell's home on the host, whose listing
  // of live backing ids the service looks at to drop a hold whose shell
  // ended. A refusal is the service's own reason (ShellNotFound,
  // RemoteHomeNotDeployed, ...), not a bare OwnerFailed.
  Result<void> holdShell(const ssh::Digest& destination, std::string_view backing, std::string_view home,
                         std::int64_t deadline_ms);
  // Takes again the hold the service ended for `shell` (a backing id or a
  // handle) while the shell may still live, and says why it ended; none
  // when no hold of it was lost.
  Result<std::optional<std::string>> regainShellHold(const ssh::Digest& destination, std::string_view shell,
                                                     std::string_view home, std::int64_t deadline_ms);
  // Tells the service that a start or an `up` deployed to or resolved the
  // remote home `home` on `destination`: only such a home's shells are held.
  Result<void> noteDeployedHome(const ssh::Digest& destination, std::string_view home, std::int64_t deadline_ms);
  // Drops the holds of `host` for the shell (a backing id, or a handle).
  Result<void> releaseShellHold(std::string_view host, std::string_view shell, std::int64_t deadline_ms);

  // Defined in test builds only, where tests read it.
  std::uint64_t ownerEpoch() const;
  std::uint64_t connectionId() const { return connection_id_; }
  const std::string& failure() const { return failure_; }
  ssh::FailureKind failureKind() const { return failure_kind_; }
  const std::optional<ssh_failure::Failure>& failureCode() const { return failure_code_; }

 private:
  Result<ssh_owner_wire::Acquired> acquireAttempt(const ssh_owner_wire::Context& context,
                                                  const std::optional<HeldLease>& prior, bool admitted,
                                                  std::string_view admission, std::int64_t deadline_ms);
  Result<void> reconnect(std::int64_t deadline_ms);
  static Result<Client> connectOnce(std::string_view home, std::int64_t deadline_ms);
  rpc_client::RpcClient rpc_;
  std::string home_;
  std::uint64_t next_id_ = 1;
  std::uint64_t owner_epoch_ = 0;
  std::uint64_t connection_id_ = 0;
  std::string failure_;
  ssh::FailureKind failure_kind_ = ssh::FailureKind::unknown;
  std::optional<ssh_failure::Failure> failure_code_;
};

// The leases of one process, shared by its pools: at most 64 destinations,
// each with its own owner connection and lease; a host whose lease the
// service revoked is never asked for again.
class LeaseSet {
 public:
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    std::optional<std::pair<std::string, ssh::Digest>> identity;
    std::optional<Client> client;
    std::optional<Client::HeldLease> lease;
    std::mutex mutex;
    std::atomic<bool> revoked{false};
  };
  bool isRevoked(std::string_view host);
  // The entry serving `destination`, claimed when new: OwnerCapacity.
  Result<Entry*> entryFor(std::string_view host, const ssh::Digest& destination);

 private:
  std::mutex mutex_;
  std::array<Entry, kEntries> entries_;
};

}  // namespace kel::ssh_owner_client
