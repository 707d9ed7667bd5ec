// The session host's own list of environment variables it reads or sets.
// Any thread; reads the live process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::env_vars {

enum class Var : std::uint8_t {
  DOD_SESSION = 0,
  DOD_WATCH_QUEUE_MAX = 1,
  DOD_DIR_MODE = 2,
  DOD_SNAPSHOT_DIR = 3,
  DOD_LOG_MODE = 4,
  DOD_DIR = 5,
  DOD_NO_DETACH_KEY = 6,
  DOD_TRACK_ENV = 7,
  DOD_SESSION_PREFIX = 8,
  HOME = 9,
  PATH = 10,
  TERM = 11,
  TMPDIR = 12,
  XDG_RUNTIME_DIR = 13,
  XDG_STATE_HOME = 14,
  DOD_TEST_SOCKET_TMPDIR = 15,
};

std::string_view name(Var v);

// The value in the process environment: empty when set but empty, nullopt
// when unset.
std::optional<std::string_view> get(Var v);

}  // namespace kel::env_vars
