// The OSC parser: turns the body of one OSC string (the bytes between
// "ESC ]" and its terminator) into one typed command. The byte parser resets
// it when an OSC string begins and feeds it the body byte by byte; the VT
// stream feeds long runs through nextSlice. The number is recognised digit by
// digit; at the first ";" after a known number the rest of the body is
// captured into the inline 2048-byte buffer or, for the numbers that carry
// large payloads, into a growable buffer bounded by max_allocating_bytes.
// end() runs the command parser of the number (osc/parsers/) and returns the
// parser's own command slot, valid until the next reset.
//
// Embedded in terminal::Parser; one thread, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "datastruct/allocator.h"
#include "terminal/vt/osc/parsers/color.h"
#include "terminal/vt/osc/parsers/hierarchical_context.h"
#include "terminal/vt/osc/parsers/kitty_color.h"
#include "terminal/vt/osc/parsers/kitty_text_sizing.h"
#include "terminal/vt/osc/parsers/program_resume.h"
#include "terminal/vt/osc/parsers/program_status.h"
#include "terminal/vt/osc/parsers/semantic_prompt.h"
#include "terminal/vt/osc/terminator.h"

namespace kel::terminal::osc {

// Payloads. Texts called NUL-terminated are followed by a 0 byte inside the
// capture that is not part of the view.
struct Invalid {};
struct ChangeWindowTitle { std::string_view text; };
struct ChangeWindowIcon { std::string_view text; };
struct ClipboardContents {
  std::string_view data;
  std::uint8_t kind = 'c';
  Terminator terminator = Terminator::st;
};
struct ReportPwd { std::string_view value; };
struct MouseShape { std::string_view value; };
struct ColorOperation {
  parsers::color::RequestList requests;
  parsers::color::Operation op = parsers::color::Operation::osc_4;
  Terminator terminator = Terminator::st;
};
struct ShowDesktopNotification {
  std::string_view title;
  std::string_view body;
};
struct HyperlinkStart {
  std::optional<std::string_view> id;
  std::string_view uri;
};
struct HyperlinkEnd {};
struct ConemuSleep { std::uint16_t duration_ms = 0; };
struct ConemuShowMessageBox { std::string_view text; };
struct ConemuChangeTabTitle { std::optional<std::string_view> value; };  // none: reset
struct ProgressReport {
  enum class State : std::uint8_t { remove = 0, set = 1, error = 2, indeterminate = 3, pause = 4 };
  State state = State::remove;
  std::optional<std::uint8_t> progress;
};
struct ConemuWaitInput {};
struct ConemuGuimacro { std::string_view text; };
struct ConemuRunProcess { std::string_view text; };
struct ConemuOutputEnvironmentVariable { std::string_view text; };
struct ConemuXtermEmulation {
  std::optional<bool> keyboard;
  std::optional<bool> output;
};
struct ConemuComment { std::string_view text; };
struct KittyClipboardProtocol {
  std::string_view metadata;
  std::optional<std::string_view> payload;
  Terminator terminator = Terminator::st;
};
struct KittyDndProtocol {
  std::string_view metadata;
  std::optional<std::string_view> payload;
  Terminator terminator = Terminator::st;
};
struct KittyDesktopNotification {
  std::string_view metadata;
  std::string_view payload;
  Terminator terminator = Terminator::st;
};
struct Unknown {
  std::string_view content;
  bool truncated = false;
  Terminator terminator = Terminator::st;
};
struct KelSessionPlan { std::string_view json; };

// The variant index is the command's tag value.
using CommandValue = std::variant<
    Invalid,                                 // 0
    ChangeWindowTitle,                       // 1
    ChangeWindowIcon,                        // 2
    parsers::semantic_prompt::Command,       // 3
    ClipboardContents,                       // 4
    ReportPwd,                               // 5
    MouseShape,                              // 6
    ColorOperation,                          // 7
    kitty::color::OSC,                       // 8
    ShowDesktopNotification,                 // 9
    HyperlinkStart,                          // 10
    HyperlinkEnd,                            // 11
    ConemuSleep,                             // 12
    ConemuShowMessageBox,                    // 13
    ConemuChangeTabTitle,                    // 14
    ProgressReport,                          // 15
    ConemuWaitInput,                         // 16
    ConemuGuimacro,                          // 17
    ConemuRunProcess,                        // 18
    ConemuOutputEnvironmentVariable,         // 19
    ConemuXtermEmulation,                    // 20
    ConemuComment,                           // 21
    parsers::kitty_text_sizing::OSC,         // 22
    KittyClipboardProtocol,                  // 23
    KittyDndProtocol,                        // 24
    parsers::hierarchical_context::Command,  // 25
    KittyDesktopNotification,                // 26
    Unknown,                                 // 27
    parsers::program_status::Command,        // 28
    KelSessionPlan,                          // 29
    parsers::program_resume::Command>;       // 30

enum class CommandTag : std::uint8_t {
  invalid = 0, change_window_title, change_window_icon, semantic_prompt, clipboard_contents,
  report_pwd, mouse_shape, color_operation, kitty_color_protocol, show_desktop_notification,
  hyperlink_start, hyperlink_end, conemu_sleep, conemu_show_message_box, conemu_change_tab_title,
  conemu_progress_report, conemu_wait_input, conemu_guimacro, conemu_run_process,
  conemu_output_environment_variable, conemu_xterm_emulation, conemu_comment, kitty_text_sizing,
  kitty_clipboard_protocol, kitty_dnd_protocol, hierarchical_context, kitty_desktop_notification,
  unknown, program_status, kel_session_plan, program_resume,
};

struct Command {
  CommandValue value;
  CommandTag tag() const { return static_cast<CommandTag>(value.index()); }
  template <class T> T* get() { return std::get_if<T>(&value); }
  template <class T> const T* get() const { return std::get_if<T>(&value); }
};

// The body collected after the number's ";".
struct Capture {
  enum class Mode : std::uint8_t { fixed = 0, allocating = 1 };
  Mode mode = Mode::fixed;
  std::uint8_t* data = nullptr;
  std::size_t len = 0;        // bytes held
  std::size_t cap = 0;        // bytes the current buffer can hold
  std::size_t max_bytes = 0;  // most bytes accepted
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), len}; }
};

