// The dispatch of parsed sequences: ESC, OSC and CSI sequences the parser
// finished become the actions the handler runs (see stream.h), the rejected
// ones a log line. Compiled once, whatever the handler.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "terminal/vt/stream.h"

namespace kel::terminal::stream {
namespace {

using CSI = Parser::Action::CSI;

// The CSI sequences that take one count (1 without a parameter, else the
// parameter): their final byte, action, the warnings for two or more
// parameters and for intermediates, whether 0 counts as 1 and the
// intermediates warning shows the whole sequence, and whether a carriage
// return follows (CNL, CPL).
struct CountedRow {
  // Used as an index into the 128-entry kCountedIndex, so a row's final byte has to be below 0x80;
  // a larger one would fail to compile in the constexpr build of that table.
  char final;
  ActionTag tag;
  std::string_view invalid;
  std::string_view with_intermediates;
  // Set for the '@' row alone: `CSI 0 @` emits insert_blanks with 1, while `CSI 0 A` passes the 0
  // on to the handler unchanged.
  bool zero_is_one;
  // Picks the logger in counted: true hands the sequence to logCsi, false to logCsiIntermediates.
  // It has no bearing on what is emitted.
  bool intermediates_log_form;
  // Makes counted emit a second action after the movement, so such a row needs two slots in
  // Dispatch::actions.
  bool then_carriage_return;
};

// The order of the rows doesn't matter, but a final byte may appear once: for a duplicate the
// later row would silently win in kCountedIndex. 'k', 'j' and '`' are aliases of 'A', 'D' and 'G'
// and share their warning texts, so a log line about `CSI k` names A. A byte listed here never
// reaches the switch in csiDispatch, because the table is asked first.
constexpr CountedRow kCountedRows[] = {
    {'@', ActionTag::insert_blanks, "invalid ICH command: ",
     "ignoring unimplemented CSI @: ", true, true, false},
    {'A', ActionTag::cursor_up, "invalid cursor up command: ",
     "ignoring unimplemented CSI A with intermediates: ", false, false, false},
    {'k', ActionTag::cursor_up, "invalid cursor up command: ",
     "ignoring unimplemented CSI A with intermediates: ", false, false, false},
    {'B', ActionTag::cursor_down, "invalid cursor down command: ",
     "ignoring unimplemented CSI B with intermediates: ", false, false, false},
    {'C', ActionTag::cursor_right, "invalid cursor right command: ",
     "ignoring unimplemented CSI C with intermediates: ", false, false, false},
    {'D', ActionTag::cursor_left, "invalid cursor left command: ",
     "ignoring unimplemented CSI D with intermediates: ", false, false, false},
    {'j', ActionTag::cursor_left, "invalid cursor left command: ",
     "ignoring unimplemented CSI D with intermediates: ", false, false, false},
    {'E', ActionTag::cursor_down, "invalid cursor next line command: ",
     "ignoring unimplemented CSI E with intermediates: ", false, false, true},
    {'F', ActionTag::cursor_up, "invalid cursor previous line command: ",
     "ignoring unimplemented CSI F with intermediates: ", false, false, true},
    {'G', ActionTag::cursor_col, "invalid HPA command: ",
     "ignoring unimplemented CSI G with intermediates: ", false, false, false},
    {'`', ActionTag::cursor_col, "invalid HPA command: ",
     "ignoring unimplemented CSI G with intermediates: ", false, false, false},
    {'I', ActionTag::horizontal_tab, "invalid horizontal tab command: ",
     "ignoring unimplemented CSI I with intermediates: ", false, false, false},
    {'L', ActionTag::insert_lines, "invalid IL command: ",
     "ignoring unimplemented CSI L with intermediates: ", false, false, false},
    {'M', ActionTag::delete_lines, "invalid DL command: ",
     "ignoring unimplemented CSI M with intermediates: ", false, false, false},
    {'P', ActionTag::delete_chars, "invalid delete characters command: ",
     "ignoring unimplemented CSI P with intermediates: ", false, false, false},
    {'S', ActionTag::scroll_up, "invalid scroll up command: ",
     "ignoring unimplemented CSI S with intermediates: ", false, false, false},
    {'T', ActionTag::scroll_down, "invalid scroll down command: ",
     "ignoring unimplemented CSI T with intermediates: ", false, false, false},
    {'X', ActionTag::erase_chars, "invalid erase characters command: ",
     "ignoring unimplemented CSI X with intermediates: ", false, false, false},
    {'Z', ActionTag::horizontal_tab_back, "invalid horizontal tab back command: ",
     "ignoring unimplemented CSI Z with intermediates: ", false, false, false},
    {'a', ActionTag::cursor_col_relative, "invalid HPR command: ",
     "ignoring unimplemented CSI a with intermediates: ", false, false, false},
    {'b', ActionTag::print_repeat, "invalid print repeat command: ",
     "ignoring unimplemented CSI b with intermediates: ", false, false, false},
    {'d', ActionTag::cursor_row, "invalid VPA command: ",
     "ignoring unimplemented CSI d with intermediates: ", false, false, false},
    {'e', ActionTag::cursor_row_relative, "invalid VPR command: ",
     "ignoring unimplemented CSI e with intermediates: ", false, false, false},
};

// The row of each final byte, by index into kCountedRows (0xFF: none).
constexpr auto kCountedIndex = [] {
  // Sized for the 7-bit range; countedRow must therefore check the bound before it indexes.
  std::array<std::uint8_t, 128> index{};
  // Filled before the rows are entered, since a zero-initialized entry would mean row 0 and turn
  // unlisted bytes into '@'. With 0xFF as the marker and one byte per entry, the table of rows has
  // to stay below 256 entries, and index 255 can't be used.
  index.fill(0xFF);
  for (std::size_t i = 0; i < std::size(kCountedRows); ++i)
    index[static_cast<std::uint8_t>(kCountedRows[i].final)] = static_cast<std::uint8_t>(i);
  return index;
}();

// Finds the row by two array reads instead of a search. Null means that the byte isn't a counted
// sequence and csiDispatch goes on to its switch.
const CountedRow* countedRow(std::uint8_t final) {
  // The size test comes first because `final` can be up to 255; the short circuit keeps the read
  // inside the 128 entries.
  if (final >= kCountedIndex.size() || kCountedIndex[final] == 0xFF) return nullptr;
  return &kCountedRows[kCountedIndex[final]];
}

// Collects the outcome of one sequence in `out`. One of the three dispatch methods is called once
// on a fresh object; its helpers then either append actions, set the mode list, or log and leave
// `out` as it was. Callers can't tell a rejected sequence from one that is deliberately without
// effect, since both end with nothing in `out`.
class Dispatcher {
 public:
  // Holds actions in the order the handler should run them, plus the mode list for the sequences
  // whose parameters are resolved later by modeListAction.
  Dispatch out;

