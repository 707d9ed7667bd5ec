// The sidecars the loop keeps current in the shell's state directory: the
// observed title, working directory and foreground program, each rewritten
// only when its value changes, the cwd and foreground sampled under a
// small wall-clock gate; and "kel-command", the host's launch command.
// Loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session_host/dod_dir.h"

namespace kel::host_loop {

// When to sample the working directory and the foreground program next.
// All times are wall-clock milliseconds.
struct CwdSampleGate {
  std::int64_t interval_ms = 1000;
  std::int64_t next_cwd_sample_ms = 0;
  bool sample_pending = true;
  std::uint8_t startup_retries_left = 3;
  std::uint8_t startup_confirmations_left = 1;

  // Output or input: a pending sample no earlier than the current deadline.
  // True when the deadline had passed (the drain samples at once).
  bool onOutput(std::int64_t now_ms);
  void armTrailing(std::int64_t now_ms) { onOutput(now_ms); }
  bool takeDue(std::int64_t now_ms);
  void confirmStartupSample(std::int64_t now_ms);
  void retryStartupSample(std::int64_t now_ms);
  std::optional<std::int64_t> pollTimeoutMs(std::int64_t now_ms) const;
};

struct ObservedSidecarState {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground;
  CwdSampleGate cwd_gate;
  bool restored_title_retired = false;

  std::optional<std::string>& slotFor(dod_dir::ObservedSidecar which);
};

// Writes the sidecar unless the last written value equals `value` (absent
// counts as empty). True when it wrote; on failure the slot keeps its old
// value so the next call writes again.
Result<bool> writeObservedSidecarIfChanged(std::string_view state_dir, dod_dir::ObservedSidecar which,
                                           ObservedSidecarState& last, std::optional<std::string_view> value);

// "/proc/<pid>/cwd" when it is an absolute path of 1 to 4096 bytes.
std::optional<std::string> observeCwd(std::int32_t pid);
// The name of a terminal's foreground process group leader, for the group
// the caller sampled (Host::foregroundGroup); none without a group.
std::optional<std::string> observeForeground(std::optional<std::int32_t> group);

// Replaces "kel-command" with the arguments joined by single spaces; no
// command, or an empty one, leaves no file. Failures are logged.
void establishCommandSidecar(const std::vector<std::string>& command, std::string_view state_dir);

}  // namespace kel::host_loop
