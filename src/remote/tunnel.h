// RPC tunnels to remote daemons as proven local forwards on a ControlMaster.
//
// A client reaches `<remote home>/kel.sock` through the host's master: it asks
// the master for a Unix-socket forward (`ssh -S <control socket> -O forward
// -L <home>/run/tunnels/s/<16 hex>.sock:<remote socket>`), proves that the
// process now listening on that local socket is this very master, checks
// that the socket accepts connections, and hands out a Tunnel carrying the
// forward. There is no tunnel process: the master holds the listener (bound
// 0600 in the private 0700 directory, so no other account can reach it),
// and the forward lives until it is cancelled or the master exits.
//
// Several processes of a home ride one master, so every step that changes or
// inspects the master's forwards runs under the control socket's lock; every
// forward made here is covered by a cleanup ticket (mux_forward_cleanup)
// until it is cancelled or handed to a published tunnel record; a forward
// somebody else made is only ever borrowed, never cancelled. Every dial goes
// through connectWithProof, which confirms the route against the master and
// the listener before and after it connects, under the lock, and remembers a
// failed confirmation in the route's dial state.
//
// Callers: the session orchestrator (the deploy road's forwards and its
// installed tunnel), connection recovery, the session manager's publication
// of tunnel records. Any thread; a handle is used by one thread at a time,
// and other threads take their own with `reference`. Log scope "tunnel".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_failure.h"
#include "rpc/rpc_listener.h"
#include "ssh/mux_forward_cleanup.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_pool.h"
#include "ssh/tunnel_record.h"

namespace kel::tunnel {

inline constexpr std::size_t kSpecMax = 512;
inline constexpr int kMaxSocketAttempts = 50;
inline constexpr std::uint32_t kVerifyPauseMs = 25;

// ---- local sockets and mux commands ------------------------------------------------

// What an ssh command riding the master needs: the destination, its
// configuration file, a copy of the control socket, and a builder preset
// with the executable, the agent words and the caller environment.
struct MuxTarget {
  std::string host;
  std::optional<std::string> ssh_config;
  ssh::ControlSocket control_socket;
  ssh_command::SshCommandBuilder base;
};
enum class MuxOperation : std::uint8_t { forward = 0, cancel = 1 };
// The target of the pool's master for `host`: its control socket, creator
// binding, selected agent and caller environment.
Result<MuxTarget> muxTargetFor(ssh::Pool& pool, std::string_view host);

// A fresh `<home>/run/tunnels/s/<16 hex>.sock` (the directories made private
// on the way): a non-empty preferred path of that shape is taken when nothing
// is there; otherwise up to 50 random names, skipping any that exists
// (PathAlreadyExists after 50). NameTooLong when the path does not fit a
// socket address.
Result<std::string> findAvailableSocket(std::string_view home, std::string_view preferred = {});
// Nothing accepts a connection on the path now (the bind test of a port).
bool rpcSocketFree(std::string_view path);
// "<local socket>:<remote socket>" within 512 bytes, else NameTooLong.
Result<std::string> buildRpcForwardArg(std::string_view local_socket, std::string_view remote_socket);
// The two sides of a spec built here (the local side never holds ':').
std::string_view specLocal(std::string_view spec);
std::string_view specDestination(std::string_view spec);

// `-O forward|cancel -L <spec>` riding the target's master: the start error
// after "mux forward command failed to run host=..."; MuxForwardFailed after
// "mux forward command nonzero host=... <reason>".
Result<void> runMuxForwardCommand(const MuxTarget& target, MuxOperation op, std::string_view spec,
                                  std::uint32_t timeout_ms, bool batch_mode);
// The master's pid by `-O check` (standard error first, then output):
// RpcListenerUnverified when it fails or names none; the failure record is
// filled when asked.
Result<std::int32_t> masterProcessPid(const MuxTarget& target, std::uint32_t timeout_ms, std::uint32_t budget_ms,
                                      std::optional<rpc_failure::Failure>* failure);
// Settles the tickets dead creators left on the held master before a new
// forward is added; a slot whose creator still works (WouldBlock) makes it
// release the lock, pause 21 to 40 ms and start over. ForwardCleanupDeadline,
// WouldBlock once a retry happened, the lock's and the settle step's errors.
Result<void> drainForwardsWithRetry(ssh::ControlSocket::Held& held, std::int64_t deadline_ms);
// Connects to the socket every 25 ms until it accepts one (closed at once)
// or the budget passes: TunnelVerifyFailed. Nothing is sent.
Result<void> verifyRpcForward(std::string_view socket, std::uint32_t budget_ms);

// ---- the forward and its proof ---------------------------------------------------

enum class DialState : std::uint8_t { usable = 0, unconfirmed = 1, withdrawn = 2, master_lost = 3 };
// RpcRouteLost -> withdrawn, RpcMasterLost -> master_lost, else unconfirmed.
DialState dialStateFromError(Error e);

// A proven forward, shared by every handle on it.
struct VerifiedRoute {
  __int128 control_ctime_ns = 0;
  std::uint64_t control_inode = 0;
  rpc_listener::Listener listener;
  std::string socket;  // the local tunnel socket
  std::atomic<DialState> dial_state{DialState::usable};

