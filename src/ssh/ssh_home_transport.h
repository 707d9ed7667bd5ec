// The home agent's SSH transport: how a source home's daemon reaches a
// target home over an OpenSSH ControlMaster it owns. The stored description
// of a transport (HomeTransportRecord, kept in the home agent's source
// document), the shared context resolved from it (HomeContext), the receipt
// that ties a context to one live instance of its master's control socket
// (HomeReceipt), a remote command riding that master (HomeCommand), and the
// permit that retires a transport's master (HomeRetirement). The owned
// master's home operations (initHome, homeReceipt, acquireHome, the
// retirement's prepare and restore) are in ssh_owned_master.h.
//
// Record, one compact JSON object, members in this order:
//   "version"             1 or 2 (this system writes 2)
//   "creator"             {"path","device","inode","ctime_ns"} or null (only
//                         a version 1 record has none)
//   "source"              16 bytes
//   "target"              {"kind":"ssh"|"local","account","home"}
//   "host"                the destination as the user wrote it
//   "provider_reference"  the source's provider agent socket path
//   "endpoint"            {"user","hostname","port"} as `ssh -G` resolved it
//   "destination"         32 bytes: the connection identity digest of host
// Integers are plain numbers (ctime_ns too, beyond 2^53); a byte field is a
// string when its bytes are valid UTF-8, else an array of byte values, and
// reads back in either form at exactly its length. The SSH target's account
// is the endpoint identity: the compact JSON array [user,hostname,port].
//
// Everything runs in the home daemon that owns the home's state store (the
// claim's owner pid is the current pid): contexts are shared between the
// owner loop and work threads (immutable but for the atomic active flag);
// a receipt or command belongs to one thread at a time; resolution runs
// `ssh -G` on the calling work thread through a pool private to the call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::ssh {

// The home's state store as the transport sees it: the home path and the
// pid of the daemon that owns the store.
struct HomeClaim {
  std::string home;
  pid_t owner_pid = 0;
};

struct HomeEndpoint {
  std::string user;
  std::string hostname;
  std::uint16_t port = 0;
  bool operator==(const HomeEndpoint&) const = default;
};

inline constexpr std::size_t kHomeTextMax = 1024;
inline constexpr std::size_t kHomeRecordMax = 16384;
inline constexpr std::size_t kHomeResolveOutputMax = 262144;

struct HomeTransportRecord {
  std::optional<ssh_executable::Image> creator;
  home_agent_wire::Target target;
  std::string host;
  std::string provider_reference;
  HomeEndpoint endpoint;
  std::uint32_t version = 2;
  home_agent_wire::SourceId source{};
  Digest destination{};

  // The first failing check: InvalidMessage (target home or account),
  // UnsupportedEnrollmentSchema, InvalidEnrollment (kind, host, creator,
  // texts, a destination word ssh would misread, port 0),
  // TargetIdentityConflict.
  Result<void> validate() const;
  bool operator==(const HomeTransportRecord&) const = default;
};

// The compact array text [user,hostname,port].
std::string endpointIdentity(const HomeEndpoint& endpoint);
std::string homeRecordJson(const HomeTransportRecord& record);
// The record's shape only (no validation): InvalidDocument, or the reader's
// named errors (UnknownField, MissingField, LengthMismatch).
Result<HomeTransportRecord> homeRecordFrom(const strict_json::Value& value);
// At most 16,384 bytes of text, then homeRecordFrom.
Result<HomeTransportRecord> parseHomeTransportRecord(std::string_view json);

class HomeContext;
using HomeContextRef = std::shared_ptr<HomeContext>;