  // The one place that appends to `out`, so that the capacity check covers every emit helper. The
  // longest result is two actions, from the rows of counted with a carriage return; a new sequence
  // that emits more needs the array in Dispatch checked.
  void vt(const Action& a) {
    KEL_ASSERT(out.count < out.actions.size());
    out.actions[out.count++] = a;
  }
  void emit(ActionTag t) { vt(detail::blankAction(t)); }
  // For actions whose payload fits in `value`. Actions with a flag, a second value or a pointer
  // are built by their callers and passed to vt directly.
  void emitValue(ActionTag t, std::uint32_t v) {
    Action a = detail::blankAction(t);
    a.value = v;
    vt(a);
  }
  void invoke(CharsetBank bank, CharsetSlot slot, bool locking) {
    vt(Action{.tag = ActionTag::invoke_charset, .flag = locking, .bank = bank, .slot = slot});
  }

  // Checks in a fixed order: intermediates, then the number of parameters, then the value. A
  // sequence wrong in both ways thus gets the intermediates warning. `CSI 1;2 A` is logged and
  // moves nothing, rather than using its first parameter.
  void counted(const CountedRow& row, const CSI& csi) {
    const auto params = csi.params();
    if (!csi.intermediates().empty()) {
      if (row.intermediates_log_form) {
        detail::logCsi(row.with_intermediates, csi);
      } else {
        detail::logCsiIntermediates(row.with_intermediates, csi);
      }
      return;
    }
    if (params.size() >= 2) {
      detail::logCsi(row.invalid, csi);
      return;
    }
    // A missing parameter and an explicit 0 differ here: `CSI B` gives 1, `CSI 0 B` gives 0, and
    // the handler has to cope with the 0.
    std::uint32_t v = params.empty() ? 1 : params[0];
    if (row.zero_is_one && v == 0) v = 1;
    emitValue(row.tag, v);
    // Comes after the movement: `CSI 3 E` emits cursor_down with 3, then carriage_return.
    if (row.then_carriage_return) emit(ActionTag::carriage_return);
  }

