// The terminal handler of the VT stream: applies each stream action to a
// Terminal, builds the replies a terminal sends back to the program, and
// tells its host about events through `Effects`, a table of optional
// callbacks (each takes the handler first). Without `write_pty` requests
// still take effect and their replies are dropped; the session host installs
// only `desktop_notification`. The handler owns the state of device control
// and APC strings between their start and end, and of an unfinished kitty
// clipboard write with its grants. Errors of an action are logged (scope
// "stream_terminal") and latch `semantic_failure`; they never reach the
// stream. Runs on the thread that owns the terminal; effects are called
// synchronously inside `vt`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "terminal/protocols/apc/apc.h"
#include "terminal/vt/dcs.h"
#include "terminal/vt/device_attributes.h"
#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/kitty/clipboard_protocol.h"
#include "terminal/protocols/kitty/dnd_drop.h"
#include "terminal/primitives/modes.h"
#include "terminal/protocols/native_color.h"
#include "terminal/vt/osc.h"
#include "terminal/vt/size_report.h"
#include "terminal/vt/stream.h"
#include "terminal/model/terminal.h"

namespace kel::terminal::stream_terminal {

class Handler {
 public:
  // An OSC command the OSC parser did not know, or an APC string of no known
  // protocol; its content is valid only during the callback.
  struct UnknownSequence {
    struct String {
      std::string_view content;
      bool truncated = false;
    };
    std::variant<String, osc::Unknown> value;  // apc, osc
  };

  struct SemanticPrompt {
    enum class Kind : std::uint8_t {
      invalid = 0, prompt_start = 1, input_start = 2, output_start = 3, command_end = 4,
    };
    enum class PromptKind : std::uint8_t { primary = 0, right = 1, continuation = 2, secondary = 3 };
    std::string_view command;
    std::string_view err;
    std::optional<std::int32_t> exit_code;
    Kind kind = Kind::invalid;
    PromptKind prompt_kind = PromptKind::primary;
  };

  struct ResizeWindow {
    struct Grid {
      std::uint16_t rows = 0;
      std::uint16_t columns = 0;
    };
    Grid grid;
  };

  enum class ColorScheme : std::uint8_t { light = 0, dark = 1 };

  struct ColorCommand {
    std::function<void(Handler&, const native_color::Command&)> callback;
    std::array<native_color::Operation, native_color::kMaxOperations>* operations = nullptr;
  };

  struct Effects {
    std::function<void(Handler&, std::string_view)> write_pty;
    std::function<void(Handler&)> bell;
    std::function<void(Handler&, const osc::ShowDesktopNotification&)> desktop_notification;
    std::function<void(Handler&, const kitty::dnd_drop::Event&)> drag_and_drop;
    std::function<std::optional<ColorScheme>(Handler&)> color_scheme;
    std::function<device_attributes::Attributes(Handler&)> device_attributes;
    std::function<std::string_view(Handler&)> enquiry;
    std::function<std::optional<size_report::Size>(Handler&)> size;
    std::function<void(Handler&)> title_changed;
    std::function<void(Handler&)> pwd_changed;
    std::function<void(Handler&, const osc::ProgressReport&)> progress_report;
    std::function<void(Handler&, const osc::parsers::program_status::Report&)> program_status;
    std::function<void(Handler&, const SemanticPrompt&)> semantic_prompt;
    std::function<void(Handler&)> reset;
    std::function<void(Handler&, const ResizeWindow&)> resize_window;
    std::function<void(Handler&, const clipboard::Write&)> clipboard_write;
    std::function<void(Handler&, const clipboard::Read&)> clipboard_read;
    std::function<std::string_view(Handler&)> xtversion;
    std::function<void(Handler&, bool)> render_hold;
    std::optional<ColorCommand> color_command;
  };

  explicit Handler(Terminal& t) : terminal(&t) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void vt(const stream::Action& a);
  void vtPrintAscii(std::span<const std::uint8_t> bytes);
  // The commonest actions of real output, taken without building an action:
  // each does what `vt` does with the matching one. The CSI ones are in line
  // so the stream's read of a whole sequence runs straight into them.
  void vtSetAttributes(std::span<const std::uint16_t> params, std::uint32_t params_sep) {
    if (auto r = terminal->setAttributes(params, params_sep); !r) {
      failed(stream::ActionTag::set_attributes, r.error());
    }
  }
  void vtCursorPos(std::uint32_t row, std::uint32_t col) { terminal->setCursorPos(row, col); }
  void vtLinefeed();
  // EL without intermediates: 0 right, 1 left, 2 the whole line.
  void vtEraseLine(std::uint16_t mode) {
    constexpr Terminal::EraseLine kModes[] = {Terminal::EraseLine::right, Terminal::EraseLine::left,
                                              Terminal::EraseLine::complete};
    KEL_ASSERT(mode < 3);
    terminal->eraseLine(kModes[mode], false);
  }
  void vtCarriageReturn();
  // In line: the end of nearly every line of output goes from the stream's
  // scan straight to the terminal.
  void vtCarriageReturnLinefeed() {
    if (auto r = terminal->carriageReturnLinefeed(); !r) [[unlikely]] {
      failed(stream::ActionTag::linefeed, r.error());
    }
  }

