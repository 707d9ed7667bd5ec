/*
 * Builds a constant lookup table at compile time and drives the parser through it one byte at a
 * time. For each byte, next looks up one entry, then runs the exit action of the state being left,
 * the transition action, and the entry action of the state being entered, in that order.
 * Intermediates, parameters and separator bits gather in the parser's arrays across calls, and a
 * final byte hands them out by pointer. They are cleared when the next sequence begins, not when
 * one ends, so those pointers still hold after next returns.
 */
#include "terminal/vt/parser.h"

#include "terminal/primitives/parser_log.h"

namespace kel::terminal {
namespace {

using State = Parser::State;
using TA = Parser::TransitionAction;

// {next state, action} for every byte and state, at index (b * 14 + s) * 2.
using Table = std::array<std::uint8_t, 256 * Parser::kStateCount * 2>;

// Fills table cells for inclusive byte ranges. A later call overwrites an earlier one for the same
// byte and state, so the order of calls in buildTable is part of the result.
struct Builder {
  Table t{};
  constexpr void setC(State s, int from, int to, State n, TA a) {
    for (int b = from; b <= to; ++b) {
      std::size_t i = (static_cast<std::size_t>(b) * Parser::kStateCount + static_cast<std::size_t>(s)) * 2;
      t[i] = static_cast<std::uint8_t>(n);
      t[i + 1] = static_cast<std::uint8_t>(a);
    }
  }
  // C0: 0x00-0x17, 0x19, 0x1C-0x1F.
  constexpr void c0(State s, State n, TA a) {
    // 0x18, 0x1A and 0x1B are left out because buildTable sets them for every state at its end.
    setC(s, 0x00, 0x17, n, a);
    setC(s, 0x19, 0x19, n, a);
    setC(s, 0x1C, 0x1F, n, a);
  }
  constexpr void stay(State s, int from, int to, TA a) { setC(s, from, to, s, a); }
};

// Lays down a default for every cell, then the rows of each state, then the C1 rows, then the
// bytes that act the same everywhere. Each layer relies on overwriting the one before it.
constexpr Table buildTable() {
  Builder b;
  using S = State;
  // Every row defaults to stay, none.
  for (int s = 0; s < Parser::kStateCount; ++s) b.stay(static_cast<S>(s), 0x00, 0xFF, TA::none);

  b.c0(S::ground, S::ground, TA::execute);
  b.stay(S::ground, 0x20, 0x7E, TA::print);
  // DEL prints nothing: only a 96-character set in GL gives it a glyph, and
  // none can be designated.
  b.stay(S::ground, 0x7F, 0x7F, TA::ignore);

  b.c0(S::escape, S::escape, TA::execute);
  b.setC(S::escape, 0x20, 0x2F, S::escape_intermediate, TA::collect);
  // These ranges leave out 0x50, 0x58, 0x5B, 0x5D, 0x5E and 0x5F, which open longer sequences and
  // get their own rows below.
  b.setC(S::escape, 0x30, 0x4F, S::ground, TA::esc_dispatch);
  b.setC(S::escape, 0x51, 0x57, S::ground, TA::esc_dispatch);
  b.setC(S::escape, 0x59, 0x5A, S::ground, TA::esc_dispatch);
  b.setC(S::escape, 0x5C, 0x5C, S::ground, TA::esc_dispatch);
  b.setC(S::escape, 0x60, 0x7E, S::ground, TA::esc_dispatch);
  b.setC(S::escape, 0x50, 0x50, S::dcs_entry, TA::none);
  b.setC(S::escape, 0x58, 0x58, S::sos_pm_apc_string, TA::none);
  b.setC(S::escape, 0x5E, 0x5F, S::sos_pm_apc_string, TA::none);
  b.setC(S::escape, 0x5B, 0x5B, S::csi_entry, TA::none);
  b.setC(S::escape, 0x5D, 0x5D, S::osc_string, TA::none);
  b.stay(S::escape, 0x7F, 0x7F, TA::ignore);

  b.c0(S::escape_intermediate, S::escape_intermediate, TA::execute);
  b.stay(S::escape_intermediate, 0x20, 0x2F, TA::collect);
  b.setC(S::escape_intermediate, 0x30, 0x7E, S::ground, TA::esc_dispatch);
  b.stay(S::escape_intermediate, 0x7F, 0x7F, TA::ignore);

  b.c0(S::csi_entry, S::csi_entry, TA::execute);
  b.setC(S::csi_entry, 0x20, 0x2F, S::csi_intermediate, TA::collect);
  b.setC(S::csi_entry, 0x30, 0x39, S::csi_param, TA::param);
  b.setC(S::csi_entry, 0x3B, 0x3B, S::csi_param, TA::param);
  // A colon is refused only as the first parameter byte. Once in csi_param the range 0x30-0x3B
  // includes it, so "4:3m" parses while ":3m" is swallowed by csi_ignore.
  b.setC(S::csi_entry, 0x3A, 0x3A, S::csi_ignore, TA::none);
  b.setC(S::csi_entry, 0x3C, 0x3F, S::csi_param, TA::collect);
  b.setC(S::csi_entry, 0x40, 0x7E, S::ground, TA::csi_dispatch);
  b.stay(S::csi_entry, 0x7F, 0x7F, TA::ignore);

  b.c0(S::csi_param, S::csi_param, TA::execute);
  b.setC(S::csi_param, 0x20, 0x2F, S::csi_intermediate, TA::collect);
  b.stay(S::csi_param, 0x30, 0x3B, TA::param);
  b.setC(S::csi_param, 0x3C, 0x3F, S::csi_ignore, TA::none);
  b.setC(S::csi_param, 0x40, 0x7E, S::ground, TA::csi_dispatch);
  b.stay(S::csi_param, 0x7F, 0x7F, TA::ignore);

  b.c0(S::csi_intermediate, S::csi_intermediate, TA::execute);
  b.stay(S::csi_intermediate, 0x20, 0x2F, TA::collect);
  // Parameter bytes may not follow an intermediate, so the rest of the sequence is skipped up to
  // its final byte.
  b.setC(S::csi_intermediate, 0x30, 0x3F, S::csi_ignore, TA::none);
  b.setC(S::csi_intermediate, 0x40, 0x7E, S::ground, TA::csi_dispatch);
  b.stay(S::csi_intermediate, 0x7F, 0x7F, TA::ignore);

  b.c0(S::csi_ignore, S::csi_ignore, TA::execute);
  b.stay(S::csi_ignore, 0x20, 0x3F, TA::ignore);
  b.stay(S::csi_ignore, 0x7F, 0x7F, TA::ignore);
  // The final byte returns to ground without a dispatch, so an ignored sequence leaves no action
  // behind apart from controls executed inside it.
  b.setC(S::csi_ignore, 0x40, 0x7E, S::ground, TA::none);

  b.c0(S::dcs_entry, S::dcs_entry, TA::ignore);
  b.setC(S::dcs_entry, 0x20, 0x2F, S::dcs_intermediate, TA::collect);
  b.setC(S::dcs_entry, 0x30, 0x39, S::dcs_param, TA::param);
  b.setC(S::dcs_entry, 0x3B, 0x3B, S::dcs_param, TA::param);
  b.setC(S::dcs_entry, 0x3A, 0x3A, S::dcs_ignore, TA::none);
  b.setC(S::dcs_entry, 0x3C, 0x3F, S::dcs_param, TA::collect);
  // The final byte has no transition action here; the entry action of dcs_passthrough reports it
  // in the hook.
  b.setC(S::dcs_entry, 0x40, 0x7E, S::dcs_passthrough, TA::none);
  b.stay(S::dcs_entry, 0x7F, 0x7F, TA::ignore);

  b.c0(S::dcs_param, S::dcs_param, TA::ignore);
  b.setC(S::dcs_param, 0x20, 0x2F, S::dcs_intermediate, TA::collect);
  b.stay(S::dcs_param, 0x30, 0x39, TA::param);
  b.stay(S::dcs_param, 0x3B, 0x3B, TA::param);
  // DCS accepts no colon at all, unlike CSI, which is why its payload carries no separator bits.
  b.setC(S::dcs_param, 0x3A, 0x3A, S::dcs_ignore, TA::none);
  b.setC(S::dcs_param, 0x3C, 0x3F, S::dcs_ignore, TA::none);
  b.setC(S::dcs_param, 0x40, 0x7E, S::dcs_passthrough, TA::none);
  b.stay(S::dcs_param, 0x7F, 0x7F, TA::ignore);

  b.c0(S::dcs_intermediate, S::dcs_intermediate, TA::ignore);
  b.stay(S::dcs_intermediate, 0x20, 0x2F, TA::collect);
  b.setC(S::dcs_intermediate, 0x30, 0x3F, S::dcs_ignore, TA::none);
  b.setC(S::dcs_intermediate, 0x40, 0x7E, S::dcs_passthrough, TA::none);
  b.stay(S::dcs_intermediate, 0x7F, 0x7F, TA::ignore);

  b.stay(S::dcs_passthrough, 0x00, 0x17, TA::put);
  b.stay(S::dcs_passthrough, 0x19, 0x19, TA::put);
  b.stay(S::dcs_passthrough, 0x1C, 0x7E, TA::put);
  // High bytes are payload, so 0x9C does not end the string; only 0x18, 0x1A and 0x1B leave this
  // state.
  b.stay(S::dcs_passthrough, 0x80, 0xFF, TA::put);
  b.stay(S::dcs_passthrough, 0x7F, 0x7F, TA::ignore);

  b.c0(S::dcs_ignore, S::dcs_ignore, TA::ignore);
  b.stay(S::dcs_ignore, 0x80, 0xFF, TA::ignore);
  b.stay(S::dcs_ignore, 0x20, 0x7F, TA::none);

  b.stay(S::osc_string, 0x00, 0x06, TA::ignore);
  b.stay(S::osc_string, 0x08, 0x17, TA::ignore);
  b.stay(S::osc_string, 0x19, 0x19, TA::ignore);
  b.stay(S::osc_string, 0x1C, 0x1F, TA::ignore);
  b.setC(S::osc_string, 0x07, 0x07, S::ground, TA::none);
  // High bytes are text here, which lets UTF-8 pass through; its continuation bytes overlap the C1
  // range.
  b.stay(S::osc_string, 0x20, 0xFF, TA::osc_put);

  // 0x07 is payload in this state, whereas in osc_string it ends the string.
  b.stay(S::sos_pm_apc_string, 0x00, 0x17, TA::apc_put);
  b.stay(S::sos_pm_apc_string, 0x19, 0x19, TA::apc_put);
  b.stay(S::sos_pm_apc_string, 0x1C, 0x7F, TA::apc_put);

  // C1 rows, except in the states that take 0x80-0xFF as data.
  for (int si = 0; si < Parser::kStateCount; ++si) {
    auto s = static_cast<S>(si);
    // Without this skip the C1 rows would overwrite the 0x80-0xFF cells set above, and a UTF-8
    // byte in a title could end the string.
    if (s == S::dcs_passthrough || s == S::dcs_ignore || s == S::osc_string) continue;
    b.setC(s, 0x80, 0x8F, S::ground, TA::execute);
    b.setC(s, 0x91, 0x97, S::ground, TA::execute);
    b.setC(s, 0x99, 0x9A, S::ground, TA::execute);
    b.setC(s, 0x90, 0x90, S::dcs_entry, TA::none);
    b.setC(s, 0x9B, 0x9B, S::csi_entry, TA::none);
    b.setC(s, 0x9C, 0x9C, S::ground, TA::none);
    b.setC(s, 0x9D, 0x9D, S::osc_string, TA::none);
    b.setC(s, 0x98, 0x98, S::sos_pm_apc_string, TA::none);
    b.setC(s, 0x9E, 0x9F, S::sos_pm_apc_string, TA::none);
    b.stay(s, 0xA0, 0xFF, TA::none);
  }

  // Rows that hold in every state.
  for (int si = 0; si < Parser::kStateCount; ++si) {
    auto s = static_cast<S>(si);
    // Set last so that no state's own rows can win: 0x18 and 0x1A abort whatever is in progress
    // and are also executed, and 0x1B starts a new sequence even inside a string.
    b.setC(s, 0x18, 0x18, S::ground, TA::execute);
    b.setC(s, 0x1A, 0x1A, S::ground, TA::execute);
    b.setC(s, 0x1B, 0x1B, S::escape, TA::none);
  }
  return b.t;
}

constexpr Table kTable = buildTable();
// 256 bytes times 14 states times 2 entries per cell.
static_assert(kTable.size() == 7168);

}  // namespace

// Must use the same index formula as setC. Byte 0x1B in ground (state 0) reads index 27 * 14 * 2 =
// 756 for the next state and 757 for the action.
Transition transitionOf(std::uint8_t c, State s) {
  std::size_t i = (static_cast<std::size_t>(c) * Parser::kStateCount + static_cast<std::size_t>(s)) * 2;
  return {static_cast<State>(kTable[i]), static_cast<TA>(kTable[i + 1])};
}

// Appends to the buffer without clearing it. A private mode sequence with marker "?", parameter 25
// and final "h" comes out as "ESC [ ? { 25 } h".
void formatCsi(fmt::memory_buffer& out, const Parser::Action::CSI& csi) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "ESC [ ");
  for (std::uint8_t b : csi.intermediates()) out.push_back(static_cast<char>(b));
  fmt::format_to(it, " {{ ");
  const auto params = csi.params();
  for (std::size_t i = 0; i < params.size(); ++i) {
    fmt::format_to(it, "{}{}", i == 0 ? "" : ", ", params[i]);
  }
  fmt::format_to(it, " }} {}", static_cast<char>(csi.final));
}

