// The stream handler's shell-integration marks and colour operations.
#include <charconv>
#include <string>

#include "base/percent_decode.h"
#include "terminal/primitives/parser_log.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/protocols/terminal_protocols.h"

namespace kel::terminal::stream_terminal {

namespace {

using osc::parsers::semantic_prompt::Command;

// Backslash escapes of a shell-quoted command line; false for an escape
// this decoding does not know.
bool unescape(std::string_view in, std::string& out) {
  // An escape is read as a backslash plus one character, so `a\tb` gives a, a tab and b. On
  // failure `out` keeps what was decoded so far; the caller must throw that away.
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    // Steps onto the escaped character. A backslash that ends the input has none, and the test
    // keeps the switch below from reading past the view.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case ' ': case '"': case '$': case '\'': case '\\': out += in[i]; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'e': out += '\033'; break;
      case 'r': out += '\r'; break;
      // Numeric escapes such as `\x41` land here too and fail the whole string.
      default: return false;
    }
  }
  return true;
}

// The "cmdline" value: ANSI-C quoted ($'...'), single-quoted or bare.
std::string decodeCommandLine(std::string_view v) {
  std::string out;
  std::string_view inner = v;
  // This form is tested first because it needs its own closing quote: `$'a b'` has 6 characters,
  // and the 3 from index 2 are the text. With the quote missing the result is empty.
  if (v.starts_with("$'")) {
    if (v.size() == 2) return out;
    if (v.size() < 3 || v.back() != '\'') return out;
    inner = v.substr(2, v.size() - 3);
  } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    // The size test keeps a lone quote from serving as both the opening and the closing one; it
    // goes on to the branch below and yields an empty string.
    inner = v.substr(1, v.size() - 2);
  } else if (v.starts_with('\'')) {
    return out;  // the closing quote is missing
  }
  // Escapes are decoded in all three forms, the single-quoted and bare ones included. A failed
  // decoding leaves half a command in `out`, so it is cleared: callers get the whole command or
  // nothing.
  if (!unescape(inner, out)) out.clear();
  return out;
}


// Reads the exit code from the first `;` field alone: `1;err=x` gives 1. An empty field means that
// no code was reported, which differs from code 0.
std::optional<std::int32_t> exitCode(std::string_view options) {
  std::string_view field = options.substr(0, options.find(';'));
  // `std::from_chars` takes a minus sign but no plus, so one leading plus is removed here.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::int32_t v = 0;
  const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The number must fill the field and fit 32 bits: `12x` and `99999999999` both give no exit
  // code.
  if (ec != std::errc{} || p != field.data() + field.size()) return std::nullopt;
  return v;
}

// The mask bit marks the entry as changed by the program, and a reset of the whole palette visits
// marked entries only. Colour, mask and flag must therefore be updated together.
void setPaletteEntry(Terminal& t, std::uint8_t i, color::RGB c) {
  t.colors.palette.current[i] = c;
  t.colors.palette.mask.set(i);
  t.flags |= Terminal::kPaletteChanged;
}

// Undoes `setPaletteEntry`: the colour comes back from `original`, which must not be null, and the
// mask bit is cleared. The changed flag is raised here as well, since the visible colour may
// differ again.
void resetPaletteEntry(Terminal& t, std::size_t i) {
  auto& pal = t.colors.palette;
  pal.current[i] = (*pal.original)[i];
  pal.mask.reset(i);
  t.flags |= Terminal::kPaletteChanged;
}

}  // namespace

// The terminal applies the mark before the host hears of it. If that fails, the error is returned
// and the callback is not called.
Result<void> Handler::semanticPrompt(const Command& cmd) {
  KEL_TRY_VOID(terminal->semanticPrompt(terminal_protocols::promptMark(cmd)));
  if (!effects.semantic_prompt) return {};
  using A = Command::Action;
  SemanticPrompt sp;
  // Owns the decoded text that `sp.command` views, so it must live until the callback at the end
  // has returned.
  std::string command;
  switch (cmd.action) {
    // A fresh line changes the terminal only; the host gets no event for it.
    case A::fresh_line: return {};
    case A::fresh_line_new_prompt:
    case A::new_command:
    case A::prompt_start:
      sp.kind = SemanticPrompt::Kind::prompt_start;
      // The kind is carried over by number, so the parser's enum and `PromptKind` must keep
      // matching values. Without the option it stays primary.
      if (auto k = cmd.readPromptKind()) sp.prompt_kind = static_cast<SemanticPrompt::PromptKind>(*k);
      break;
    case A::end_prompt_start_input:
    case A::end_prompt_start_input_terminate_eol: sp.kind = SemanticPrompt::Kind::input_start; break;
    case A::end_input_start_output:
      sp.kind = SemanticPrompt::Kind::output_start;
      // `cmdline` wins when both options are present, even if it decodes to nothing; `cmdline_url`
      // is read only when the first is absent.
      if (auto v = cmd.readOption("cmdline")) command = decodeCommandLine(*v);
      else if (auto u = cmd.readOption("cmdline_url")) command = percent_decode::decode(*u).value_or(std::string());
      sp.command = command;
      break;
    case A::end_command:
      sp.kind = SemanticPrompt::Kind::command_end;
      sp.exit_code = exitCode(cmd.options_unvalidated);
      sp.err = cmd.readOption("err").value_or(std::string_view{});
      break;
  }
  effects.semantic_prompt(*this, sp);
  return {};
}

// ---- colours ---------------------------------------------------------------

