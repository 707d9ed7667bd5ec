// The local preparation election: when several clients of one home start at
// once, exactly one of them (the leader) copies the run target, ensures the
// daemon and publishes the launcher; the others (joiners) wait for its
// receipt and only verify the daemon.
//
// Files of the home:
//   .prepare.lock  the gate (0600); its exclusive flock makes the leader
//   .p.sock        the leader's Unix socket (0600, bound under umask 0177),
//                  which hands every waiting joiner one receipt
//
// The receipt, 256 bytes in native byte order:
//   0   8  marker "KELPREP1"
//   8   8  device of the run target file the leader prepared
//   16  8  inode of that file
//   24  64 the prepared executable's SHA-256 hex digest
//   88  32 the leader's bundle bytes (zero outside an app bundle)
//   120 128 the published generation's last component + "/keld", NUL-padded
//           (at most 127 bytes)
//   248 1  1 when the leader prepared terminfo in the foreground
//   249 7  zero
// A joiner takes a receipt only from a peer running as its own uid, for the
// same run target file and bundle (and, when it needs foreground terminfo,
// one prepared so); anything else is no result and it tries again.
//
// Called by the local deploy road of the orchestrator, on its thread.
// Warnings go to scope "local_preparation".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/build_hash.h"
#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/fs_compat.h"

namespace kel::local_preparation {

struct Receipt {
  std::array<char, 8> marker{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::array<char, 64> digest{};
  std::array<std::uint8_t, 32> bundle{};
  std::array<char, 128> selector{};
  std::uint8_t foreground = 0;
  std::array<std::uint8_t, 7> padding{};
};
static_assert(sizeof(Receipt) == 256);
static_assert(offsetof(Receipt, digest) == 24 && offsetof(Receipt, bundle) == 88 &&
              offsetof(Receipt, selector) == 120 && offsetof(Receipt, foreground) == 248);
inline constexpr std::string_view kMarker = "KELPREP1";

struct Joined {
  build_order_marker::Build build;
  std::array<char, 64> digest{};
  std::array<char, 128> selector{};
};

enum class Mode : std::uint8_t { skip = 0, foreground = 1 };

struct Election;

class Leader {
 public:
  Leader(Leader&& o) noexcept;
  Leader& operator=(Leader&&) = delete;
  ~Leader();

  // Hands the receipt to the joiners waiting now (at most 250 ms, at most
  // 256 of them). `executable` must be the election's run target.
  Result<void> complete(const build_hash::Executable& executable, std::optional<std::string_view> generation);
  int listener() const { return listener_; }

 private:
  friend struct Election;
  Leader(Election& election, int listener) : election_(&election), listener_(listener) {}
  Election* election_;
  int listener_ = -1;
};

using Role = std::variant<Leader, Joined>;

struct Election {
  std::string socket_path;  // <home>/.p.sock
  build_hash::FileIdentity identity;
  std::int64_t deadline_ms = 0;  // monotonic
  fs_compat::File gate;
  fs_compat::File source;
  std::array<std::uint8_t, 32> bundle{};
  Mode preparation = Mode::skip;

  // The gate's path in `home`.
  static std::string gatePath(std::string_view home);

  // Opens the gate <home>/.prepare.lock and takes the run target's identity
  // from `source`.
  static Result<Election> open(std::string_view home, fs_compat::File source, std::int64_t deadline_ms,
                               std::array<std::uint8_t, 32> bundle, Mode preparation);

  // Leads or joins before the deadline. NameTooLong (a socket path no
  // leader can bind, with the gate free), PreparationSocketOccupied,
  // PreparationListenFailed, DaemonReadyTimeout, lock and socket errors;
  // anything but a socket of this account at the socket's name is refused
  // naming it (socket_name::refuseForeign).
  name_refusal::Refused<Role> run();
  // One attempt to join the current leader: none when no leader is ready.
  Result<std::optional<Joined>> join(std::int64_t wall_deadline_ms);
};

// Removes a Unix socket file; missing is success; anything that is not a
// socket is PreparationSocketOccupied and stays.
Result<void> removeSocket(std::string_view path);

// The receipt's bytes for a prepared executable.
Result<Receipt> makeReceipt(const build_hash::FileIdentity& identity, const build_hash::Digest& digest,
                            const std::array<std::uint8_t, 32>& bundle, Mode preparation,
                            std::optional<std::string_view> generation);

}  // namespace kel::local_preparation