void Parser::warnCsiSepMismatch(const Action::CSI& csi) {
  fmt::memory_buffer buf;
  formatCsi(buf, csi);
  parser_log::warn("parser", "CSI colon or mixed separators only allowed for 'm' command, got: {}",
                   std::string_view(buf.data(), buf.size()));
}

// Stores the number still being accumulated when the final byte arrives. "1;5" gives two
// parameters, but "1;" gives one, because nothing followed the separator. With 24 parameters
// already closed by separators there is no slot left and the caller must drop the sequence.
bool Parser::finishParams() {
  if (params_idx_ > kMaxParams - 1) return false;
  if (param_acc_idx_ != 0) {
    params_[params_idx_] = param_acc_;
    ++params_idx_;
  }
  return true;
}

// Returns up to three actions, to be applied in slot order. 0x1B inside an APC string, for
// example, fills slot 0 with apc_end and then clears the sequence fields for the escape state.
Parser::Actions Parser::next(std::uint8_t c) {
  Actions out{};

  // 1. An OSC 7501/7577 ended by ESC is dispatched only if "\" follows.
  if (osc_st_pending_) {
    // Cleared whatever the byte is, so a deferred command gets one chance: any byte other than "\"
    // abandons it.
    osc_st_pending_ = false;
    if (c == '\\') {
      // The terminator passed is the earlier 0x1B, not "\". The "\" itself still goes through the
      // table below and adds an esc_dispatch in slot 1.
      if (osc::Command* cmd = osc_parser.end(std::uint8_t{0x1B})) {
        Action a = Action::simple(Action::Tag::osc_dispatch);
        a.osc = cmd;
        out[0] = a;
      }
    }
  }

  // 2.
  const Transition tr = transitionOf(c, state_);
  const State s = state_;
  const State n = tr.next;

  // 3. Exit action.
  if (!out[0] && n != s) {
    switch (s) {
      case State::dcs_passthrough:
        out[0] = Action::simple(Action::Tag::dcs_unhook);
        break;
      case State::sos_pm_apc_string:
        out[0] = Action::simple(Action::Tag::apc_end);
        break;
      case State::osc_string: {
        const auto os = osc_parser.state;
        // Ending is postponed for these two OSC states; the flag carries the decision over to the
        // next call.
        if (c == 0x1B && (os == osc::Parser::State::s7501 || os == osc::Parser::State::s7577)) {
          osc_st_pending_ = true;
        } else if (osc::Command* cmd = osc_parser.end(c)) {
          Action a = Action::simple(Action::Tag::osc_dispatch);
          a.osc = cmd;
          out[0] = a;
        }
        break;
      }
      default:
        break;
    }
  }

  // 4. Transition action.
  switch (tr.action) {
    case TA::none:
    case TA::ignore:
      break;
    case TA::print: 
      out[1] = Action::simple(Action::Tag::print, c);
      break;
    case TA::execute: 
      out[1] = Action::simple(Action::Tag::execute, c);
      break;
    case TA::collect:
      // A fifth intermediate is logged and dropped, but the sequence goes on and is dispatched
      // with the first four.
      if (intermediates_idx_ < kMaxIntermediates) {
        intermediates_[intermediates_idx_++] = c;
      } else {
        parser_log::warn("parser", "invalid intermediates count");
      }
      break;
    case TA::param:
      if (c == ';' || c == ':') {
        // An empty parameter is stored as 0. After 24 stored values further separators change
        // nothing, and the index stays at 24 so that finishParams can reject the sequence.
        if (params_idx_ <= kMaxParams - 1) {
          params_[params_idx_] = param_acc_;
          // The index is at most 23 here, so the shift stays within 32 bits. "4:3m" sets bit 0.
          if (c == ':') params_sep_ |= std::uint32_t{1} << params_idx_;
          ++params_idx_;
          param_acc_ = 0;
          param_acc_idx_ = 0;
        }
      } else {
        // Computed in 32 bits and clamped after each step, so long numbers stick at 65535 instead
        // of wrapping: 6553 followed by 9 gives 65539, stored as 65535.
        std::uint32_t v = std::uint32_t{param_acc_} * 10;
        if (v > 65535) v = 65535;
        v += static_cast<std::uint32_t>(c - '0');
        if (v > 65535) v = 65535;
        param_acc_ = static_cast<std::uint16_t>(v);
        ++param_acc_idx_;
      }
      break;
    case TA::esc_dispatch: {
      Action a = Action::simple(Action::Tag::esc_dispatch);
      a.esc = {intermediates_.data(), intermediates_idx_, c};
      out[1] = a;
      break;
    }
    case TA::csi_dispatch: {
      if (!finishParams()) break;  // 24 separators: dropped without a message
      Action::CSI csi{intermediates_.data(), params_.data(), params_sep_ & 0xFFFFFF,
                      intermediates_idx_,    params_idx_,    c};
      // Only "m" may use colons: "4:3m" is dispatched, while "4:3H" is logged and dropped whole.
      if (c != 'm' && csi.params_sep != 0) {
        warnCsiSepMismatch(csi);
        break;
      }
      Action a = Action::simple(Action::Tag::csi_dispatch);
      a.csi = csi;
      out[1] = a;
      break;
    }
    case TA::put: 
      out[1] = Action::simple(Action::Tag::dcs_put, c);
      break;
    case TA::osc_put:
      // Produces no action; the text collects in the OSC parser until the exit action calls end.
      osc_parser.next(c);
      break;
    case TA::apc_put: 
      out[1] = Action::simple(Action::Tag::apc_put, c);
      break;
  }

  // 5. Entry action.
  if (n != s) {
    // Ground is absent on purpose of pointer lifetime: a dispatch has just handed out the arrays,
    // so clearing waits for the next sequence.
    switch (n) {
      case State::escape:
      case State::csi_entry:
      case State::dcs_entry:
        // Without this, parameters of the previous sequence would leak into the new one.
        // Re-entering the same state skips it, which is harmless because collecting a byte already
        // leaves these three states.
        clearSequence();
        break;
      case State::dcs_passthrough:
        if (finishParams()) {
          Action a = Action::simple(Action::Tag::dcs_hook);
          a.dcs = {intermediates_.data(), params_.data(), intermediates_idx_, params_idx_, c};
          out[2] = a;
        }
        break;
      case State::osc_string:
        // Runs after the transition action, so text of the new string can only arrive with later
        // bytes.
        osc_parser.reset();
        break;
      case State::sos_pm_apc_string:
        out[2] = Action::simple(Action::Tag::apc_start);
        break;
      default:
        break;
    }
  }

  // 6.
  state_ = n;
  return out;
}

}  // namespace kel::terminal