  // The listener's process is the one captured and the control socket file
  // is the one proven (inode and change time).
  Result<bool> sameMaster(const ssh::ControlSocket& control) const;
  // sameMaster, and the listener still holds its descriptor, for `socket`.
  Result<bool> ownsListener(const ssh::ControlSocket& control, std::string_view socket) const;
};

// Set while the forward's tunnel record is being published.
struct RuntimeHint {
  std::string home;
  std::optional<tunnel_record::ForwardOwner> owner;
  std::string socket;
  tunnel_record::MasterIdentity identity;
};

struct MuxLocalForward {
  enum class Ownership : std::uint8_t { owned = 0, borrowed = 1 };

  std::shared_ptr<VerifiedRoute> verified_route;
  MuxTarget target;
  std::string spec;
  std::optional<std::int64_t> cancel_deadline;  // monotonic ms
  std::optional<RuntimeHint> runtime_hint;
  std::uint32_t cancel_timeout_ms = 0;
  std::optional<mux_forward_cleanup::Ticket> cleanup_ticket;
  std::optional<std::int32_t> master_listener_pid;
  std::optional<std::int32_t> master_process_pid;
  Ownership ownership = Ownership::owned;

  // Owned, no route, no ticket.
  static MuxLocalForward init(MuxTarget target, std::string spec, std::uint32_t cancel_timeout_ms,
                              std::optional<std::int32_t> master_listener_pid);
  MuxLocalForward(MuxLocalForward&&) noexcept = default;
  MuxLocalForward& operator=(MuxLocalForward&&) noexcept = default;
  // A handle that goes without release, cancel or hand-over leaves its
  // ticket on disk (unlocked) for the reaper: a forgotten forward is never
  // left untracked.
  ~MuxLocalForward();

  // A borrowed handle on the same route: no ticket, no hint.
  MuxLocalForward reference() const;
  // Forgets the ticket (the forward is settled), drops the route reference.
  // Never cancels.
  void release();
  std::string_view localSocket() const { return specLocal(spec); }

  // The record that publishes this proven forward, and the hint that lets
  // retainPublished recognise it (set before publishRecord).
  Result<tunnel_record::Record> publicationRecord() const;
  void setRuntimeHint(std::string_view home, const tunnel_record::MasterIdentity& identity,
                      const tunnel_record::Record& record);
  // After a publication: `replaced` with this very forward (hint, socket,
  // identity and owner all equal) hands the forward to the record (ticket
  // forgotten, handle borrowed); `kept_previous` only drops the hint.
  void retainPublished(std::string_view socket, const tunnel_record::MasterIdentity& publication,
                       const tunnel_record::Record& record, tunnel_record::Replacement replacement);

  // true: the forward is gone or not this handle's to cancel; false:
  // cancellation withheld or failed (each with its log line).
  bool cancelNow();
  // cancelNow; on false the ticket is left for the reaper ("mux forward
  // cancellation queued host=..."); then release.
  void cancel();
  std::optional<std::uint32_t> cancelBudgetMs() const;

  // An RPC client on the proven socket, between two confirmations under the
  // control socket lock; the local listener's uid is checked against ours
  // before the first frame. RpcListenerUnverified, RpcListenerConfirmationTimeout,
  // RpcRouteLost, RpcMasterLost, the lock's and the connection's errors;
  // with `invalidate` a failure moves the dial state.
  Result<rpc_client::RpcClient> connectWithProof(std::string_view socket, std::uint32_t timeout_ms,
                                                 rpc_client::ReadBudget read_budget, bool invalidate);

 private:
  MuxLocalForward() = default;
};

// One confirmation of a route, with the control lock held.
struct Confirmation {
  const MuxLocalForward& forward;
  const VerifiedRoute& route;
  const ssh::ControlSocket::Held& held;
  std::int64_t deadline_ms = 0;

  // RpcMasterLost, RpcRouteLost, or another error.
  Result<void> check() const;
  // The listener is gone: is the master still the one the forward was made
  // on? Success when the withdrawal is confirmed.
  Result<void> confirmWithdrawal() const;

