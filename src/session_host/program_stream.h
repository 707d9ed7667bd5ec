// The VT stream the session host feeds with everything the shell prints:
// the terminal's own handler applies each action to the shell's terminal,
// and this handler first takes out what concerns the host: program status
// reports and queries (OSC 7501) go to the program capture, program resume
// reports (OSC 7577) to the resume capture and never to the terminal, a new prompt
// (OSC 133;A) and a full reset retire program status, colour commands,
// colour-scheme queries and mode changes are shown to the appearance owner,
// and desktop notifications go to the notification sink.
//
// The captures belong to folders built on top of the session host; the loop
// attaches them by setting NotifyingStream's members, seen from the next
// slice on. Without a program capture OSC 7501 reaches the terminal handler;
// without an appearance owner colours only reach the terminal. No reply the
// terminal handler builds is written back to the shell (the attached
// clients' terminals answer it). Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "terminal/model/terminal.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/vt/stream.h"

namespace kel::program_stream {

// Where program status reports are kept and answered.
class ProgramCapture {
 public:
  virtual ~ProgramCapture() = default;
  virtual void report(const terminal::osc::parsers::program_status::Report& report) = 0;
  // Answers a query ended by `terminator` into the shell's input queue.
  virtual void query(terminal::osc::Terminator terminator) = 0;
  // OSC 133;A: the shell shows a new prompt.
  virtual void newPrompt() = 0;
  // A full reset removes every record.
  virtual void fullReset() = 0;
};

// Where OSC 7577 report bodies wait to be settled after the slice.
class ResumeCapture {
 public:
  virtual ~ResumeCapture() = default;
  // Queues a body whose MAC verifies; drops it otherwise, or when the
  // queue is full.
  virtual void offer(std::string_view body) = 0;
};

// The session's colour arbiter for native clients.
class Appearance {
 public:
  virtual ~Appearance() = default;
  // A colour command or colour-scheme query, before the terminal sees it.
  virtual void observe(const terminal::stream::Action& action, terminal::stream::Span span) = 0;
  // The terminal's colour-scheme report mode after a mode change or reset.
  virtual void subscription(bool report_color_scheme) = 0;
};

class Handler {
 public:
  explicit Handler(terminal::Terminal& t) : terminal(t) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void vt(const terminal::stream::Action& a);
  void vtPrintAscii(std::span<const std::uint8_t> bytes) { terminal.vtPrintAscii(bytes); }
  // The stream's short paths for the commonest controls. None of them is a
  // colour, program-status or mode command, so nothing here needs to see them.
  void vtSetAttributes(std::span<const std::uint16_t> params, std::uint32_t params_sep) {
    terminal.vtSetAttributes(params, params_sep);
  }
  void vtCursorPos(std::uint32_t row, std::uint32_t col) { terminal.vtCursorPos(row, col); }
  void vtLinefeed() { terminal.vtLinefeed(); }
  void vtEraseLine(std::uint16_t mode) { terminal.vtEraseLine(mode); }
  void vtCarriageReturn() { terminal.vtCarriageReturn(); }

  terminal::stream_terminal::Handler terminal;
  ProgramCapture* program = nullptr;
  ResumeCapture* resume_reports = nullptr;
  Appearance* appearance = nullptr;
  // Installed by the owning stream.
  std::function<terminal::stream::Span()> command_span;
};

class NotifyingStream {
 public:
  NotifyingStream(terminal::stream::Options options, terminal::Terminal& term);

  // Feeds one slice of shell output (any length, possibly empty).
  void nextSlice(std::string_view bytes);

  ProgramCapture* program = nullptr;
  ResumeCapture* resume_reports = nullptr;
  Appearance* appearance = nullptr;
  // Told after every slice, even an empty one.
  std::function<void()> screen_changed;
  // Desktop notifications the shell's programs raise.
  std::function<void(std::string_view title, std::string_view body)> notification;

  terminal::stream::Stream<Handler> stream;
};

}  // namespace kel::program_stream
