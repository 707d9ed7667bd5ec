// Boot-bound pid registration files of a home: the daemon's "kel.pid" and the
// watch hub's "hub.pid".
//
// A registration is three files directly in the home:
//   <name>           the pid in decimal, then "\n"
//   <name>.boot      "<pid> <inode of <name>> <36-character boot id>\n"
//   <name>.boot.pid  a second hard link to <name>
// They belong together only when the pid file's inode, the inode and pid the
// boot record names and the inode of <name>.boot.pid all agree; the extra
// link keeps that inode allocated, so no later pid file can be given the same
// number while an old boot record still names it. A complete registration
// written during another boot reads as stale; a partial one (an interrupted
// publish, or a pid file written by something else) reads as not stale.
//
// No lock guards the files: publish renames the link, then the boot record,
// then the pid file, and retire deletes the pid file first, so a reader never
// pairs a new pid file with an old boot record. Files are created 0600.
//
// read() tells whose pid a file names, not whether it may be signalled:
// callers capture a process_birth::Identity and act through a Handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"

namespace kel::pid_registration {

struct Record {
  std::uint64_t inode = 0;  // of the pid file
  std::int32_t pid = 0;
};

struct BootRecord {
  std::uint64_t inode = 0;
  std::int32_t pid = 0;
  std::array<char, 36> boot_id{};
};

struct Registration {
  std::int32_t pid = 0;
  bool stale = false;  // proven to be written during another boot
  friend bool operator==(const Registration&, const Registration&) = default;
};

// Writes the three files for `pid` (InvalidCharacter below 1, nothing
// written); BootIdUnavailable without a well-formed boot id.
name_refusal::Refused<void> publish(std::string_view home, std::string_view name, std::int32_t pid);

// None when there is no pid file. Malformed pid file: InvalidCharacter or
// Overflow; malformed boot record: BootIdentityInvalid; a pid file that
// names no pid and has a name besides its <name>.boot.pid:
// PrivateFileHardLinked, naming it.
name_refusal::Refused<std::optional<Registration>> read(std::string_view home, std::string_view name);

// The pid a complete registration of this boot names, read inside the open
// directory `home_fd` of a home that another process named: none unless
// the pid file, its boot record and the extra link all agree and the
// record's boot is this one (a bare pid file, which any process of the
// account can write, names nobody here). No name is followed through a
// link, no open can block (a FIFO, a device), and each file must be a
// regular one, read up to its cap; anything else is none. Errors: the boot
// id unreadable, or a read of an open file failing.
Result<std::optional<std::int32_t>> readThisBootAt(int home_fd, std::string_view name);

// The pid file alone, with its inode.
name_refusal::Refused<std::optional<Record>> readRecord(std::string_view home, std::string_view name);

// Removes the registration only when it is still the one for `expected` (a
// malformed pid file is removed whatever was expected). Never fails; a
// caller that needs the outcome reads again.
void retire(std::string_view home, std::string_view name, std::int32_t expected);

// The parsers behind read(), for tests and doctors.
Result<std::int32_t> parsePidFile(std::string_view bytes);
Result<BootRecord> parseBootRecord(std::string_view bytes);

}  // namespace kel::pid_registration