  // Chooses by the final byte first and looks at the intermediates second. For most finals an
  // intermediate makes the sequence invalid, which the two lambdas below express; '8' and the
  // charset finals give intermediates a meaning of their own.
  void escDispatch(const Parser::Action::ESC& esc) {
    const bool plain = esc.intermediates_len == 0;
    // Emits an action without payload if there are no intermediates, else logs `bad` with the
    // sequence.
    auto simple = [&](ActionTag t, std::string_view bad) {
      if (plain) {
        emit(t);
      } else {
        detail::logEsc(bad, esc);
      }
    };
    // The same rule as `simple`, for the shifts that invoke a charset slot into a bank.
    auto shift = [&](CharsetBank bank, CharsetSlot slot, bool locking, std::string_view bad) {
      if (plain) {
        invoke(bank, slot, locking);
      } else {
        detail::logEsc(bad, esc);
      }
    };
    switch (esc.final) {
      case '6': simple(ActionTag::back_index, "invalid back index command: "); return;
      case '7': simple(ActionTag::save_cursor, "invalid command: "); return;
      // The intermediate separates two unrelated operations: `ESC 8` restores the cursor, `ESC #
      // 8` is the screen alignment test.
      case '8':
        if (plain) {
          emit(ActionTag::restore_cursor);
        } else if (esc.intermediates_len == 1 && esc.intermediates_ptr[0] == '#') {
          emit(ActionTag::decaln);
        } else {
          logUnimplementedEsc(esc);
        }
        return;
      case '9': simple(ActionTag::forward_index, "invalid forward index command: "); return;
      // Keypad mode has its own escape sequences but is kept as an ordinary mode, so '=' and '>'
      // become set_mode and reset_mode of keypad_keys and need no action of their own.
      case '=':
        if (plain) {
          emitValue(ActionTag::set_mode, static_cast<std::uint32_t>(modes::Mode::keypad_keys));
        } else {
          detail::logEsc("unimplemented setMode: ", esc);
        }
        return;
      case '>':
        if (plain) {
          emitValue(ActionTag::reset_mode, static_cast<std::uint32_t>(modes::Mode::keypad_keys));
        } else {
          detail::logEsc("unimplemented setMode: ", esc);
        }
        return;
      case 'D': simple(ActionTag::index, "invalid index command: "); return;
      case 'E': simple(ActionTag::next_line, "invalid next line command: "); return;
      case 'H': simple(ActionTag::tab_set, "invalid tab set command: "); return;
      case 'M': simple(ActionTag::reverse_index, "invalid reverse index command: "); return;
      case 'N': shift(CharsetBank::GL, CharsetSlot::G2, true, "invalid single shift 2 command: "); return;
      case 'O': shift(CharsetBank::GL, CharsetSlot::G3, true, "invalid single shift 3 command: "); return;
      case 'n': shift(CharsetBank::GL, CharsetSlot::G2, false, "invalid locking shift 2 command: "); return;
      case 'o': shift(CharsetBank::GL, CharsetSlot::G3, false, "invalid locking shift 3 command: "); return;
      case '~': shift(CharsetBank::GR, CharsetSlot::G1, false, "invalid locking shift 1 right command: "); return;
      case '}': shift(CharsetBank::GR, CharsetSlot::G2, false, "invalid locking shift 2 right command: "); return;
      case '|': shift(CharsetBank::GR, CharsetSlot::G3, false, "invalid locking shift 3 right command: "); return;
      case 'V': simple(ActionTag::protected_mode_iso, "unimplemented ESC callback: "); return;
      case 'W': simple(ActionTag::protected_mode_off, "unimplemented ESC callback: "); return;
      // The older way to ask for primary device attributes; it yields the same action as `CSI c`.
      case 'Z':
        if (plain) {
          emitValue(ActionTag::device_attributes, 0);
        } else {
          detail::logEsc("unimplemented ESC callback: ", esc);
        }
        return;
      case 'c': simple(ActionTag::full_reset, "invalid full reset command: "); return;
      // `ESC \` is the string terminator that ends an OSC, DCS or APC string. It has nothing to do
      // by itself, and its own case keeps it from being logged as unimplemented.
      case '\\': return;
      // These finals name a character set, and the intermediate names the slot it goes to, so `ESC
      // A` without an intermediate is rejected in configureCharset.
      case '0': case 'A': case 'B': configureCharset(esc); return;
      default: logUnimplementedEsc(esc); return;
    }
  }

  // Combines two bytes: `ESC ( 0` gives slot G0 with dec_special, `ESC ) B` gives G1 with ascii.
  // Anything but exactly one known intermediate is logged and changes no slot.
  void configureCharset(const Parser::Action::ESC& esc) {
    // The last branch stands for 'B' because escDispatch sends just '0', 'A' and 'B' here. A
    // further final added there needs a branch here too, or it would select ascii.
    const Charset cs = esc.final == '0' ? Charset::dec_special
                       : esc.final == 'A' ? Charset::british
                                          : Charset::ascii;
    const auto inter = esc.intermediates();
    if (inter.size() != 1) {
      detail::logCharsetIntermediates(inter);
      return;
    }
    // Left unset on purpose of the switch: each case that goes on assigns it, and the default
    // returns before it is read.
    CharsetSlot slot;
    switch (inter[0]) {
      case '(': slot = CharsetSlot::G0; break;
      case ')': slot = CharsetSlot::G1; break;
      case '*': slot = CharsetSlot::G2; break;
      case '+': slot = CharsetSlot::G3; break;
      default: detail::logCharsetIntermediates(inter); return;
    }
    vt(Action{.tag = ActionTag::configure_charset, .slot = slot, .charset = cs});
  }

  // ---- OSC ----

