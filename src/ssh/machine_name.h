// The machine's name: the one the operating system reports and the one a home
// recorded in its "host-name" file. The daemon reads both when it builds its
// RPC server and reports the recorded one; the machine-name RPC answers both.
//
// Not built yet: the transport configuration's uses of machine names (tailnet
// names, the host registry, publishing the record) grow here with that
// subsystem, and the OS name is taken as it stands rather than reduced to a
// name. A valid
// name is 1 to 63 bytes of letters, digits, '-', '_' and '.', not starting
// with '-' or '.'. Pure reads; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::machine_name {

inline constexpr std::size_t kNameMax = 63;

bool validName(std::string_view name);

enum class InvalidReason { unreadable, too_long, not_a_name };
std::string_view reasonName(InvalidReason reason);

struct Recorded {
  enum class State { absent, valid, invalid };
  State state = State::absent;
  std::string name;                                   // valid only
  InvalidReason reason = InvalidReason::unreadable;   // invalid only
};

struct Observed {
  Recorded recorded;
  std::optional<std::string> os;

  // A valid recorded name, when there is one.
  std::optional<std::string_view> reported() const;
  // A valid recorded name and an OS name that differ.
  bool renamed() const;
};

// The record at `path`: absent when the file is missing; a file that cannot be
// read is invalid/unreadable, a name over 63 bytes too_long, anything else
// that is no name not_a_name. One trailing "\n" (or "\r\n") is the terminator.
Result<Recorded> readRecordedAt(std::string_view path);

// The OS host name when it is a valid name; absent otherwise.
Result<std::optional<std::string>> fromOs();

// The home's "host-name" record and the OS name.
Result<Observed> observe(std::string_view home);

// The name of the machine that owns the home: its valid "host-name" record,
// else the OS host name, else none. Fails only with OutOfMemory.
Result<std::optional<std::string>> ofHome(std::string_view home);

// ofHome for the texts that name the owner of a home (the refusal of a
// foreign schema upgrade): the empty text on any error or when there is no
// name. At most 63 bytes.
std::string homeMachineName(std::string_view home);

}  // namespace kel::machine_name
