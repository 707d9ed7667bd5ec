// The process responsible for a session host's login, as recorded when the
// host was born. Linux has no login-domain notion of a responsible process;
// the host records the process that created it (its parent at the fork)
// with that process's command name, and readers that know nothing better
// get the unknown default (pid 0, empty name).
//
// A creator may instead record the process's responsible birth before it
// forks a host (recordBirth); the forked host inherits that record and
// answers with it. Reading /proc and the record are safe on any thread; the
// record is written once, on the creator's main thread, before the fork.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::responsible {

inline constexpr std::size_t kNameMax = 64;

enum class State : std::uint8_t { known = 0, unknown = 1 };

struct Responsible {
  std::int32_t pid = 0;
  State state = State::unknown;
  std::string name;  // at most kNameMax bytes
};

// The record for `pid` named `name` (cut to kNameMax bytes); unknown for a
// pid below 1.
Responsible recorded(std::int32_t pid, std::string_view name);

// The command name of a live process from /proc/<pid>/comm, without its line
// end; empty when it cannot be read.
std::string commandName(pid_t pid);

// Sets the process's responsible-process birth record and marks it recorded.
void recordBirth(const Responsible& r);

// The birth record, when one was recorded in this process (or inherited
// across a fork).
std::optional<Responsible> recordedBirth();

}  // namespace kel::responsible
