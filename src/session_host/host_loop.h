// The session host's own event loop: the daemon-loop hook that the host
// framework runs once it has forked the host and started the shell under a
// pseudo-terminal.
//
// The loop owns the shell's terminal emulator for the host's whole life. One
// turn: reap checks on the shell, drain the pseudo-terminal into the terminal
// and out to clients as Output frames, write queued input to the shell, serve
// each client's frames, step the accept edges (every connection starts as one
// and is classified by its first frame) and accept at most one connection.
// A turn reads both clocks from the Clock the loop is given (Services::clock)
// once to plan its poll and once as the poll returns, and every pass takes
// that reading; only a wait across a poll or a sleep (a termination, the
// end's flushes) reads that Clock again. It ends when the shell's workload is gone (exit, end of file, Kill), on
// SIGTERM or when told to stop, with a goodbye frame to every terminal client,
// a bounded flush and numbered "daemon_epilogue" log records.
//
// Runs on the host's only thread; the SIGTERM and SIGCHLD handlers reach it
// through a self-pipe; the persist worker (persist_worker.h) through its
// completion pipe. The terminal is persisted into the shell's state
// directory on a schedule and once more at a shutdown that leaves the shell
// alive; a host started on a directory with the resurrect marker restores
// it under a restart divider. The shell's agent socket, prepared by the
// spawn hooks, is served through the embedder's agent binding; native app
// clients are served through the embedder's implementation
// (host_loop_native.h). Clients' metadata declarations are answered from
// host_loop_metadata.h; program status and program resume run through the
// embedder's seams (host_loop_program.h, host_loop_resume.h); capable
// clients take their history as a paged drain (host_loop_history.cpp); bulk
// readers are paced behind interactive echo (reader_turns.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "session_host/embedder.h"
#include "session_host/host_loop_services.h"
#include "session_host/ipc.h"
#include "session_host/restart_divider.h"

namespace kel::host_record {
class Record;
}

namespace kel::host_loop {

// Why the shell is being started again; only the restart divider shows it.
using RestartCause = restart_divider::RestartCause;

// Why the loop ended.
enum class LoopEnd : std::uint8_t { shell_exited = 0, pty_eof = 1, kill = 2, shutdown = 3 };

// The loop for one shell; returns when the host is to end. `services` are
// the embedder's (host_loop_services.h); empty ones are run without.
Result<void> kelHostLoop(embedder::DaemonLoopContext& ctx, RestartCause cause, const Services& services = {});

// Fills the hooks a host needs to run this loop: the loop itself, a pre-spawn
// step that asks for the startup byte within `startup_timeout_ms`, logging to
// "<log dir>/<session>.log" (0600), orphan retention and socket removal at
// teardown. The loop runs with `services`, bound to `cause`.
void installHooks(host_record::Record& d, Services services = {}, RestartCause cause = RestartCause::unknown,
                  std::uint32_t startup_timeout_ms = 10000);

// "KEL_PERSIST_INTERVAL_MS": unset, empty or not a decimal integer is 10000;
// 0 is 0 (off); 100 to 600000 are taken; anything else is 10000.
std::int64_t resolvePersistIntervalMs(std::optional<std::string_view> value);

// The goodbye for a raw wait status: signaled with the low 7 bits when they
// are not 0, else exited with bits 8 to 15.
ipc::Goodbye goodbyeWithStatus(ipc::GoodbyeCause cause, std::uint32_t raw_wait_status);

// Identification answers the host gives while no client is attached:
// "\x1b[?62;22c" for each primary and "\x1b[>1;10;0c" for each secondary
// device-attributes query in `chunk`, in order.
std::string deviceAttributeReplies(std::string_view chunk);

// The active-area cell size of a client's window: refused (EmptyGrid) for 0
// rows or columns; without usable pixel sizes the pixels are 0 and the cell
// is `fallback`. A window larger than the largest grid the terminal builds
// keeps its width and is cut to the rows that fit (terminal::clampGrid), so
// the shell and the screen agree on a size the host can hold.
struct CellSize {
  std::uint16_t width_px = 8;
  std::uint16_t height_px = 16;
  bool operator==(const CellSize&) const = default;
};
struct Geometry {
  ipc::Resize winsize;
  CellSize cell;
};
Result<Geometry> proposeGeometry(const ipc::Resize& client, CellSize fallback);

// Rows of the window-change nudge that makes a shell repaint.
std::uint16_t ptySizeNudgeRows(std::uint16_t rows);

}  // namespace kel::host_loop
