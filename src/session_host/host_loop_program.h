// The event loop's seam for the shell's program status: the capture that
// takes the OSC 7501 reports out of the shell's output (program_stream.h)
// and keeps the table, and the two questions the home daemon asks of it on
// an accept edge: a probe (is this host alive, which table does it run) and
// a dismissal (a challenge-response exchange that retires records). The
// table, its codec and its publication live above the session host; the
// embedder installs them (Services::makeProgram). Without one, probes and
// dismissals are closed unanswered and OSC 7501 reaches the terminal.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/program_stream.h"

namespace kel::host_loop {

// The tag of the host's program-status answers.
inline constexpr std::uint8_t kProgramAnswerTag = 134;

class ProgramHost : public program_stream::ProgramCapture {
 public:
  // The answer payload to a probe record (an Info payload of kind 23, or a
  // tag 133 frame); none when the probe goes unanswered.
  virtual std::optional<std::string> probe(std::string_view payload) = 0;
  // The first frame of a dismissal: the challenge payload to send, and the
  // exchange to keep until the second frame (`context`, opaque here).
  virtual Result<std::string> startDismiss(std::string_view payload, std::string& context) = 0;
  // The second frame (an Info payload): the receipt payload.
  virtual Result<std::string> finishDismiss(std::string_view context, std::string_view payload) = 0;
  // Input reached the shell at wall-clock `now_ms`: finished records that
  // are old enough are retired.
  virtual void acknowledgeInput(std::int64_t now_ms) = 0;
  // The shell printed at wall-clock `now_ms`.
  virtual void sawOutput(std::int64_t now_ms) = 0;
  // The update order a record written now would get.
  virtual std::uint64_t updateOrder() const = 0;
  // The terminal's foreground group (none when unknown) as of `order`; the
  // shell's own group is `leader`.
  virtual void observeForeground(std::uint64_t order, std::optional<std::int32_t> group, std::int32_t leader) = 0;
  // The group the reports of the next slice were written under, if any.
  virtual void stampWith(std::optional<std::int32_t> group) = 0;
  // A desktop notification a program in the shell raised.
  virtual void notify(std::string_view title, std::string_view body) {
    (void)title;
    (void)body;
  }
  // A read has been settled: what it raised goes on to be sent.
  virtual void publishNotifications() {}
};

}  // namespace kel::host_loop
