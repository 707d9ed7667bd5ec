// Short shell command lines run to completion within a hard deadline, such as
// the terminal-type probes and the terminfo installation.
//
// runWith runs "/bin/sh -c COMMAND" in a process group of its own and walks
// it through three phases as the deadline D approaches: work, grace (SIGTERM
// to the group at D - 200 ms), cleanup (SIGKILL at D - 100 ms). A SIGHUP,
// SIGINT or SIGTERM delivered to the calling process during a run cancels it
// at once and is reported as CancelledHup/Int/Term. Standard output is
// captured up to 4,096 bytes; standard input and error are discarded. Runs
// in one process are serialised by a mutex because the signal handlers and
// the cancellation state are process-wide. Any thread.
//
// Values from outside (terminal type names) never become shell text: pass
// them in `args`, which the command sees as "$1", "$2", ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::term_process {

inline constexpr std::size_t kOutputMax = 4096;

struct Result_ {
  std::size_t len = 0;
  std::uint32_t status = 0;  // raw wait status
  std::array<char, kOutputMax> stdout_bytes{};
  std::string_view output() const { return std::string_view(stdout_bytes.data(), len); }
};
using RunResult = Result_;

// deadline_ms is on the monotonic clock (io_ctx::MonotonicMs).
Result<RunResult> runWith(std::string_view command, const io_ctx::EnvMap& env, std::int64_t deadline_ms,
                          std::span<const std::string> args = {});

// Waits one slice: at most `cadence_ms`, never past the deadline, watching fd
// for readability when it is given.
Result<void> park(std::int64_t deadline_ms, std::int64_t cadence_ms, std::optional<int> fd);

}  // namespace kel::term_process
