// Pane-open timing: how long a newly opened pane took to become useful. One
// pane-open record per host (the opening client's own timings beside the
// host's wait for its first client and the shell's first output), and one
// open-latency record per phase (spawned, first attach, first output), each
// appended as one line to "<home>/daemon-stderr.log", where every host of
// the home and the home daemon write. Also the resumed program's one "seen"
// cue once a client shows the pane.
//
// The loop owns one PaneOpenState (start-up, turn, Init, PTY drain, end);
// the open-latency writer is also used by the post-fork log hook. Loop
// thread only; every text is built in a fixed buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/host_loop_services.h"

namespace kel::host_loop {

enum class OpenLatencyPhase : std::uint8_t { backing_spawned = 0, first_attach = 1, first_output = 2 };
std::string_view openLatencyPhaseName(OpenLatencyPhase p);

inline constexpr std::size_t kPaneOpenRecordMax = 512;
inline constexpr std::uint32_t kPaneOpenSilenceMs = 5000;

struct PaneOpenState {
  std::uint64_t started_ns = 0;  // monotonic
  PaneOpenTiming timing;
  std::optional<std::uint32_t> backing_idle_ms;
  std::optional<std::uint32_t> first_pty_output_ms;
  bool emitted = false;
  std::optional<std::string> resume_launch;
  bool resume_seen_emitted = false;

  // `timing_text` is "KEL_PANE_OPEN_TIMING" as decoded by `decode`. Times
  // are monotonic nanoseconds as the loop read them.
  static PaneOpenState init(const std::optional<PaneOpenTiming>& timing, std::uint64_t now_ns);
  std::uint32_t elapsedMs(std::uint64_t now_ns) const;
  std::optional<std::uint32_t> pollTimeoutMs(std::uint64_t now_ns) const;
};

// The record's text, or none when it does not fit 512 bytes.
std::optional<std::string> formatPaneOpenRecord(std::string_view backing, const PaneOpenState& s);

// Appends "info (<scope>): <UTC stamp of wall_ms> <text>\n" to
// "<home>/daemon-stderr.log" with one write; the file is never created.
// NoSpaceLeft for a path or a line too long, ShortLogWrite for a short write.
Result<void> appendDaemonLogLine(std::string_view home, std::string_view scope, std::string_view text,
                                 std::size_t line_max, std::int64_t wall_ms);

// "phase=<phase> backing_id=<id> time_ms=<wall_ms>"; a failure is logged.
void logOpenLatency(std::string_view home, std::string_view backing, OpenLatencyPhase phase, std::int64_t wall_ms);

// Creates "<socket_dir>/resume-launch/<launch>.seen", empty, once; silent.
void createSeenCue(std::string_view socket_dir, std::string_view launch);
// Removes "<launch>" and "<launch>.seen" from "<socket_dir>/resume-launch";
// silent.
void cleanupLaunchFiles(std::string_view socket_dir, std::string_view launch);

}  // namespace kel::host_loop