 private:
  Result<void> recheckAfterInspectionFailure(Error inspection) const;
};

// A route adopted from a published tunnel record rather than made here: the
// master is known by its control socket's receipt instance at publication.
struct RetainedRpcRoute {
  ssh::ControlSocket control;
  rpc_listener::Listener listener;
  std::string socket;
  ssh::Digest instance{};

  // The control socket's receipt still names `instance`, the listener's
  // process is the recorded one and still holds its descriptor:
  // ControlSocketUnverified (no valid receipt), RpcListenerUnverified, the
  // inspection's errors.
  Result<void> check() const;
  // An RPC client on the socket between two checks, under the control lock:
  // the check's, the lock's and the connection's errors.
  Result<rpc_client::RpcClient> connectWithProof(std::uint32_t timeout_ms, rpc_client::ReadBudget read_budget) const;
};

// ---- the tunnel -------------------------------------------------------------------------

struct Tunnel {
  std::optional<MuxLocalForward> mux_forward;
  std::int32_t pid = 0;  // a tunnel child; 0 for a forward the master holds
  std::string socket_path;
  std::uint16_t local_port = 0;  // always 0: the tunnel is a Unix socket
  io_ctx::ResetEvent done_event;
  io_ctx::ResetEvent stop_event;
  std::atomic<std::uint32_t> control_master_probe_ticks{0};
  std::atomic<bool> expected_shutdown{false};
  std::atomic<bool> reaped{false};

  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() { deinit(); }
  // Marks the shutdown expected, wakes waiters, SIGTERMs a child and
  // cancels the forward (queued for the reaper when that fails).
  void deinit();
};

// Who asks for a tunnel.
struct CallerContext {
  std::string host;
  std::string remote_socket;
};
struct ForwardOptions {
  std::optional<rpc_failure::Failure>* failure = nullptr;
  std::string preferred_socket;
};

// A new tunnel socket, forwarded, proven and verified. The pool supplies the
// control socket, the creator binding, the agent, the configuration, the
// budgets and the operation deadline. ExecTimeout, MasterIdentityUnknown,
// ControlMasterAbsent, ControlSocketUnverified, MuxForwardFailed,
// RpcListenerUnverified, TunnelVerifyFailed, the lock's, drain's and
// ticket's errors; every failure after the forward cancels it (or queues it).
Result<std::unique_ptr<Tunnel>> forwardRpcWithVerifier(const CallerContext& caller, ssh::Pool& pool,
                                                       const ForwardOptions& options);
// The same on a known socket path; a socket the master already serves is
// borrowed (no ticket, never cancelled here).
Result<std::unique_ptr<Tunnel>> forwardRpcOnSocket(const CallerContext& caller, ssh::Pool& pool,
                                                   std::string_view local_socket,
                                                   std::optional<rpc_failure::Failure>* failure);

// Adopts the forward a published record names, for a later process of the
// home on the same master: the record must have an owner whose listening
// master is the one the pool's control socket leads to now (its receipt
// verified, its listener pid the record's), whose listener still holds the
// recorded socket, and whose forward goes to `remote_socket`. The tunnel
// carries a borrowed handle on that route: dials prove it as they prove a
// forward made here, and its teardown never cancels it (the record's owner
// does). RuntimeForwardOwnerUnknown (no owner), InvalidTunnelRecord (another
// socket or destination), ControlSocketUnverified, RpcListenerUnverified,
// MasterIdentityUnknown, the lock's and the inspection's errors.
Result<std::unique_ptr<Tunnel>> adoptPublishedTunnel(ssh::Pool& pool, std::string_view host,
                                                     const tunnel_record::Record& record,
                                                     std::string_view remote_socket);

// Publication writes a record only for a forward still proven on
// its master, and never over a record whose forward is alive and owned:
// such a record for the same remote socket is kept (kept_previous), one for
// another remote socket has its forward cancelled first.
//
// Publishes `record` for `forward` (proven, owned by this process) under
// `identity`: the records lock (one attempt), the existing record, then the
// master's control lock within `lock_budget_ms`; the forward must still be
// proven on that master and its listening pid be the record's
// (RpcListenerUnverified, ControlSocketUnverified, MasterIdentityChanged).
// An existing record on another socket is replaced when nothing serves it;
// an unowned one that still answers is RuntimeForwardOwnerUnknown; one whose
// owner lives on another master pid is MasterIdentityChanged; one for the
// same remote socket is kept; one for another remote socket has its forward
// cancelled (RpcForwardCancelFailed when it stays). Both locks are released
// before return; the caller hands the outcome to the forward
// (retainPublished).
Result<tunnel_record::Replacement> publishRecord(std::string_view home, const tunnel_record::MasterIdentity& identity,
                                               const tunnel_record::Record& record, const MuxLocalForward& forward,
                                               std::uint32_t lock_budget_ms);

}  // namespace kel::tunnel