  void oscDispatch(const osc::Command& cmd) {
    using C = osc::CommandTag;
    // Stores the address of `cmd`, not a copy, so the command has to outlive the handling of the
    // returned Dispatch.
    auto with = [&](ActionTag t) { vt(Action{.tag = t, .osc = &cmd}); };
    switch (cmd.tag()) {
      case C::invalid: parser_log::warn("stream", "invalid OSC, should never happen"); return;
      // The text is checked here so that a window_title action carries valid UTF-8. A bad title is
      // dropped whole and the earlier title stays, since no action is emitted.
      case C::change_window_title: {
        const auto title = cmd.get<osc::ChangeWindowTitle>()->text;
        if (!detail::validUtf8(title)) {
          parser_log::warn("stream", "change title request: invalid utf-8, ignoring request");
          return;
        }
        with(ActionTag::window_title);
        return;
      }
      // Logged and otherwise without effect; no action exists for the icon name.
      case C::change_window_icon: logIconIgnored(cmd.get<osc::ChangeWindowIcon>()->text); return;
      case C::semantic_prompt: with(ActionTag::semantic_prompt); return;
      case C::clipboard_contents: with(ActionTag::clipboard_contents); return;
      case C::report_pwd: with(ActionTag::report_pwd); return;
      // The name is resolved here, so the handler gets a number and no OSC pointer. An empty name
      // asks for the reset, which is why it is tested before the lookup; an unknown name is logged
      // and leaves the current shape in place.
      case C::mouse_shape: {
        const auto value = cmd.get<osc::MouseShape>()->value;
        if (value.empty()) {
          emit(ActionTag::mouse_shape_reset);
        } else if (auto shape = mouseShapeFromName(value)) {
          emitValue(ActionTag::mouse_shape, static_cast<std::uint32_t>(*shape));
        } else {
          parser_log::warn("stream", "unknown cursor shape: {}", value);
        }
        return;
      }
      case C::color_operation: with(ActionTag::color_operation); return;
      case C::kitty_color_protocol: with(ActionTag::kitty_color_report); return;
      case C::show_desktop_notification: with(ActionTag::desktop_notification); return;
      case C::hyperlink_start: with(ActionTag::start_hyperlink); return;
      // Emitted without the command, unlike hyperlink_start, because ending a link needs no data
      // from it.
      case C::hyperlink_end: emit(ActionTag::end_hyperlink); return;
      case C::conemu_progress_report: with(ActionTag::progress_report); return;
      case C::kitty_clipboard_protocol: with(ActionTag::kitty_clipboard); return;
      case C::kitty_dnd_protocol: with(ActionTag::kitty_dnd); return;
      case C::unknown: with(ActionTag::unknown_sequence); return;
      case C::program_status: with(ActionTag::program_status); return;
      case C::program_resume: with(ActionTag::program_resume); return;
      case C::kel_session_plan: with(ActionTag::kel_session_plan); return;
      default: return;  // no effect and no log
    }
  }

  // ---- CSI dispatch ----

  void csiDispatch(const CSI& csi) {
    const auto params = csi.params();
    const auto inter = csi.intermediates();
    const std::size_t n = params.size();
    // Asked before the switch, so a counted final with intermediates, such as `CSI ? S`, ends in
    // counted's warning and isn't tried elsewhere.
    if (const CountedRow* row = countedRow(csi.final)) {
      counted(*row, csi);
      return;
    }
    switch (csi.final) {
      // Both finals set the cursor position. A missing coordinate becomes 1: `CSI 5 H` gives row
      // 5, column 1, and `CSI H` gives 1, 1. An explicit 0 is passed on as 0.
      case 'H': case 'f':
        if (!inter.empty()) {
          detail::logCsiIntermediates("ignoring unimplemented CSI H with intermediates: ", csi);
        } else if (n >= 3) {
          detail::logCsi("invalid CUP command: ", csi);
        } else {
          Action a = detail::blankAction(ActionTag::cursor_pos);
          a.value = n >= 1 ? params[0] : 1u;
          a.value2 = n >= 2 ? params[1] : 1u;
          vt(a);
        }
        return;
      case 'J': eraseDisplay(csi); return;
      case 'K': eraseLine(csi); return;
      case 'W': tabControl(csi); return;
      case 'g': tabClear(csi); return;
      case '}': columnsOrStatus(csi); return;
      // Needs the single intermediate `'`; other uses of '~' are logged. Here 0 counts as 1, so
      // `CSI ' ~` and `CSI 0 ' ~` both delete one column, as columnsOrStatus does for inserting.
      case '~':
        if (inter.size() == 1 && inter[0] == '\'') {
          if (n >= 2) {
            detail::logCsi("invalid DECDC command: ", csi);
          } else {
            std::uint32_t v = n == 0 ? 1 : params[0];
            emitValue(ActionTag::delete_columns, v == 0 ? 1 : v);
          }
        } else {
          detail::logCsi("unimplemented CSI action: ", csi);
        }
        return;
      case 'h': case 'l': setResetMode(csi); return;
      case 'p': requestOrReset(csi); return;
      case 'n': deviceStatus(csi); return;
      case 'c': deviceAttributes(csi); return;
      case 't': windowOp(csi); return;
      case 'y': checksum(csi); return;
      case 'm': attributes(csi); return;
      case 'q': styleProtectVersion(csi); return;
      case 'r': marginsOrRestore(csi); return;
      case 's': marginsOrSave(csi); return;
      case 'u': restoreOrKitty(csi); return;
      default:
        detail::logCsi("unimplemented CSI action: ", csi);
        return;
    }
  }

  // ---- modes, reports, window operations ----

  static std::uint32_t modeId(modes::Mode m) { return static_cast<std::uint32_t>(m); }

  // Validates the intermediates and leaves the parameters alone. A mode sequence may name many
  // modes, more than the action array is meant for, so it is recorded as a list whose numbers
  // modeListAction resolves one by one.
  void setResetMode(const CSI& csi) {
    const auto inter = csi.intermediates();
    // The same number can mean different modes with and without "?", so the namespace has to
    // travel with the list.
    bool ansi;
    if (inter.empty()) {
      ansi = true;
    } else if (inter.size() == 1 && inter[0] == '?') {
      ansi = false;
    } else {
      detail::logCsi("invalid set mode command: ", csi);
      return;
    }
    // For `CSI ? 25 h` this is set_mode with `ansi` false. The empty third member tells
    // modeListAction to report unknown numbers through logUnimplementedMode.
    out.mode_list = Dispatch::ModeList{csi.final == 'h' ? ActionTag::set_mode : ActionTag::reset_mode, ansi, {}};
  }

