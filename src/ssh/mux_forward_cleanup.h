// Forward cleanup tickets: the crash-safe promise that a forward installed on
// a ControlMaster with `ssh -O forward` is either settled by its owner or
// cancelled by somebody else after the owner died. Before asking the master
// for a forward, a process writes a ticket beside the master's control
// socket and keeps it open and flock'ed while it lives; `forget` deletes it
// once the forward is cancelled or handed to a tunnel record. A ticket whose
// lock is free belongs to the settle step (the daemon's reaper and the
// tunnel code's drain): keep the forward when a tunnel record or the client
// registry owns it, drop the ticket when the master is gone or changed,
// otherwise cancel the forward through the master, then drop the ticket.
// A master that exits takes its forwards with it but leaves their socket
// files, and a daemon that dies leaves the records it would have removed:
// the sweep of dead tunnels (the reaper's, and `kel down`'s after a
// disconnect) removes both once nothing listens there any more.
//
// Files: the forwards directory `<control socket>.forwards` (0700; a symbolic
// link or another uid's directory is refused), slot tickets "0" to "255"
// (0600), and a fresh temporary beside them (private_file::Replacement)
// while a reservation writes one. Ticket format:
// one compact JSON object of at most 16,384 bytes, members in this order:
// "creator" (the ssh executable binding), "digest_hex" (64 hex), "instance"
// {"inode","ctime_ns"} of the control socket, "master_listener_pid", "host",
// "ssh_config" (string or null), "spec" ("<tunnel socket>:<remote socket>").
// Reading is strict: MissingField, UnknownField, DuplicateField,
// UnexpectedToken, LengthMismatch, SyntaxError, UnexpectedEndOfInput.
//
// Every reservation, settle and sweep of a master runs with its control lock
// held; the records lock is only ever tried once. Any thread; the Reaper
// runs its own thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"
#include "ssh/ssh.h"
#include "ssh/ssh_executable.h"

namespace kel::mux_forward_cleanup {

inline constexpr std::size_t kSlotsMax = 256;
inline constexpr std::size_t kTicketMax = 16384;
inline constexpr std::uint32_t kCancelMs = 500;

struct Instance {
  std::uint64_t inode = 0;
  __int128 ctime_ns = 0;
  bool operator==(const Instance&) const = default;
};

struct Record {
  std::optional<ssh_executable::Binding> creator;
  std::string digest_hex;
  Instance instance;
  std::int32_t master_listener_pid = 0;
  std::string host;
  std::optional<std::string> ssh_config;
  std::string spec;

  // The local side of the spec: a tunnel socket of `home`, else InvalidForwardTicket.
  Result<std::string_view> localSocket(std::string_view home) const;
};

Result<Record> parseTicket(std::string_view bytes);
std::string encode(const Record& record);

// `<socket>.forwards`: NoSpaceLeft past 4,096 bytes.
Result<std::string> directoryPath(std::string_view control_socket);

class Ticket {
 public:
  // Claims the lowest free slot (ForwardCapacity when all 256 are taken).
  static Result<Ticket> reserve(const ssh::ControlSocket::Held& held, std::int32_t master_listener_pid,
                                std::string_view host, const std::optional<std::string>& ssh_config,
                                std::string_view spec);
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&&) noexcept = default;
  ~Ticket() { abandon(); }

  std::uint16_t slot() const { return slot_; }
  // The forward is settled by its owner: the ticket file goes.
  void forget();
  // The ticket file stays, unlocked, for the settle step.
  void abandon();

 private:
  Ticket() = default;
  fs_compat::Dir dir_;
  fs_compat::File file_;
  std::uint16_t slot_ = 0;
};

// Settles one slot of the held master's forwards directory.
Result<void> settleSlot(const fs_compat::Dir& directory, std::uint16_t slot, const ssh::ControlSocket::Held& held,
                        std::uint32_t timeout_ms);
// Every slot in order, each within min(time left, 500 ms); an absent
// directory is success; ForwardCleanupDeadline once the deadline passes.
Result<void> drain(const ssh::ControlSocket::Held& held, std::int64_t deadline_ms);
// Whether a listener holds a Unix socket now, looked at without waiting
// (net_compat::unixListenerAt).
bool socketAnswers(std::string_view path);

// Removes the tunnel records whose forward's listener is gone (their master
// exited or was retired) and the tunnel sockets under <home>/run/tunnels/s
// that refuse connections and that no live record and no forward ticket
// names. Takes the records lock with one attempt (busy: nothing done); a
// failure is logged.
void sweepDeadTunnels(std::string_view home);

// The daemon's reaper: one thread that visits one pooled master's forwards
// directory per pass, once a second, in byte order of the names (wrapping
// around), settles every ticket it finds within about 2,000 ms, and at the
// end of a master removes stale pending files and an empty directory. Its
// first pass and one pass a minute also sweep the tunnels of dead masters.
// It never waits for a lock; no error stops it.
class Reaper {
 public:
  static constexpr std::size_t kMasterNameBytes = 30;  // "<16 hex>.sock.forwards"
  static constexpr std::size_t kNamespaceEntriesMax = 32768;
  static constexpr std::int64_t kPassBudgetMs = 2000;
  static constexpr std::uint32_t kSweepEveryPasses = 60;
  static constexpr std::chrono::milliseconds kPassInterval{1000};

  // The thread's start error when it cannot start (nothing is kept). The
  // thread waits `interval` between passes.
  static Result<std::unique_ptr<Reaper>> start(std::string home, std::chrono::milliseconds interval = kPassInterval);
  ~Reaper() { destroy(); }
  // Sets stop, wakes the thread and joins it.
  void destroy();
  // One pass, for the thread and for tests.
  void pass();
  // Defined in test builds only, where tests read it.
  const std::string& master() const;

 private:
  Reaper(std::string home, std::chrono::milliseconds interval) : home_(std::move(home)), interval_(interval) {}
  Result<void> passOrError();
  void run();

  std::string home_;
  std::chrono::milliseconds interval_;
  std::optional<pthread_t> thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint16_t next_slot_ = 0;
  std::uint32_t passes_ = 0;
  std::string master_;
};

}  // namespace kel::mux_forward_cleanup
