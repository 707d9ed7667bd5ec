/*
 * Routes parsed terminal actions past the host's captures before the terminal's own handler
 * applies them. nextSlice hands the current capture pointers to the handler, feeds the bytes to
 * the stream and then calls screen_changed. In vt an early return keeps an action from the
 * terminal, while a break lets it through.
 */
#include "session_host/program_stream.h"

namespace kel::program_stream {

namespace {

using terminal::stream::ActionTag;
namespace ps = terminal::osc::parsers::program_status;
namespace sp = terminal::osc::parsers::semantic_prompt;
namespace pr = terminal::osc::parsers::program_resume;

// CSI ? 996 n: the "?" form sets bit 15.
constexpr std::uint32_t kColorSchemeQuery = 0x8000 | 996;

}  // namespace

void Handler::vt(const terminal::stream::Action& a) {
  if (appearance && (a.tag == ActionTag::color_operation || a.tag == ActionTag::kitty_color_report ||
                     (a.tag == ActionTag::device_status && a.value == kColorSchemeQuery))) {
    appearance->observe(a, command_span ? command_span() : terminal::stream::Span{});
  }
  bool subscription = false;
  switch (a.tag) {
    case ActionTag::program_status:
      // With a capture attached, an action carrying OSC data ends in this branch even when it
      // holds no Command, so the terminal does not see it.
      if (program && a.osc) {
        const auto* cmd = a.osc->get<ps::Command>();
        if (!cmd) return;
        if (const auto* t = std::get_if<terminal::osc::Terminator>(&cmd->value)) {
          program->query(*t);
        } else {
          program->report(std::get<ps::Report>(cmd->value));
        }
        return;
      }
      break;
    case ActionTag::program_resume:
      if (resume_reports && a.osc) {
        if (const auto* cmd = a.osc->get<pr::Command>()) resume_reports->offer(cmd->body);
      }
      return;
    case ActionTag::semantic_prompt:
      if (program && a.osc) {
        const auto* cmd = a.osc->get<sp::Command>();
        if (cmd && cmd->action == sp::Command::Action::fresh_line_new_prompt) program->newPrompt();
      }
      break;
    case ActionTag::full_reset:
      if (program) program->fullReset();
      subscription = true;
      break;
    case ActionTag::set_mode:
    case ActionTag::reset_mode:
    case ActionTag::restore_mode:
      subscription = true;
      break;
    default:
      break;
  }
  terminal.vt(a);
  // Comes after terminal.vt so that the mode read back is the one the action left behind, not the
  // one before it.
  if (subscription && appearance) {
    appearance->subscription(terminal.terminal->modes.get(terminal::modes::Mode::report_color_scheme));
  }
}

NotifyingStream::NotifyingStream(terminal::stream::Options options, terminal::Terminal& term)
    : stream(options, term) {
  stream.handler.terminal.command_span = stream.handler.command_span;
  // The sink is looked up when a notification arrives, so it may be set after construction; the
  // captured this ties the callback to this object's address.
  stream.handler.terminal.effects.desktop_notification =
      [this](terminal::stream_terminal::Handler&, const terminal::osc::ShowDesktopNotification& n) {
        if (notification) notification(n.title, n.body);
      };
}

void NotifyingStream::nextSlice(std::string_view bytes) {
  // Copied on every call, so a capture attached or cleared between slices takes effect with the
  // next one.
  stream.handler.program = program;
  stream.handler.resume_reports = resume_reports;
  stream.handler.appearance = appearance;
  stream.nextSlice(bytes);
  if (screen_changed) screen_changed();
}

}  // namespace kel::program_stream