  void writePty(std::string_view bytes) {
    if (effects.write_pty) effects.write_pty(*this, bytes);
  }
  void renderHold(bool on) {
    if (effects.render_hold) effects.render_hold(*this, on);
  }
  void unknownSequence(const UnknownSequence& seq) {
    if (unknown_sequence) unknown_sequence(*this, seq);
  }
  // Sets or resets a mode with its side effects; fails only with the error
  // of the resize that mode 3 makes.
  Result<void> setMode(modes::Mode mode, bool enabled);
  void sendModeReport(const modes::Report& report);
  void reportMode2048();
  void sendVisibilityReport();
  // The span of the sequence being handled, as the owning stream reports it.
  stream::Span commandSpan() const { return command_span ? command_span() : stream::Span{}; }

  // ---- APC strings, clipboards, drag and drop (stream_terminal_protocols.cpp)
  void apcStart() { apc_handler.start(); }
  void apcPutSlice(std::span<const std::uint8_t> bytes);
  // Runs the finished string's command; `terminated` false drops it.
  void apcEnd(bool terminated);
  void clipboardContents(const stream::Action& a);  // OSC 52
  void kittyClipboard(const stream::Action& a);     // OSC 5522
  void kittyDnd(const stream::Action& a);           // OSC 72
  // Drops an unfinished kitty clipboard write without answering it.
  // Defined in test builds only, where tests drop the write.
  void kittyClipboardAbort();
  clipboard::Effects clipboardEffects();

  Terminal* terminal;
  Effects effects;
  apc::Handler apc_handler;
  dcs::Handler dcs_handler;
  std::unique_ptr<kitty::clipboard_write::WriteState> kitty_clipboard_write;
  kitty::clipboard_grants::Grants kitty_clipboard_grants;
  // Kitty drag-and-drop target state; null until a program registers.
  std::unique_ptr<kitty::dnd_drop::State> kitty_dnd;
  std::size_t kitty_clipboard_write_max_bytes = kitty::clipboard_protocol::kDefaultWriteMaxBytes;
  std::function<void(Handler&, const UnknownSequence&)> unknown_sequence;
  std::optional<std::string_view> terminfo_name;
  bool semantic_failure = false;
  bool title_report = false;
  bool xt_checksum_report = false;
  // The span of the command being dispatched; the stream that owns the
  // handler installs it.
  std::function<stream::Span()> command_span;

 private:
  void failed(stream::ActionTag tag, Error e);
  Result<void> apply(const stream::Action& a);
  void deviceStatus(std::uint32_t request);
  void deviceAttributes(std::uint32_t which);
  void enquiry();
  void xtversion();
  void sizeReport(std::uint32_t which);
  void xtChecksum(const stream::Action& a);
  void kittyKeyboard(const stream::Action& a);
  void requestMode(const stream::Action& a);
  Result<void> restoreMode(modes::Mode mode);
  // Hands a colour batch to the host's colour sink when one is installed;
  // `convert` builds the command into the sink's storage.
  template <class Convert>
  void handOverColors(Convert convert) {
    auto& sink = effects.color_command;
    if (!sink || !sink->operations || !sink->callback) return;
    auto cmd = convert(*sink->operations);
    if (cmd && *cmd) sink->callback(*this, **cmd);
  }
  void colorOperation(const osc::ColorOperation& op);
  void kittyColorReport(const kitty::color::OSC& osc);
  void programStatus(const osc::parsers::program_status::Command& cmd);
  Result<void> semanticPrompt(const osc::parsers::semantic_prompt::Command& cmd);
  Result<void> startHyperlink(const osc::HyperlinkStart& link);
  void dcsUnhook();
  void decrqss(dcs::DECRQSS which);
  void xtgettcap(std::string_view names);
  void fullReset();
};

using TerminalStream = stream::Stream<Handler>;

}  // namespace kel::terminal::stream_terminal