class HomeContext {
 public:
  // Validates and copies the record.
  static Result<HomeContextRef> capture(const HomeTransportRecord& record, const ssh_budgets::SshBudgets& budgets,
                                        bool active);
  // Selects the ssh executable and resolves `host` again with it (the
  // wall-clock deadline bounds `ssh -G`).
  static Result<HomeContextRef> resolve(const HomeClaim& claim, std::string_view host, std::string_view home,
                                        const home_agent_wire::SourceId& source, std::string_view holder,
                                        std::int64_t deadline_wall_ms);
  // The same with the creator given: SshExecutableChanged, ExecTimeout,
  // ResolveFailed, InvalidMessage, the pool's errors.
  static Result<HomeContextRef> resolveBound(const HomeClaim& claim, std::string_view host, std::string_view home,
                                             const home_agent_wire::SourceId& source, std::string_view holder,
                                             io_ctx::MonotonicMs deadline, const ssh_executable::Image& creator);
  // Rebuilds a context from a stored record: HomeConfigurationConflict,
  // HomeTransportUpgradeRequired, InvalidEnrollment, SshExecutableChanged
  // and the resolution's errors.
  static Result<HomeContextRef> recover(const HomeClaim& claim, const HomeTransportRecord& recorded,
                                        std::string_view holder, std::int64_t deadline_wall_ms);
  static Result<HomeContextRef> recoverUntil(const HomeClaim& claim, const HomeTransportRecord& recorded,
                                             std::string_view holder, io_ctx::MonotonicMs deadline);

  const HomeTransportRecord& record() const { return record_; }
  const ssh_budgets::SshBudgets& budgets() const { return budgets_; }
  // EnrollmentRevoked once revoked.
  Result<void> check() const;
  void revoke() { active_.store(false, std::memory_order_release); }
  bool active() const { return active_.load(std::memory_order_acquire); }
  // The owner request context of the transport's master.
  ssh_owner_wire::Context context(std::int64_t deadline_wall_ms) const;

  struct Private;
  HomeContext(const Private&, HomeTransportRecord record, const ssh_budgets::SshBudgets& budgets, bool active)
      : record_(std::move(record)), budgets_(budgets), active_(active) {}

 private:
  const HomeTransportRecord record_;
  const ssh_budgets::SshBudgets budgets_;
  std::atomic<bool> active_;
};

class HomeCommand;

// A context reference and a copy of its master's control socket, proving
// the instance observed when it was made.
class HomeReceipt {
 public:
  // EnrollmentRevoked; MasterUnhealthy unless the socket's receipt is
  // verified.
  static Result<HomeReceipt> create(HomeContextRef context, const ControlSocket& socket);
  HomeReceipt(HomeReceipt&&) noexcept = default;
  HomeReceipt& operator=(HomeReceipt&&) noexcept = default;
  HomeReceipt(const HomeReceipt&) = delete;
  HomeReceipt& operator=(const HomeReceipt&) = delete;

  // The record, while the context is active (EnrollmentRevoked) and the
  // socket still shows this instance (MasterUnhealthy).
  Result<HomeTransportRecord> verify() const;
  Result<HomeReceipt> dupe() const;
  // A riding command that runs `remote_command` through the master.
  Result<HomeCommand> command(std::string_view remote_command) const;

  const HomeContextRef& context() const { return context_; }
  const ControlSocket& socket() const { return socket_; }
  const Digest& instance() const { return instance_; }

 private:
  HomeReceipt(HomeContextRef context, ControlSocket socket, const Digest& instance)
      : context_(std::move(context)), socket_(std::move(socket)), instance_(instance) {}
  HomeContextRef context_;
  ControlSocket socket_;
  Digest instance_{};
};

class HomeCommand {
 public:
  HomeCommand(HomeReceipt receipt, ssh_command::RidingCommand riding)
      : receipt_(std::move(receipt)), riding_(std::move(riding)) {}
  // Verifies the receipt, then starts the riding command with the caller's
  // starter (bounded or observed run).
  template <class Starter>
  auto start(const Starter& starter) const -> decltype(std::declval<ssh_command::RidingCommand>().start(starter)) {
    KEL_TRY_VOID(receipt_.verify());
    ssh_command::RidingCommand rc = riding_;
    rc.riding.socket = &receipt_.socket();
    return rc.start(starter);
  }
  const HomeReceipt& receipt() const { return receipt_; }