  // Separates mode requests (`$`, or `?` followed by `$`) from the soft reset (`!`). The order of
  // the two intermediates counts: `$` followed by `?` is logged as unimplemented.
  void requestOrReset(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    const bool ansi_rq = inter.size() == 1 && inter[0] == '$';
    const bool dec_rq = inter.size() == 2 && inter[0] == '?' && inter[1] == '$';
    if (ansi_rq || dec_rq) {
      if (params.size() != 1) {
        detail::logCsi("invalid DECRQM command: ", csi);
        return;
      }
      // An unknown mode still yields an action, with its raw number and namespace, so that the
      // handler can tell a request for it from no request at all.
      if (auto m = modes::modeFromInt(params[0], ansi_rq)) {
        emitValue(ActionTag::request_mode, modeId(*m));
      } else {
        vt(Action{.tag = ActionTag::request_mode_unknown, .value = params[0], .flag = ansi_rq});
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '!') {
      // The soft reset takes no parameters, so even `CSI 0 ! p` is rejected.
      if (params.empty()) {
        emit(ActionTag::soft_reset);
      } else {
        detail::logCsi("invalid DECSTR command: ", csi);
      }
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI p with intermediates: ", csi);
  }

  // Serves three forms: plain status reports, the "?" reports, and the ">" form that concerns key
  // modification. The reports accept exactly one parameter from a fixed set.
  void deviceStatus(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.empty()) {
      if (params.size() == 1 && (params[0] == 5 || params[0] == 6)) {
        emitValue(ActionTag::device_status, params[0]);
      } else {
        detail::logCsi("invalid device status report command: ", csi);
      }
      return;
    }
    // Looks at the first intermediate before their number, so `?` followed by another one is
    // reported as an invalid status report and doesn't reach the general warning below.
    if (inter[0] == '?') {
      if (inter.size() == 1 && params.size() == 1 &&
          (params[0] == 6 || params[0] == 996 || params[0] == 998)) {
        // Bit 15 keeps the two forms apart in one value: `CSI 6 n` gives 6 and `CSI ? 6 n` gives
        // 0x8006. The accepted numbers end at 998, so the bit can't collide with them.
        emitValue(ActionTag::device_status, 0x8000u | params[0]);
      } else {
        detail::logCsi("invalid device status report command: ", csi);
      }
      return;
    }
    // The result is fixed; the parameters are not looked at.
    if (inter.size() == 1 && inter[0] == '>') {
      emitValue(ActionTag::modify_key_format,
                static_cast<std::uint32_t>(ModifyKeyFormat::other_keys_numeric_except));
      return;
    }
    if (inter.size() == 1) {
      parser_log::warn("stream", "unknown CSI n with intermediate: {}", inter[0]);
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI n with intermediates: ", csi);
  }

  // The intermediate alone picks the kind of report, and parameters of the three accepted forms
  // are ignored. The failing branch reads the first parameter for the log, with 0 if there is
  // none.
  void deviceAttributes(const CSI& csi) {
    const auto inter = csi.intermediates();
    if (inter.empty()) {
      emitValue(ActionTag::device_attributes, 0);
    } else if (inter.size() == 1 && inter[0] == '>') {
      emitValue(ActionTag::device_attributes, 1);
    } else if (inter.size() == 1 && inter[0] == '=') {
      emitValue(ActionTag::device_attributes, 2);
    } else {
      logInvalidDeviceAttributes(csi, csi.params().empty() ? 0 : csi.params()[0]);
    }
  }

  // The first parameter is the operation, and each operation has its own rule for how many may
  // follow.
  void windowOp(const CSI& csi) {
    const auto params = csi.params();
    if (!csi.intermediates().empty()) {
      detail::logCsi("ignoring unimplemented CSI t with intermediates: ", csi);
      return;
    }
    // Has to come before the read of params[0] below, which needs at least one parameter.
    if (params.empty()) {
      fmt::memory_buffer b;
      formatCsi(b, csi);
      parser_log::error("stream", "ignoring CSI t with no parameters: {}", std::string_view(b.data(), b.size()));
      return;
    }
    const std::uint16_t op = params[0];
    switch (op) {
      // Rows come before columns: `CSI 8;24;80 t` gives value 24 and value2 80. Missing sizes
      // become 0, so `CSI 8;24 t` gives 24 and 0, and the handler must treat 0 as not given.
      case 8:
        if (params.size() >= 4) {
          detail::logCsi("ignoring CSI 8 t with extra parameters: ", csi);
        } else {
          vt(Action{.tag = ActionTag::resize_window,
                            .value = params.size() >= 2 ? params[1] : 0u,
                            .value2 = params.size() >= 3 ? params[2] : 0u});
        }
        return;
      // These reports share one action, with the operation number as its value so the handler
      // knows which size was asked for.
      case 14: case 16: case 18: case 19: case 21:
        if (params.size() == 1) {
          emitValue(ActionTag::size_report, op);
        } else {
          detail::logCsi(fmt::format("ignoring CSI {} t with extra parameters: ", op), csi);
        }
        return;
      // The second parameter is required and must be 0 or 2, the values that include the window
      // title; 1, the icon name alone, is logged. The optional third is the index: `CSI 22;0;3 t`
      // pushes with 3, `CSI 22;0 t` with 0.
      case 22: case 23:
        if ((params.size() == 2 || params.size() == 3) && (params[1] == 0 || params[1] == 2)) {
          emitValue(op == 22 ? ActionTag::title_push : ActionTag::title_pop,
                    params.size() == 3 ? params[2] : 0u);
        } else {
          logCsi2223TExtra(csi, op);
        }
        return;
      default:
        logCsiTUnimplemented(csi, op);
        return;
    }
  }

  void checksum(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    // Reads a missing parameter as 0, which lets the code below take fixed positions without
    // checking the count.
    auto at = [&](std::size_t i) -> std::uint16_t { return i < params.size() ? params[i] : 0; };
    if (inter.size() == 1 && inter[0] == '*') {
      if (params.size() >= 7) {
        detail::logCsi("invalid DECRQCRA command: ", csi);
        return;
      }
      // The second parameter, the page, isn't passed on. `CSI 7;1;2;3;4;5 * y` gives value 7 and
      // rect 2, 3, 4, 5.
      vt(Action{.tag = ActionTag::request_xt_checksum, .value = at(0),
                        .rect = {at(2), at(3), at(4), at(5)}});
      return;
    }
    if (inter.size() == 1 && inter[0] == '#') {
      if (params.size() >= 2) {
        detail::logCsi("invalid XTCHECKSUM command: ", csi);
        return;
      }
      // Keeps the low five bits, so 35 (0x23) becomes 3 and the handler sees 0 to 31.
      emitValue(ActionTag::xt_checksum_extension, at(0) & 0x1Fu);
      return;
    }
    detail::logCsi("ignoring unimplemented CSI y: ", csi);
  }

  // ---- attributes, margins, cursor style, keyboard protocols ----

  void attributes(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    // The whole CSI goes along unparsed, since attributes depend on the separators between
    // parameters as well as on their values. Splitting it into single attributes is left to the
    // handler, so one sequence stays one action.
    if (inter.empty()) {
      Action a = detail::blankAction(ActionTag::set_attributes);
      a.csi = csi;
      vt(a);
      return;
    }
    if (inter.size() == 1 && inter[0] == '>') {
      using F = ModifyKeyFormat;
      // The result for `CSI > m` without parameters, which resets the format.
      F f = F::legacy;
      if (!params.empty()) {
        const std::uint16_t p = params[0];
        // Accepts 0, 1, 2 or 4 as the first parameter and at most one more after it; other input
        // changes nothing.
        if ((p != 0 && p != 1 && p != 2 && p != 4) || params.size() >= 3) {
          detail::logCsi("invalid setModifyKeyFormat: ", csi);
          return;
        }
        f = p == 0 ? F::legacy : p == 1 ? F::cursor_keys : p == 2 ? F::function_keys : F::other_keys_none;
        // The second parameter matters just for 4: `CSI > 4;2 m` gives other_keys_numeric, while
        // `CSI > 4 m` and `CSI > 4;1 m` keep other_keys_none.
        if (p == 4 && params.size() == 2 && params[1] == 2) f = F::other_keys_numeric;
      }
      emitValue(ActionTag::modify_key_format, static_cast<std::uint32_t>(f));
      return;
    }
    if (inter.size() == 1) {
      logCsiMIntermediate(inter[0], inter[0]);
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI m with intermediates: ", csi);
  }

  // The intermediate makes 'q' three different commands: a space sets the cursor style, `"` sets
  // character protection, and ">" asks for the version.
  void styleProtectVersion(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.size() == 1 && inter[0] == ' ') {
      if (params.size() >= 2) {
        detail::logCsi("invalid set cursor style command: ", csi);
      } else if (!params.empty() && params[0] >= 7) {
        parser_log::warn("stream", "invalid cursor style value: {}", params[0]);
      } else {
        emitValue(ActionTag::cursor_style, params.empty() ? 0u : params[0]);
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '"') {
      // None, 0 and 2 all turn protection off, and 1 turns it on.
      if (params.empty() || (params.size() == 1 && (params[0] == 0 || params[0] == 2))) {
        emit(ActionTag::protected_mode_off);
      } else if (params.size() == 1 && params[0] == 1) {
        emit(ActionTag::protected_mode_dec);
      } else {
        detail::logCsi("invalid set protected mode command: ", csi);
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '>') {
      emit(ActionTag::xtversion);
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI q with intermediates: ", csi);
  }

  // Shared by the vertical and horizontal margins. It doesn't check that the first is below the
  // second or that they fit the screen; that is for the handler, which knows the size. `CSI 5 r`
  // gives 5 and 0, and an explicit 0 looks the same as a missing one.
  void margins(ActionTag t, std::string_view invalid, const CSI& csi) {
    const auto params = csi.params();
    if (params.size() >= 3) {
      detail::logCsi(invalid, csi);
      return;
    }
    vt(Action{.tag = t, .value = params.size() >= 1 ? params[0] : 0u,
                      .value2 = params.size() >= 2 ? params[1] : 0u});
  }

  // For saving and restoring modes, which exist in the "?" form alone, hence the fixed false for
  // `ansi`. The given text becomes the prefix of the warning for a number that isn't known.
  void modeList(ActionTag t, std::string_view unimplemented, const CSI&) {
    out.mode_list = Dispatch::ModeList{t, false, unimplemented};
  }

  // `CSI r` with no intermediates sets margins, with "?" it restores modes. Both carry numbers, so
  // the intermediate is the one thing that tells them apart.
  void marginsOrRestore(const CSI& csi) {
    const auto inter = csi.intermediates();
    if (inter.empty()) {
      margins(ActionTag::top_and_bottom_margin, "invalid DECSTBM command: ", csi);
    } else if (inter.size() == 1 && inter[0] == '?') {
      modeList(ActionTag::restore_mode, "unimplemented restore mode: ", csi);
    } else {
      detail::logCsi("unknown CSI r with intermediates: ", csi);
    }
  }

  void marginsOrSave(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.empty()) {
      // Bare `CSI s` can mean saving the cursor or resetting the left and right margins, depending
      // on a terminal mode. This code has no access to modes, so it emits an action of its own and
      // the handler decides. With a parameter the margins are meant.
      if (params.empty()) {
        emit(ActionTag::left_and_right_margin_ambiguous);
      } else {
        margins(ActionTag::left_and_right_margin, "invalid DECSLRM command: ", csi);
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '>') {
      // No parameter means 0, so `CSI > s` and `CSI > 0 s` clear the flag and `CSI > 1 s` sets it.
      if (params.empty() || (params.size() == 1 && params[0] <= 1)) {
        vt(Action{.tag = ActionTag::mouse_shift_capture, .flag = !params.empty() && params[0] == 1});
      } else {
        detail::logCsi("invalid XTSHIFTESCAPE command: ", csi);
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '?') {
      modeList(ActionTag::save_mode, "unimplemented save mode: ", csi);
      return;
    }
    if (inter.size() == 1) {
      detail::logCsi("unknown CSI s with intermediate: ", csi);
      return;
    }
    detail::logCsi("ignoring unimplemented CSI s with intermediates: ", csi);
  }

  void restoreOrKitty(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    // Plain `CSI u` restores the cursor whatever its parameters; the keyboard protocol is told
    // apart by its intermediate.
    if (inter.empty()) {
      emit(ActionTag::restore_cursor);
      return;
    }
    // With none and several dealt with, the switch below can rely on exactly one intermediate.
    if (inter.size() >= 2) {
      detail::logCsi("ignoring unimplemented CSI u: ", csi);
      return;
    }
    switch (inter[0]) {
      case '?': emit(ActionTag::kitty_keyboard_query); return;
      case '>':
        // The flags are five bits, so 31 is the largest accepted value. A single parameter above
        // it is rejected whole, not masked; no parameter pushes 0.
        if (params.size() == 1 && params[0] >= 32) {
          detail::logCsi("invalid pushKittyKeyboard command: ", csi);
        } else {
          emitValue(ActionTag::kitty_keyboard_push, params.size() == 1 ? params[0] : 0u);
        }
        return;
      // Without a parameter one entry is popped. The count isn't limited here, so the handler has
      // to cope with more than it has stored, and with 0.
      case '<': emitValue(ActionTag::kitty_keyboard_pop, params.size() == 1 ? params[0] : 1u); return;
      // The first parameter holds the flags and the second how to apply them: 1 or missing
      // replaces, 2 adds, 3 removes. `CSI = 5;2 u` emits kitty_keyboard_set_or with 5.
      case '=': {
        if (params.empty()) {
          emitValue(ActionTag::kitty_keyboard_set, 0);
          return;
        }
        if (params[0] >= 32) {
          detail::logCsi("invalid setKittyKeyboard command: ", csi);
          return;
        }
        ActionTag t = ActionTag::kitty_keyboard_set;
        if (params.size() >= 2) {
          if (params[1] == 2) {
            t = ActionTag::kitty_keyboard_set_or;
          } else if (params[1] == 3) {
            t = ActionTag::kitty_keyboard_set_not;
          } else if (params[1] != 1) {
            detail::logCsi("invalid setKittyKeyboard command: ", csi);
            return;
          }
        }
        emitValue(t, params[0]);
        return;
      }
      default: detail::logCsi("unknown CSI u with intermediate: ", csi); return;
    }
  }

  // The protected flag of ED and EL: none or the single "?"; nullopt: invalid.
  static std::optional<bool> protectedFlag(std::span<const std::uint8_t> inter) {
    // False is a valid answer, so callers have to test whether the optional holds a value before
    // they use the flag.
    if (inter.empty()) return false;
    if (inter.size() == 1 && inter[0] == '?') return true;
    return std::nullopt;
  }

  // Finds the action first and emits at the end, so bad intermediates, too many parameters and
  // unknown numbers all meet in one warning. `CSI ? 2 J` gives erase_display_complete with the
  // flag set.
  void eraseDisplay(const CSI& csi) {
    const auto prot = protectedFlag(csi.intermediates());
    const auto params = csi.params();
    std::optional<ActionTag> t;
    // `prot` tests here whether the intermediates were valid, not whether the erase is protected.
    if (prot && params.size() <= 1) {
      switch (params.empty() ? 0 : params[0]) {
        case 0: t = ActionTag::erase_display_below; break;
        case 1: t = ActionTag::erase_display_above; break;
        case 2: t = ActionTag::erase_display_complete; break;
        case 3: t = ActionTag::erase_display_scrollback; break;
        case 22: t = ActionTag::erase_display_scroll_complete; break;
        default: break;
      }
    }
    if (!t) {
      detail::logCsi("invalid erase display command: ", csi);
      return;
    }
    Action a = detail::blankAction(*t);
    // The dereference holds because `t` is set just inside the branch that requires `prot` to have
    // a value. The same goes for eraseLine.
    a.flag = *prot;
    vt(a);
  }

  // Works as eraseDisplay does, with its own set of numbers: `CSI K` erases to the right, `CSI 1
  // K` to the left, `CSI 2 K` the whole line.
  void eraseLine(const CSI& csi) {
    const auto prot = protectedFlag(csi.intermediates());
    const auto params = csi.params();
    std::optional<ActionTag> t;
    if (prot && params.size() <= 1) {
      switch (params.empty() ? 0 : params[0]) {
        case 0: t = ActionTag::erase_line_right; break;
        case 1: t = ActionTag::erase_line_left; break;
        case 2: t = ActionTag::erase_line_complete; break;
        default: break;
      }
    }
    if (!t) {
      detail::logCsi("invalid erase line command: ", csi);
      return;
    }
    Action a = detail::blankAction(*t);
    a.flag = *prot;
    vt(a);
  }

  // The plain form edits single tab stops or clears them all; the "?" form, valid with 5 alone,
  // resets them. Clearing overlaps with `CSI g` but uses other numbers: 2 and 5 here match 0 and 3
  // in tabClear.
  void tabControl(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.empty()) {
      if (params.empty() || (params.size() == 1 && params[0] == 0)) {
        emit(ActionTag::tab_set);
      } else if (params.size() == 1 && params[0] == 2) {
        emit(ActionTag::tab_clear_current);
      } else if (params.size() == 1 && params[0] == 5) {
        emit(ActionTag::tab_clear_all);
      } else {
        detail::logCsi("invalid cursor tabulation control: ", csi);
      }
      return;
    }
    if (inter.size() == 1) {
      if (inter[0] == '?' && params.size() == 1 && params[0] == 5) {
        emit(ActionTag::tab_reset);
      } else {
        detail::logCsi("invalid cursor tabulation control: ", csi);
      }
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI W with intermediates: ", csi);
  }

  void tabClear(const CSI& csi) {
    const auto params = csi.params();
    if (!csi.intermediates().empty()) {
      detail::logCsiIntermediates("ignoring unimplemented CSI g with intermediates: ", csi);
      return;
    }
    // A missing parameter acts like 0 and clears the stop at the cursor.
    if (params.empty()) {
      emit(ActionTag::tab_clear_current);
      return;
    }
    if (params.size() >= 2) {
      detail::logCsi("invalid tab clear command: ", csi);
      return;
    }
    const std::uint16_t v = params[0];
    // The split at 256 affects the wording of the warning alone; 300 and 4 are both dropped
    // without an action.
    if (v >= 256) {
      parser_log::warn("stream", "invalid tab clear mode: {}", v);
    } else if (v == 0) {
      emit(ActionTag::tab_clear_current);
    } else if (v == 3) {
      emit(ActionTag::tab_clear_all);
    } else {
      parser_log::warn("stream", "unknown tab clear mode: @fromBackingInt({})", v);
    }
  }

  // The intermediate separates inserting columns (`'`) from choosing the active display (`$`).
  void columnsOrStatus(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.size() == 1 && inter[0] == '\'') {
      if (params.size() >= 2) {
        detail::logCsi("invalid DECIC command: ", csi);
        return;
      }
      std::uint32_t v = params.empty() ? 1 : params[0];
      emitValue(ActionTag::insert_columns, v == 0 ? 1 : v);
      return;
    }
    // The parameter is required here: `CSI 1 $ }` selects the status line, while `CSI $ }` falls
    // through to the warning.
    if (inter.size() == 1 && inter[0] == '$' && params.size() == 1 && params[0] <= 1) {
      emitValue(ActionTag::active_status_display, params[0]);
      return;
    }
    detail::logCsi("unimplemented CSI callback: ", csi);
  }
};

}  // namespace

// Builds a fresh Dispatcher per sequence, so nothing carries over from one sequence to the next.
Dispatch dispatchEsc(const Parser::Action::ESC& esc) {
  Dispatcher d;
  d.escDispatch(esc);
  return d.out;
}

// The result may point at `cmd`, so use it up before the command is changed or destroyed.
Dispatch dispatchOsc(const osc::Command& cmd) {
  Dispatcher d;
  d.oscDispatch(cmd);
  return d.out;
}

// The result holds either actions or a mode list; for a mode list the caller passes the sequence's
// parameters to modeListAction.
Dispatch dispatchCsi(const CSI& csi) {
  Dispatcher d;
  d.csiDispatch(csi);
  return d.out;
}

// Second half of the mode sequences: turns one parameter of a recorded list into an action, or
// logs it and returns nothing. It keeps no state, so an unknown number has no influence on how the
// others resolve.
std::optional<Action> modeListAction(const Dispatch::ModeList& list, std::uint16_t param) {
  if (auto m = modes::modeFromInt(param, list.ansi)) {
    Action a = detail::blankAction(list.tag);
    // The handler gets the mode identifier, not the number from the sequence, as it does for
    // request_mode.
    a.value = static_cast<std::uint32_t>(*m);
    return a;
  }
  // Lists from setResetMode have no text and use the general log. Those from modeList put their
  // prefix before the number, as in "unimplemented save mode: 1234".
  if (list.unimplemented.empty()) {
    logUnimplementedMode(param);
  } else {
    parser_log::warn("stream", "{}{}", list.unimplemented, param);
  }
  return std::nullopt;
}

}  // namespace kel::terminal::stream
