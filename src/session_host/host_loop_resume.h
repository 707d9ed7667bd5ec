// The event loop's seam for program resume: the capture that takes OSC 7577
// reports out of the shell's output (program_stream.h), the table of
// programs that asked to be resumed, the watcher of their processes and the
// store writer that keeps the table in the shell's state directory. They
// live above the session host; the embedder installs them
// (Services::makeResume). Without one, OSC 7577 reports are consumed and
// ignored.
//
// Loop thread only (the store writer runs its own thread behind it).
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "session_host/program_stream.h"

namespace kel::host_loop {

struct ResumeStart {
  // The environment entry the shell was given (a copy the loop wipes
  // afterwards); it may carry the shell's resume token.
  std::string_view child_env;
  // The shell's state directory when records may be stored there.
  std::optional<std::string_view> state_dir;
  // The shell terminal's device (major << 32 | minor), when known.
  std::optional<std::uint64_t> pty_device;
  std::uint32_t uid = 0;  // the host's effective user id
};

class ResumeHost {
 public:
  virtual ~ResumeHost() = default;
  // Where the stream hands report bodies; none without a token or a known
  // terminal device.
  virtual program_stream::ResumeCapture* capture() = 0;
  // After each slice: the queued reports are settled into the table, and a
  // changed table is handed to the store.
  virtual void settleAndPublish() = 0;
  // The owner watcher's entries of this turn's poll set, its timer, and the
  // look at the poll's results (a changed table is handed to the store).
  virtual void appendPollFds(std::vector<pollfd>& fds) = 0;
  virtual std::optional<std::int64_t> pollTimeoutMs() const = 0;
  virtual void service(std::span<const pollfd> polled) = 0;
  // The end: the writer is stopped, and what it still holds is written
  // (the shell lives on) or dropped (the shell is gone).
  virtual void stopAndFlush() = 0;
  virtual void stopAndDiscard() = 0;
};

}  // namespace kel::host_loop
