// Process identities that survive pid reuse, and the pid handles every later
// signal, wait or stop goes through.
//
// An Identity is a pid plus its start time (field 22 of /proc/<pid>/stat) and
// the boot id of the machine when it was captured; it never matches across a
// reboot. A Handle holds an identity and, when opened through Handle::open, a
// pidfd, so liveness and signals reach exactly the recorded process and never
// a later one that inherited its pid. Whoever must act on a process later
// keeps its Identity and acts through a Handle; a bare pid (for instance from
// a pid file) is never signalled by itself.
//
// Stateless: every call reads /proc and the boot id again and keeps nothing;
// any thread of any process may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::process_birth {

inline constexpr std::size_t kBootIdBytes = 36;

struct Identity {
  std::uint64_t start = 0;   // clock ticks since boot, as the kernel prints it
  std::uint64_t micros = 0;  // sub-tick part; always 0 on Linux
  std::int32_t pid = 0;
  std::array<char, kBootIdBytes> boot_id{};

  std::string_view bootId() const { return {boot_id.data(), boot_id.size()}; }

  // The identity of the process that now has `pid`. ProcessIdentityUnknown
  // for a pid below 1 or an unreadable stat of a pid that still answers;
  // ProcessNotFound when no process has it; BootIdUnavailable.
  static Result<Identity> capture(std::int32_t pid);

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Whether `pid` names a process that still runs: it answers signal 0 (or
// refuses it with EPERM) and /proc does not show it as a zombie or dead. A
// zombie has released its files, locks and sockets: it owns nothing.
bool processRuns(std::int32_t pid);

// The current boot id, exactly 36 bytes; BootIdUnavailable otherwise.
Result<std::array<char, kBootIdBytes>> currentBootId();

class Handle {
 public:
  // A handle without a pidfd, from a stored identity alone.
  explicit Handle(const Identity& identity) : identity_(identity) {}
  // A handle with a pidfd, only when the process that now has the pid is the
  // recorded one (ProcessIdentityMismatch otherwise, also across a reboot).
  static Result<Handle> open(const Identity& identity);
  // A handle with a pidfd on a child of this very process that it has not
  // reaped yet, its identity captured here. Unlike open, a child that
  // already exited is no mismatch: until its parent reaps it, its pid cannot
  // pass to another process, so the zombie is still the recorded one and the
  // handle simply reports it gone. ProcessNotFound when no such process
  // exists (already reaped, or never a child).
  static Result<Handle> openUnreapedChild(std::int32_t pid);

  Handle(Handle&& o) noexcept : identity_(o.identity_), fd_(o.fd_) { o.fd_.reset(); }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  const Identity& identity() const { return identity_; }
  std::optional<int> fd() const { return fd_; }
  void close();

  // Whether the recorded process still runs. Without a pidfd a pid in use
  // cannot be told apart from a reuse: ProcessIdentityUnsupported.
  Result<bool> alive() const;
  // Delivers `sig` to the recorded process and to no other.
  Result<void> signal(int sig) const;
  // Waits up to budget_ms for the process to end; true when it is gone.
  Result<bool> waitGone(std::uint32_t budget_ms) const;
  // SIGTERM, up to budget_ms, then SIGKILL and up to budget_ms again;
  // PrivateMasterStillRunning when it survives both.
  Result<void> stop(std::uint32_t budget_ms) const;

 private:
  Handle(const Identity& identity, int fd) : identity_(identity), fd_(fd) {}
  Identity identity_;
  std::optional<int> fd_;
};

}  // namespace kel::process_birth
