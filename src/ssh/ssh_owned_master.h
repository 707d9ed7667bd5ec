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
// Not built yet: the owner marker on the private control path and its
// receipt, and the home transport context of the home agent.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "ssh/ssh.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh {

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

  MasterOwner(std::string home, const ssh_owner_wire::Context& context);
  MasterOwner(const MasterOwner&) = delete;
  MasterOwner& operator=(const MasterOwner&) = delete;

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

  const Digest& destination() const { return destination_; }
  const std::string& host() const { return host_; }
  Pool& pool() { return pool_; }

 private:
  Result<void> useContext(const ssh_owner_wire::Context& context, io_ctx::MonotonicMs deadline);

  std::string home_;
  std::string host_;
  std::optional<std::string> config_;
  std::optional<std::string> caller_path_;
  Digest destination_{};
  Pool pool_;
  Pool legacy_;
  std::array<std::optional<Digest>, kHints> hints_{};
};

}  // namespace kel::ssh
