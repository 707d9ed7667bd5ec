#include "session_host/env_vars.h"

#include <array>

extern char** environ;

namespace kel::env_vars {
namespace {
constexpr std::array<std::string_view, 16> kNames = {
    "DOD_SESSION",   "DOD_WATCH_QUEUE_MAX", "DOD_DIR_MODE", "DOD_SNAPSHOT_DIR",
    "DOD_LOG_MODE",  "DOD_DIR",             "DOD_NO_DETACH_KEY", "DOD_TRACK_ENV",
    "DOD_SESSION_PREFIX", "HOME",           "PATH",         "TERM",
    "TMPDIR",        "XDG_RUNTIME_DIR",     "XDG_STATE_HOME", "DOD_TEST_SOCKET_TMPDIR",
};
}  // namespace

std::string_view name(Var v) { return kNames[static_cast<std::size_t>(v)]; }

std::optional<std::string_view> get(Var v) {
  std::string_view n = name(v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=') {
      return entry.substr(n.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace kel::env_vars
