// Small parsers and formatters of the session host: working-directory
// reports (OSC 7 style URLs or bare paths), the local-host test, the login
// shell's argument 0, the task
// exit marker, kitty keyboard key reports, and start-directory checks for new
// shells. No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::util {

struct Osc7Cwd {
  std::string path;  // decoded absolute path, at most 4,096 bytes
  bool is_local = false;
};

// A bare absolute path, or a "file" / "kitty-shell-cwd" URL.
std::optional<Osc7Cwd> parseOsc7Cwd(std::string_view report, std::string_view host_name);
// `host` is the URL's host component, still percent-encoded; nullopt when the
// URL had no authority at all.
bool isLocalHost(std::optional<std::string_view> host, std::string_view host_name);
// The machine's name, empty when it cannot be read.
std::string hostName();

// The argument 0 that starts `shell` as a login shell: "-" and the program's
// base name ("/bin/zsh" gives "-zsh").
std::string loginArgv0(std::string_view shell);

// "DOD_TASK_COMPLETED:" + task id + ":".
Result<std::string> getTaskExitMarker(std::string_view task_id);

struct KittyCsiU {
  std::size_t consumed = 0;
  std::uint32_t key_code = 0;
  std::uint32_t modifiers = 0;
  std::uint32_t event_type = 1;
  bool operator==(const KittyCsiU&) const = default;
};
// `bytes` start right after ESC [.
std::optional<KittyCsiU> parseKittyCsiU(std::string_view bytes);

}  // namespace kel::util

namespace kel::spawn_cwd {

// Whether a requested start directory ("~/..." expanded with home) exists.
bool available(std::string_view requested, std::string_view home);
// "/abs" unchanged, "~" or "~/rest" against home; InvalidFallbackCwd otherwise.
Result<std::string> expandFallback(std::string_view fallback, std::string_view home);

}  // namespace kel::spawn_cwd