 private:
  HomeReceipt receipt_;
  ssh_command::RidingCommand riding_;
};

// ---- the home agent's source registry, as retirement and forwards see it ----

inline constexpr std::uint8_t kHomeSlots = 64;

// One registry entry: its target revision and, for an SSH transport, the
// record (none for a local one).
struct HomeSlotEntry {
  std::uint64_t target_revision = 0;
  std::optional<HomeTransportRecord> ssh;
};

// A suspension proof {slot, revision}; shared by reference.
struct HomeSuspension {
  std::uint8_t slot = 0;
  std::uint64_t revision = 0;
};
using HomeSuspensionRef = std::shared_ptr<const HomeSuspension>;

// The source-side configuration registry of the home agent, implemented by
// the home agent above this folder (and by the tests' own).
class HomeRegistry {
 public:
  virtual ~HomeRegistry() = default;
  virtual std::string_view home() const = 0;
  virtual std::optional<HomeSlotEntry> entry(std::uint8_t slot) const = 0;
  // An entry, an eligible transport and a confirmed enrollment.
  virtual bool eligible(std::uint8_t slot) const = 0;
  // The record may recover the slot's transport: EnrollmentSuspended,
  // EnrollmentAbsent or the registry's conflict errors.
  virtual Result<void> checkRecovery(std::uint8_t slot, const HomeTransportRecord& record) const = 0;
  // The proof was issued by this registry.
  virtual Result<void> proved(const HomeSuspension& proof) const = 0;
  // Same registry, publication state known, published revision the proof's.
  virtual bool proofCurrent(const HomeSuspension& proof) const = 0;
};

class MasterOwner;

// The permit to retire one home transport's master: prepared on the loop
// thread while the registry proves the suspension (the owner's context is
// revoked then), performed on a custody work thread, verified afterwards.
class HomeRetirement {
 public:
  enum class Phase : std::uint8_t { prepared, retired };

  // EnrollmentAbsent, OwnerPurposeConflict, OwnerDisconnectInProgress,
  // OwnerDestinationChanged, MasterUnhealthy, the registry's and pool's
  // errors. A failure leaves the owner as it was.
  static Result<std::unique_ptr<HomeRetirement>> prepare(MasterOwner* owner, const HomeRegistry& registry,
                                                         HomeSuspensionRef proof, bool owns_owner);
  ~HomeRetirement();
  HomeRetirement(const HomeRetirement&) = delete;
  HomeRetirement& operator=(const HomeRetirement&) = delete;

  // Tears the master down before the wall-clock deadline: StaleSuspension,
  // MasterUnhealthy, the teardown's errors (the phase stays prepared).
  Result<void> perform(std::int64_t deadline_wall_ms);
  // RetirementIncomplete before perform; MasterUnhealthy when a master is
  // (again) at the control socket.
  Result<void> verifyRetired();

  Phase phase() const { return phase_; }
  // Defined in test builds only, where tests read it.
  const std::optional<Digest>& expected() const;
  MasterOwner& owner() const { return *owner_; }

 private:
  HomeRetirement() = default;
  MasterOwner* owner_ = nullptr;
  std::unique_ptr<MasterOwner> owned_;
  const HomeRegistry* registry_ = nullptr;
  HomeSuspensionRef proof_;
  std::optional<Digest> expected_;  // none: absent when prepared
  Phase phase_ = Phase::prepared;
  friend class MasterOwner;
};

// The proof's slot entry and its SSH record: EnrollmentAbsent,
// OwnerPurposeConflict, the registry's proof error.
Result<HomeTransportRecord> homeProofRecord(const HomeRegistry& registry, const HomeSuspension& proof);

}  // namespace kel::ssh