class Parser {
 public:
  // Values 0-3 are outcomes; the rest name the digits read so far.
  enum class State : std::uint8_t {
    start = 0, invalid, unknown, unknown_truncated,
    s0, s1, s2, s3, s4, s5, s6, s7, s8, s9,
    s30, s300, s3008, s10, s11, s12, s13, s14, s15, s16, s17, s18, s19, s21, s22,
    s52, s55, s66, s72, s75, s750, s7501, s757, s7577, s77, s99, s772, s7727,
    s104, s105, s110, s111, s112, s113, s114, s115, s116, s117, s118, s119,
    s133, s552, s777, s1337, s5522,
  };

  static constexpr std::size_t kInlineSize = 2048;

  explicit Parser(datastruct::Allocator* alloc = nullptr,
                  std::size_t max_allocating_bytes = 8'388'608,
                  std::size_t unknown_max_bytes = 0);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Releases what the previous OSC left and gets ready for a new one.
  void reset();
  void next(std::uint8_t c) { nextSlice(std::span<const std::uint8_t>(&c, 1)); }
  void nextSlice(std::span<const std::uint8_t> bytes);
  // Ends the string; the command (valid until reset) or nullptr.
  Command* end(std::optional<std::uint8_t> terminator_ch);

  // What log lines print for the OSC number ("104"); empty for outcomes.
  static std::string_view stateName(State s);

  // ---- used by the command parsers ----
  // The captured body (without a terminating NUL).
  std::string_view body() const { return capture ? capture->bytes() : std::string_view{}; }
  // Appends as much as the capture accepts; WriteFailed when bytes were dropped.
  Result<void> writeSlice(std::span<const std::uint8_t> bytes);
  // Plain and bounded NUL termination; the text before the NUL, or none.
  std::optional<std::string_view> nulTerminate();
  std::optional<std::string_view> nulTerminateBounded();
  // Marks the OSC refused and returns nullptr.
  Command* refuse() {
    state = State::invalid;
    return nullptr;
  }
  template <class T>
  Command* emit(T&& payload) {
    command.value.emplace<std::decay_t<T>>(std::forward<T>(payload));
    return &command;
  }

  datastruct::Allocator* alloc;
  std::size_t max_allocating_bytes;
  std::size_t unknown_max_bytes;
  std::optional<Capture> capture;
  Command command;
  State state = State::start;
  std::uint8_t buffer[kInlineSize];

 private:
  void startCapture();
  void startFixed(std::size_t capacity);
  bool startAllocating(std::size_t first, std::size_t max_bytes);
  void unknownOrInvalid(std::optional<std::uint8_t> c);
  bool grow(std::size_t needed);
  Command* runCommandParser(std::optional<std::uint8_t> terminator_ch);
};

namespace encoding {
// Valid UTF-8 with no code point 0x00-0x1F, 0x7F or 0x80-0x9F.
bool isSafeUtf8(std::string_view bytes);
}  // namespace encoding

}  // namespace kel::terminal::osc
