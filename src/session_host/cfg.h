// The directories and modes of session hosts: "<home>/dod" holds the session
// sockets and the directories of the shells' journals and records,
// "<home>/dod/logs" the per-session logs. Both are private to the
// user (0700) and logs are 0600: the sockets accept input and runs for the
// user's shells. Used by the creator of a host and by the verbs; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/home_dirs.h"
#include "base/name_refusal.h"

namespace kel::cfg {

inline constexpr std::string_view kTrackedEnvs =
    "DISPLAY,SSH_AUTH_SOCK,SSH_AGENT_PID,SSH_CONNECTION,WINDOWID,XAUTHORITY,KITTY_LISTEN_ON,KITTY_PID,"
    "KITTY_WINDOW_ID";

struct Cfg {
  std::string socket_dir;
  std::string log_dir;
  std::optional<std::string> snapshot_dir;
  std::size_t max_scrollback_lines = 10000;
  std::string_view tracked_envs = kTrackedEnvs;
  std::uint32_t dir_mode = home_dirs::kDod.mode;
  std::uint32_t log_mode = 0600;
};

// Creates an absolute directory path with `mode`, intermediate directories
// included. An existing component must be a directory (NotDir otherwise).
Result<void> mkdirAll(std::string_view path, std::uint32_t mode);

// socket_dir "<home>/dod" and log_dir "<home>/dod/logs", both created (the
// rows of base/home_dirs a start makes), and every row a start checks that
// exists, in the rows' order; an existing directory of this account with
// looser permissions is tightened to 0700 through its handle. Anything else
// at one of those names (a file, a pipe, a link, another account's
// directory, one this account cannot enter) is refused naming the
// directory, and nothing is made through it.
name_refusal::Refused<Cfg> initCfg(std::string_view home);

// The home's directories that a verb of a running shell uses beyond the
// socket directory: the screen evidence (a screen read, a send that expects
// a screen) and the relay's records (a send).
inline constexpr std::span<const std::string_view> kScreenAndRelayDirs = home_dirs::kScreenAndRelay;

// The same paths for a step that only reads, connects and records in the
// socket directory (a listing, a send, a history read, a kill): the socket
// directory made, and the rows every verb of a running shell needs checked
// when they exist, as initCfg does, then those of the home's directories
// `uses` names (relative to the home) that exist. The logs and the home's
// other directories are neither made nor looked at: what lies at one of
// them is for the steps that write there to refuse.
name_refusal::Refused<Cfg> shellDirs(std::string_view home, std::span<const std::string_view> uses = {});

}  // namespace kel::cfg
