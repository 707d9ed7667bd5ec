// The owner service's handle on one destination's ControlMaster: the owner
// pool that spawns and reuses `ssh -M` as the daemon's child under
// <home>/ssh/o2, its companion private pool (<home>/ssh/p2) whose leftover
// masters are retired with it, the tunnel master hints clients registered,
// and the inventory authority a warm lease renewal is proved by.
//
// The service creates one per destination it serves. Work threads call
// `acquireContext` and `retire` (never two at once for one owner); the
// service's loop thread calls `verifyWarmInventory`, `registerHint` and
// `copyFailure` only while no work runs on the owner.
//
// Retirement removes the tunnel records filed under the master's hints.
//
// A home transport's owner (initHome) carries the transport's context: its
// pools take the target and endpoint from the record and resolve the
// destination themselves; it never retires through `retire` (a
// HomeRetirement does), and its receipt (homeReceipt) names the instance
// its last home acquisition proved.
//
// While it owns a destination's master (and has no home context), the
// owner holds the private pool's control path <home>/ssh/p2/<16 hex>.sock
// with a listening socket of its own (the marker, never accepted on), so
// no private pool starts a second master there. Beside it the receipt
// <marker>.owner-marker (0600, at most 512 bytes, replaced by rename) says
// what the marker is, one compact JSON object with one member:
//   {"pending":{"destination":D,"opened_at_ms":N,"window_ms":W}}
//   {"bound":{"destination":D,"instance":{"inode":I,"ctime_ns":C}}}
// D is the 32-byte destination (a string when valid UTF-8, else an array of
// byte values). A later daemon that finds a leftover settles it once no
// owned master of its destination answers.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "ssh/ssh.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh {

// ---- the owner marker's receipt ----

struct MarkerReceipt {
  enum class Kind : std::uint8_t { pending, bound };
  Kind kind = Kind::pending;
  Digest destination{};
  std::int64_t opened_at_ms = 0;  // pending
  std::uint32_t window_ms = 0;    // pending
  ControlSocket::Instance instance;  // bound
  bool operator==(const MarkerReceipt&) const = default;
};
inline constexpr std::size_t kMarkerReceiptMax = 512;
std::string renderMarkerReceipt(const MarkerReceipt& receipt);
// Strict: UnknownField, MissingField, DuplicateField, LengthMismatch,
// InvalidDocument, StreamTooLong past 512 bytes.
Result<MarkerReceipt> parseMarkerReceipt(std::string_view text);
// The destination agrees, and the file at the marker path (none: nothing
// there) is the bound instance, or changed within the pending window.
bool markerMatches(const MarkerReceipt& receipt, const std::optional<ControlSocket::Instance>& instance,
                   const Digest& destination);
// The instance of a path (following links); none when it does not exist.
Result<std::optional<ControlSocket::Instance>> pathInstance(std::string_view path);
// <marker>.owner-marker through a fresh temporary, synced and renamed.
name_refusal::Refused<void> publishMarker(std::string_view marker_path, const MarkerReceipt& receipt);
// FileNotFound when there is none.
name_refusal::Refused<MarkerReceipt> readMarkerReceipt(std::string_view marker_path);

// Who asks for a master, as far as a warm renewal must prove it unchanged.
struct InventoryAuthority {
  ssh_executable::Binding creator;
  std::string host;
  std::optional<std::string> ssh_config;
  ssh_command::AgentEnv agent_env;
  std::optional<std::string> caller_path;
  Digest destination{};
  bool agent_disabled = false;
  bool forward_agent = false;

  // SHA-256 over "kel-ssh-owner-inventory-authority-1", a zero byte, then
  // the members length-prefixed (u64 big-endian) in this order, with the
  // change time as a signed 128-bit big-endian integer.
  Digest fingerprint() const;
  static InventoryAuthority fromContext(const ssh_owner_wire::Context& context);
};

class MasterOwner {
 public:
  static constexpr std::size_t kHints = 64;
  struct Acquired {
    Digest instance{};
    ssh_owner_wire::Reuse reuse = ssh_owner_wire::Reuse::ready;
    std::optional<Digest> authority;
  };