void Handler::colorOperation(const osc::ColorOperation& op) {
  using osc::parsers::color::Request;
  using osc::parsers::color::Target;
  Terminal& t = *terminal;
  // The host's sink receives the whole batch before any colour below changes.
  handOverColors([&](auto& storage) { return native_color::fromColorOperation(commandSpan(), op, storage); });
  auto& pal = t.colors.palette;
  // Null stands for a dynamic colour that is not kept here: setting or resetting it does nothing,
  // and a query for it gets no answer.
  auto dynamicOf = [&](std::uint8_t d) -> color::DynamicRGB* {
    switch (static_cast<color::Dynamic>(d)) {
      case color::Dynamic::foreground: return &t.colors.foreground;
      case color::Dynamic::background: return &t.colors.background;
      case color::Dynamic::cursor: return &t.colors.cursor;
      default: return nullptr;
    }
  };
  // Replies end the way the request did, with BEL or with ST.
  const std::string_view term = op.terminator == osc::Terminator::bel ? "\x07" : "\033\\";
  std::string reply;
  for (const Request& r : op.requests) {
    switch (r.tag) {
      case Request::Tag::set:
        if (r.target.tag == Target::Tag::palette) {
          setPaletteEntry(t, r.target.value, r.color);
        } else if (r.target.tag == Target::Tag::dynamic) {
          if (auto* d = dynamicOf(r.target.value)) d->override_ = r.color;
        }
        break;
      case Request::Tag::reset:
        if (r.target.tag == Target::Tag::palette) {
          resetPaletteEntry(t, r.target.value);
        } else if (r.target.tag == Target::Tag::dynamic) {
          if (auto* d = dynamicOf(r.target.value)) d->override_.reset();
        }
        break;
      case Request::Tag::reset_palette:
        // Only marked entries are restored, so resetting an untouched palette does not raise the
        // changed flag.
        for (std::size_t i = 0; i < 256; ++i)
          if (pal.mask.test(i)) resetPaletteEntry(t, i);
        break;
      case Request::Tag::reset_special: break;
      case Request::Tag::query:
        // Leaves the switch, not the loop: later set and reset requests of the same sequence still
        // apply.
        if (!effects.write_pty) break;
        if (r.target.tag == Target::Tag::palette) {
          fmt::format_to(std::back_inserter(reply), "\033]4;{};", r.target.value);
          // Requests run in order, so a query that follows a set in the same sequence reports the
          // new colour.
          color::RGB::encodeRgb16(pal.current[r.target.value], reply);
          reply += term;
        } else if (r.target.tag == Target::Tag::dynamic) {
          const auto* d = dynamicOf(r.target.value);
          const auto c = d ? d->get() : std::nullopt;
          if (!c) break;
          // The number of the dynamic colour is itself the OSC number of the reply.
          fmt::format_to(std::back_inserter(reply), "\033]{};", r.target.value);
          color::RGB::encodeRgb16(*c, reply);
          reply += term;
        }
        break;
    }
  }
  if (!reply.empty()) writePty(reply);
}

void Handler::kittyColorReport(const kitty::color::OSC& osc) {
  using Req = kitty::color::OSC::Request;
  using kitty::color::Special;
  Terminal& t = *terminal;
  handOverColors([&](auto& storage) { return native_color::fromKittyColor(commandSpan(), osc, storage); });
  auto& pal = t.colors.palette;
  // Special keys outside these three are skipped by every request kind.
  auto dynamicOf = [&](std::uint8_t k) -> color::DynamicRGB* {
    switch (static_cast<Special>(k)) {
      case Special::foreground: return &t.colors.foreground;
      case Special::background: return &t.colors.background;
      case Special::cursor: return &t.colors.cursor;
      default: return nullptr;
    }
  };
  auto specialName = [](std::uint8_t k) -> std::string_view {
    switch (static_cast<Special>(k)) {
      case Special::foreground: return "foreground";
      case Special::background: return "background";
      case Special::cursor: return "cursor";
      default: return {};
    }
  };
  std::string reply;
  // Two hex digits per channel: 255, 0, 16 becomes `rgb:ff/00/10`.
  auto appendRgb = [&](color::RGB c) { fmt::format_to(std::back_inserter(reply), "rgb:{:02x}/{:02x}/{:02x}", c.r, c.g, c.b); };
  for (const Req& r : osc.list.items()) {
    const bool palette = r.key.tag == kitty::color::Kind::Tag::palette;
    switch (r.tag) {
      case Req::Tag::set:
        if (palette) {
          setPaletteEntry(t, r.key.value, r.color);
        } else if (auto* d = dynamicOf(r.key.value)) {
          d->override_ = r.color;
        }
        break;
      case Req::Tag::reset:
        if (palette) {
          resetPaletteEntry(t, r.key.value);
        } else if (auto* d = dynamicOf(r.key.value)) {
          d->override_.reset();
        }
        break;
      case Req::Tag::query: {
        if (!effects.write_pty) break;
        if (palette) {
          // The introducer is added by the first key that gets an answer, so an empty `reply` at
          // the end means that nothing was answered.
          if (reply.empty()) reply = "\033]21";
          fmt::format_to(std::back_inserter(reply), ";{}=", r.key.value);
          appendRgb(pal.current[r.key.value]);
          break;
        }
        const auto* d = dynamicOf(r.key.value);
        if (!d) break;
        if (reply.empty()) reply = "\033]21";
        fmt::format_to(std::back_inserter(reply), ";{}=", specialName(r.key.value));
        // A known key without a colour is still answered, with nothing after the equals sign, as
        // in `;cursor=`.
        if (auto c = d->get()) appendRgb(*c);
        break;
      }
    }
  }
  if (reply.empty()) return;
  reply += osc.terminator == osc::Terminator::bel ? "\x07" : "\033\\";
  writePty(reply);
}

}  // namespace kel::terminal::stream_terminal
