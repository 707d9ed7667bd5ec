// Writes the birth record of a new session host or home daemon into the
// birth ledger.
//
// The creating process prepares everything that needs an allocator, the
// file system or its own ancestry (LinuxPrepared::init) before the new
// process exists; the result is a flat value with no pointers that reaches
// the new process through fork (a session host) or across exec inside the
// daemon's birth wire. The new process then calls append once: it captures
// its own chain of the system's processes above it, merges in what the
// creator knew, and appends one root record. append uses no allocator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "state/birth_ledger.h"

namespace kel::birth_writer {

struct LinuxProcess {
  birth_ledger::Identity identity;
  std::int32_t parent = 0;  // field 4 of /proc/<pid>/stat
};

// The system's processes above (and including) the capturing process.
struct Chain {
  std::array<birth_ledger::Identity, birth_ledger::kMaxList> ancestors{};
  LinuxProcess process;
  std::uint16_t len = 0;
  bool complete = false;   // the walk reached a process whose parent is 0
  bool kel_image = false;  // the capturing process runs one of our executables

  Result<void> capture();
  std::span<const birth_ledger::Identity> list() const { return {ancestors.data(), len}; }
};

// Start time and parent of a process. ProcessIdentityUnknown when its stat
// cannot be read or lacks either.
Result<LinuxProcess> linuxProcess(std::int32_t pid);

// Whether the process runs one of the system's executables (keld, kel-cli,
// kel, Kel by the last path component). ProcessImageUnknown when its
// executable link cannot be read.
Result<bool> linuxHostImage(std::int32_t pid);


struct Ready {
  Chain chain;
  birth_ledger::ForkStore store;
  birth_ledger::Role role = birth_ledger::Role::shell;
  birth_ledger::HomeDigest home{};
  std::array<char, birth_ledger::kMaxBacking> backing{};
  std::uint8_t backing_len = 0;
};

struct LinuxPrepared {
  LinuxPrepared(Error e) : state(e) {}         // NOLINT: a failure kept for append
  LinuxPrepared(const Ready& r) : state(r) {}  // NOLINT: a prepared record
  std::variant<Error, Ready> state;
  // The refusal naming the ledger's directory when that is why it could
  // not be prepared.
  std::optional<birth_ledger::Refusal> unprepared;

  // Never fails as a call: a failure is kept and returned by append.
  static LinuxPrepared init(birth_ledger::Role role, std::string_view home_path,
                            std::string_view backing);
  // The same with the ledger under another account home (tests, benches).
  static LinuxPrepared initIn(std::string_view account_home, birth_ledger::Role role,
                              std::string_view home_path, std::string_view backing);

  // Run once by the new process.
  std::expected<void, birth_ledger::Refusal> append() const;
};

// Merges the creator's chain into the child's (exposed for tests).
void mergeLinux(Chain& child, const Chain& creator);

}  // namespace kel::birth_writer