  MasterOwner(std::string home, const ssh_owner_wire::Context& context, HomeContextRef home_context = nullptr);
  ~MasterOwner();
  MasterOwner(const MasterOwner&) = delete;
  MasterOwner& operator=(const MasterOwner&) = delete;

  // ---- home transports ----
  // EnrollmentRevoked for an inactive context.
  static Result<std::unique_ptr<MasterOwner>> initHome(const HomeClaim& claim, HomeContextRef context,
                                                       std::int64_t deadline_wall_ms);
  // The custody's acquisition: OwnerPurposeConflict for a context this
  // owner does not serve, EnrollmentRevoked before or after, and the
  // acquisition's errors.
  Result<Acquired> acquireHome(const HomeContextRef& context, std::int64_t deadline_wall_ms, OwnerOperation operation);
  // OwnerPurposeConflict, HomeTransportNotAcquired, MasterUnhealthy.
  Result<HomeReceipt> homeReceipt();
  Result<std::unique_ptr<HomeRetirement>> prepareHomeRetirement(const HomeRegistry& registry,
                                                                HomeSuspensionRef proof);
  // A retirement over an owner built for it from the proof's record (its
  // context inactive from the start).
  static Result<std::unique_ptr<HomeRetirement>> restoreHomeRetirement(const HomeClaim& claim,
                                                                       const HomeRegistry& registry,
                                                                       HomeSuspensionRef proof,
                                                                       std::int64_t deadline_wall_ms);
  // Defined in test builds only, where tests read it.
  const std::optional<Digest>& homeAcquired() const;

  // Reuses or spawns the destination's master and proves it by its
  // receipt: OwnerDestinationChanged, MasterUnhealthy, the pool's errors.
  Result<Acquired> acquireContext(const ssh_owner_wire::Context& context, io_ctx::MonotonicMs deadline,
                                  OwnerOperation operation);
  // Ends the master (and a private leftover) for good; the failure text is
  // recorded for copyFailure.
  Result<void> retire(const ssh_owner_wire::Context& context, io_ctx::MonotonicMs deadline);
  bool verifyWarmInventory(const Digest& expected);
  // OwnerCapacity for a 65th distinct hint.
  Result<void> registerHint(std::string_view record_host, const Digest& instance);
  std::optional<EstablishFailed> copyFailure() const { return pool_.copyEstablishFailure(kFailureTextMax); }
  // <home>/ssh/o2/<16 hex>.sock
  std::string diagnosticPath() const;

  // Whether anything of a master for the destination is left on disk.
  static bool holdsTransport(std::string_view home, const Digest& destination);
  // "SSH retirement failed for <host>: <error>; <home>/ssh is retained and
  // the owner retries when the destination is idle"
  static std::string retirementText(std::string_view host, std::string_view home, Error e);
  // The same, telling `what` (a sentence naming a file) in place of an error.
  static std::string retirementText(std::string_view host, std::string_view home, std::string_view what);

  const Digest& destination() const { return destination_; }
  const std::string& host() const { return host_; }
  Pool& pool() { return pool_; }

 private:
  Result<void> useContext(const ssh_owner_wire::Context& context, io_ctx::MonotonicMs deadline);
  // The owner marker (ssh_owner_marker.cpp).
  struct Marker {
    enum class Phase : std::uint8_t { bound, unlinked };
    Phase phase = Phase::bound;
    std::string path;
    ControlSocket::Instance instance;
    int server = -1;
  };
  Result<std::string> markerPath();
  name_refusal::Refused<void> bindMarker(io_ctx::MonotonicMs deadline);
  name_refusal::Refused<void> settleMarker(const std::string& marker_path);
  name_refusal::Refused<void> removeMarker();
  name_refusal::Refused<LockGuard> lockMarker(const std::string& marker_path, io_ctx::MonotonicMs deadline);
  void closeMarkerServer();

  std::string home_;
  std::string host_;
  std::optional<std::string> config_;
  std::optional<std::string> caller_path_;
  Digest destination_{};
  Pool pool_;
  Pool legacy_;
  std::array<std::optional<Digest>, kHints> hints_{};
  std::optional<Marker> marker_;
  HomeContextRef home_context_;
  std::optional<Digest> home_acquired_;
  bool home_retiring_ = false;
  friend class HomeRetirement;
};

}  // namespace kel::ssh
