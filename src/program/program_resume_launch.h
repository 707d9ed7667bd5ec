// Whether a shell being spawned resumes the program its predecessor ran:
// the decision the spawn hooks take before the spawn and hand to the loop
// (creator's thread); the shell's resume token, minted into its
// environment; and the watcher of the processes that asked to be resumed
// (the session host's loop thread).
//
// Not done here yet: no program-resume record is ever read, so the decision
// is always none (no supervisor command line, no launch file, no divider
// clause).
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "base/error.h"
#include "program/program_resume.h"
#include "program/program_resume_switch.h"
#include "session_host/embedder.h"
#include "session_host/spawn_hooks.h"
#include "state/process_birth.h"

namespace kel::program_resume_launch {

// The decision as the start-up payload carries it: empty for none.
// `resume` is the switch the attaching client settled on.
std::string evaluatePreSpawn(std::string_view home, std::string_view backing, program_resume_switch::Switch resume,
                             embedder::SpawnArgv& spawn_argv);

// Reads the switch out of the spawn's pre-spawn data (whose type the
// assembler of the host knows); without one, or without pre-spawn data, the
// switch is on.
using SwitchOf = std::function<program_resume_switch::Switch(const void* pre_spawn_data)>;

// Fills the resume step and the child-environment step of the spawn hooks.
void install(spawn_hooks::Services& spawn, SwitchOf switch_of = nullptr);

// The shell's one extra environment entry: "OSC7577_TOKEN=" and 43
// characters of URL-safe base64 (no padding) of 32 fresh random bytes; an
// empty entry for a root shell, which is never resumed. EntropyUnavailable
// when no random bytes can be drawn.
Result<void> mintChildEnvHook(embedder::ChildEnv& env);

// Whether the process recorded as `identity` still runs: same identity now,
// and a stat whose state is neither zombie nor dead.
bool isIdentityAlive(const process_birth::Identity& identity);

// Notes the exit of every recorded owner in the table: one pidfd per owner
// in the loop's poll set, or a check of its identity every 1000 ms where no
// pidfd can be had. At most eight owners; loop thread only.
class OwnerWatcher {
 public:
  static constexpr std::int64_t kFallbackPollMs = 1000;
  enum class Mode : std::uint8_t { linux_pidfd = 0, darwin_kevent = 1, poll_fallback = 2 };
  struct Slot {
    process_birth::Identity identity;
    std::int32_t pid = 0;
    Mode mode = Mode::poll_fallback;
    int fd = -1;  // linux_pidfd
  };

  OwnerWatcher() = default;
  ~OwnerWatcher();
  OwnerWatcher(const OwnerWatcher&) = delete;
  OwnerWatcher& operator=(const OwnerWatcher&) = delete;

  // Slots follow the table: released for records that are gone or exited,
  // filled for live owners without one; an owner already gone is marked
  // exited at `now_ms` (monotonic).
  void sync(program_resume::Table& table, std::int64_t now_ms);
  // One POLLIN entry per pidfd slot; where they sit is remembered.
  void appendPollFds(std::vector<pollfd>& fds);
  // Until the earliest record expiry or fallback check; none without either.
  std::optional<std::int64_t> pollTimeoutMs(const program_resume::Table& table, std::int64_t now_ms) const;
  // After the poll (`polled` is the whole poll set): exited owners are
  // marked, then due records expire; true when the table changed.
  bool service(program_resume::Table& table, std::span<const pollfd> polled, std::int64_t now_ms);

  bool force_poll_fallback = false;
  const std::array<std::optional<Slot>, program_resume::kMaxRecords>& slots() const { return slots_; }

 private:
  void watchOwner(program_resume::Table& table, const program_resume::Record& record, std::int64_t now_ms);
  void closeSlot(std::size_t i);
  void refreshFallbackSchedule(std::int64_t now_ms);
  bool hasSlot(std::int32_t pid) const;

  std::array<std::optional<Slot>, program_resume::kMaxRecords> slots_{};
  std::optional<std::size_t> poll_start_index_;
  std::size_t poll_count_ = 0;
  std::optional<std::int64_t> next_fallback_poll_ms_;
};

}  // namespace kel::program_resume_launch
