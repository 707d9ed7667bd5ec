// The VT stream: turns the bytes a program writes to its terminal into
// actions on a handler. One stream per terminal (and one per history screen
// or program-capturing handler); it is a template over its handler, which
// must satisfy `StreamHandler`.
//
// `nextSlice` takes chunks of any size. Printable text in ground state is
// decoded in bulk and printed in runs, CSI parameters are scanned without the
// parser's table, OSC and APC payloads move in runs; every other byte goes
// through the per-byte driver `nextNonUtf8`. Everything unfinished at the end
// of a slice (sequence, string, UTF-8 code point) carries over, so splitting
// the same bytes differently gives the same actions. Rejected input never
// fails the stream: it logs at most one line (scope "stream") and does
// nothing.
//
// Runs on the one thread that feeds the terminal; no locks. The only shared
// state is the process-wide once-only warning table.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "base/assert.h"
#include "simd/vt.h"
#include "terminal/primitives/modes.h"
#include "terminal/vt/parser.h"
#include "terminal/primitives/parser_log.h"
#include "terminal/vt/stream_action.h"
#include "terminal/vt/stream_continuation.h"
#include "terminal/vt/stream_unsupported.h"

namespace kel::terminal::stream {

// What the stream needs of its handler.
template <class H>
concept StreamHandler = requires(H& h, const Action& a, std::span<const std::uint8_t> bytes) {
  { h.vt(a) };
  { h.vtPrintAscii(bytes) };
};

// Absolute offsets of one command: its introducer through the byte after its
// last.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// UTF-8 decoding of a code point that may be split across feeds.
class UTF8Decoder {
 public:
  struct Step {
    enum class Kind : std::uint8_t { pending, code_point, rejected } kind;
    std::uint32_t code_point = 0;
    bool retry = false;  // rejected in mid-sequence: feed the byte again
  };
  Step next(std::uint8_t b);
  bool idle() const { return need_ == 0; }

 private:
  std::uint32_t acc_ = 0;
  std::uint8_t need_ = 0;
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;
};

// Helpers shared by every instance of the stream.
namespace detail {
// An all-default Action defined in stream.cpp, out of the compiler's sight on
// purpose: a fresh `Action{}` is zeroed with `rep stos`, slow to start on
// every control character and CSI; copying an unknown constant takes a few
// vector moves instead.
extern const Action kBlankAction;
inline Action blankAction(ActionTag t) {
  Action a = kBlankAction;
  a.tag = t;
  return a;
}
void logEsc(std::string_view what, const Parser::Action::ESC& esc);
void logCsi(std::string_view what, const Parser::Action::CSI& csi);
void logCsiIntermediates(std::string_view what, const Parser::Action::CSI& csi);
void logCsiSeparators(const Parser::Action::CSI& csi);
void logCharsetIntermediates(std::span<const std::uint8_t> intermediates);
void logC1(std::uint8_t c);
bool validUtf8(std::string_view text);
}  // namespace detail

struct Options {
  datastruct::Allocator* allocator = nullptr;
  std::optional<std::size_t> continuation_max_bytes;
  std::size_t osc_unknown_max_bytes = 0;
};

template <class H>
class Stream {
 public:
  static constexpr std::size_t kChunk = 4096;

  struct Positions {
    std::uint64_t base = 0;
    const std::uint8_t* slice = nullptr;
    const std::uint8_t* current = nullptr;
    std::uint64_t start = 0;
  };

  template <class... Args>
  explicit Stream(Options options, Args&&... handler_args)
      : handler(std::forward<Args>(handler_args)...),
        parser(options.allocator, 8'388'608, options.osc_unknown_max_bytes) {
    static_assert(StreamHandler<H>);
    // A handler that reads the span of the command being dispatched gets it
    // from this stream, which owns it and does not move.
    if constexpr (requires { handler.command_span = [this] { return commandSpan(); }; }) {
      handler.command_span = [this] { return commandSpan(); };
    }
    if (options.continuation_max_bytes) {
      continuation.emplace(*options.continuation_max_bytes);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void nextSlice(std::span<const std::uint8_t> bytes) {
    positions.slice = bytes.data();
    nextSliceUntracked(bytes);
    positions.base += bytes.size();
    if (continuation) {
      if (parser.state_ == Parser::State::ground && utf8decoder.idle()) {
        continuation->clear();
      } else {
        continuation->append(parser.state_ == Parser::State::ground
                                 ? stream_continuation::Tracker::Pending::utf8
                                 : stream_continuation::Tracker::Pending::vt,
                             bytes);
      }
    }
  }
  void nextSlice(std::string_view text) {
    nextSlice(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
  }

  // The span of the command in progress, through the byte being processed.
  Span commandSpan() const { return {positions.start, absolute(positions.current) + 1}; }

  // One byte outside ground state through the per-byte driver.
  void nextNonUtf8(std::uint8_t c) {
    KEL_ASSERT(parser.state_ != Parser::State::ground);
    using S = Parser::State;
    if (parser.state_ == S::escape && c == '[' && !parser.osc_st_pending_) {
      parser.state_ = S::csi_entry;
      return;
    }
    if (parser.state_ == S::csi_param && csiParamByte(c)) return;
    if (parser.state_ == S::csi_entry && csiEntryByte(c)) return;
    generalStep(c);
  }

  H handler;
  Parser parser;
  std::optional<stream_continuation::Tracker> continuation;
  Positions positions;
  UTF8Decoder utf8decoder;

 private:
  using S = Parser::State;
  using CSI = Parser::Action::CSI;

  std::uint64_t absolute(const std::uint8_t* p) const {
    if (p == nullptr || positions.slice == nullptr) return positions.base;
    return positions.base + static_cast<std::uint64_t>(p - positions.slice);
  }
  void markStart() { positions.start = absolute(positions.current); }

  void emit(Action a) { handler.vt(a); }
  void emit(ActionTag t) { handler.vt(detail::blankAction(t)); }
  void emitValue(ActionTag t, std::uint32_t v) {
    Action a = detail::blankAction(t);
    a.value = v;
    handler.vt(a);
  }

  // ---- feeder ----

  void nextSliceUntracked(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = bytes.size() < kChunk ? bytes.size() : kChunk;
      chunk(bytes.first(n));
      bytes = bytes.subspan(n);
    }
  }

  void chunk(std::span<const std::uint8_t> in) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (!utf8decoder.idle()) {
        scalarByte(in.data() + i);
        ++i;
      } else if (parser.state_ != S::ground) {
        i = consumeUntilGround(in, i);
      } else if (in[i] == 0x1B) {
        positions.current = in.data() + i;
        introducer();
        ++i;
      } else {
        i = groundText(in, i);
      }
    }
  }

  void introducer() {
    markStart();
    parser.clearSequence();
    parser.state_ = S::escape;
  }

  std::size_t groundText(std::span<const std::uint8_t> in, std::size_t i) {
    std::array<std::uint32_t, kChunk> cps;
    const auto rest = in.subspan(i);
    const auto r = simd::vt::utf8DecodeUntilControlSeq(rest, cps);
    if (r.consumed > 0) {
      if (r.ascii) {
        printAsciiText(rest.first(r.consumed));
      } else {
        printCodePointRuns(std::span<const std::uint32_t>(cps.data(), r.decoded));
      }
      i += r.consumed;
    }
    // Held back: an incomplete or invalid sequence. Decode it byte by byte
    // until the decoder is idle again (or the chunk ends).
    if (i < in.size() && in[i] != 0x1B && parser.state_ == S::ground) {
      do {
        scalarByte(in.data() + i);
        ++i;
      } while (i < in.size() && !utf8decoder.idle());
    }
    return i;
  }

  // DEL is no character in ground (ECMA-48, the VT100 and xterm ignore it
  // there): only a 96-character set in GL would give it a glyph, and none
  // can be designated. One memchr over the decoded run keeps text without
  // DEL on the plain path.
  void printAsciiText(std::span<const std::uint8_t> text) {
    for (;;) {
      const void* del = std::memchr(text.data(), 0x7F, text.size());
      if (del == nullptr) return printAsciiRuns(text);
      const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(del) - text.data());
      printAsciiRuns(text.first(n));
      text = text.subspan(n + 1);
    }
  }

  void printAsciiRuns(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] < 0x20) {
        positions.current = text.data() + i;
        execute(text[i]);
        ++i;
        continue;
      }
      const std::size_t j = i + simd::vt::firstByteBelow(text.data() + i, text.size() - i, 0x20);
      handler.vtPrintAscii(text.subspan(i, j - i));
      i = j;
    }
  }

  void printCodePointRuns(std::span<const std::uint32_t> cps) {
    std::size_t i = 0;
    while (i < cps.size()) {
      const std::uint32_t cp = cps[i];
      if (cp < 0x20) {
        execute(static_cast<std::uint8_t>(cp));
        ++i;
        continue;
      }
      if (cp >= 0x80 && cp <= 0x9F) {
        logDecodedC1(cp);
        ++i;
        continue;
      }
      if (cp == 0x7F) {  // DEL: ignored in ground, as above
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < cps.size() && cps[j] >= 0x20 && cps[j] != 0x7F && !(cps[j] >= 0x80 && cps[j] <= 0x9F)) ++j;
      Action a = detail::blankAction(ActionTag::print_slice);
      a.codepoints = cps.subspan(i, j - i);
      handler.vt(a);
      i = j;
    }
  }

  void scalarByte(const std::uint8_t* p) {
    positions.current = p;
    for (;;) {
      const auto step = utf8decoder.next(*p);
      if (step.kind == UTF8Decoder::Step::Kind::pending) return;
      if (step.kind == UTF8Decoder::Step::Kind::rejected) {
        emitValue(ActionTag::print, 0xFFFD);
        if (step.retry) continue;
        return;
      }
      const std::uint32_t cp = step.code_point;
      if (cp == 0x1B) {
        introducer();
      } else if (cp < 0x20) {
        execute(static_cast<std::uint8_t>(cp));
      } else if (cp >= 0x80 && cp <= 0x9F) {
        logDecodedC1(cp);
      } else if (cp != 0x7F) {  // DEL: ignored in ground
        emitValue(ActionTag::print, cp);
      }
      return;
    }
  }

  std::size_t consumeUntilGround(std::span<const std::uint8_t> in, std::size_t i) {
    while (i < in.size() && parser.state_ != S::ground) {
      const std::uint8_t* p = in.data() + i;
      switch (parser.state_) {
        case S::escape:
          positions.current = p;
          if (*p == '[' && !parser.osc_st_pending_) {
            parser.state_ = S::csi_entry;
          } else {
            nextNonUtf8(*p);
          }
          ++i;
          break;
        case S::csi_entry:
          positions.current = p;
          if (!csiEntryByte(*p)) generalStep(*p);
          ++i;
          break;
        case S::csi_param: {
          i += consumeCsiParams(in.subspan(i));
          if (i < in.size() && parser.state_ == S::csi_param) {
            positions.current = in.data() + i;
            nextNonUtf8(in[i]);
            ++i;
          }
          break;
        }
        case S::osc_string:
          i = oscScan(in, i);
          break;
        case S::sos_pm_apc_string:
          i = apcScan(in, i);
          break;
        default:
          positions.current = p;
          nextNonUtf8(*p);
          ++i;
          break;
      }
    }
    return i;
  }

  static bool oscStPendingState(osc::Parser::State s) {
    return s == osc::Parser::State::s7501 || s == osc::Parser::State::s7577;
  }

  std::size_t oscScan(std::span<const std::uint8_t> in, std::size_t i) {
    std::size_t j = i;
    while (j < in.size() && in[j] >= 0x20) ++j;
    if (j > i) parser.osc_parser.nextSlice(in.subspan(i, j - i));
    if (j >= in.size()) return j;
    const std::uint8_t c = in[j];
    positions.current = in.data() + j;
    if (c == 0x1B) {
      if (oscStPendingState(parser.osc_parser.state)) {
        parser.osc_st_pending_ = true;
      } else if (osc::Command* cmd = parser.osc_parser.end(0x1B)) {
        oscDispatch(*cmd);
      }
      markStart();
      parser.clearSequence();
      parser.state_ = S::escape;
      return j + 1;
    }
    if (c == 0x07) {
      if (osc::Command* cmd = parser.osc_parser.end(0x07)) oscDispatch(*cmd);
      parser.state_ = S::ground;
      return j + 1;
    }
    nextNonUtf8(c);
    return j + 1;
  }

  std::size_t apcScan(std::span<const std::uint8_t> in, std::size_t i) {
    std::size_t j = i;
    while (j < in.size() && in[j] != 0x1B && in[j] != 0x18 && in[j] != 0x1A && in[j] < 0x80) ++j;
    if (j > i) handler.vt(Action{.tag = ActionTag::apc_put_slice, .bytes = in.subspan(i, j - i)});
    if (j >= in.size()) return j;
    const std::uint8_t c = in[j];
    positions.current = in.data() + j;
    if (c == 0x1B) {
      markStart();
      parser.clearSequence();
      parser.state_ = S::escape;
      handler.vt(Action{.tag = ActionTag::apc_end, .flag = true});
      return j + 1;
    }
    if (c == 0x9C) {
      parser.state_ = S::ground;
      handler.vt(Action{.tag = ActionTag::apc_end, .flag = true});
      return j + 1;
    }
    nextNonUtf8(c);
    return j + 1;
  }

  // ---- per-byte driver ----

  void generalStep(std::uint8_t c) {
    const auto actions = parser.next(c);
    for (const auto& a : actions) {
      if (a) applyParserAction(*a, c);
    }
    if ((c == 0x1B || c == 0x90 || c == 0x98 || c == 0x9B || c == 0x9D || c == 0x9E || c == 0x9F) &&
        parser.state_ != S::ground) {
      markStart();
    }
  }

  void applyParserAction(const Parser::Action& a, std::uint8_t c) {
    using T = Parser::Action::Tag;
    switch (a.tag) {
      case T::print: emitValue(ActionTag::print, a.value); break;
      case T::execute: execute(static_cast<std::uint8_t>(a.value)); break;
      case T::csi_dispatch: csiDispatch(a.csi); break;
      case T::esc_dispatch: escDispatch(a.esc); break;
      case T::osc_dispatch: oscDispatch(*a.osc); break;
      case T::dcs_hook: handler.vt(Action{.tag = ActionTag::dcs_hook, .dcs = a.dcs}); break;
      case T::dcs_put: emitValue(ActionTag::dcs_put, a.value); break;
      case T::dcs_unhook: emit(ActionTag::dcs_unhook); break;
      case T::apc_start: emit(ActionTag::apc_start); break;
      case T::apc_put: {
        const std::uint8_t b = static_cast<std::uint8_t>(a.value);
        handler.vt(Action{.tag = ActionTag::apc_put_slice, .bytes = std::span<const std::uint8_t>(&b, 1)});
        break;
      }
      case T::apc_end:
        handler.vt(Action{.tag = ActionTag::apc_end, .flag = c == 0x1B || c == 0x9C});
        break;
    }
  }

  // ---- CSI fast path ----

  // A byte in csi_param; false when the general step must take it.
  bool csiParamByte(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
      if (parser.params_idx_ < Parser::kMaxParams) {
        parser.param_acc_ = accumulate(parser.param_acc_, c);
        parser.param_acc_idx_ = 1;
      }
      return true;
    }
    if (c == ':' || c == ';') {
      separator(parser.params_idx_, parser.param_acc_, parser.param_acc_idx_, c);
      return true;
    }
    if (c >= 0x40 && c <= 0x7E) {
      csiDispatchFinal(c);
      return true;
    }
    if (c <= 0x0F) {
      execute(c);
      return true;
    }
    if (c <= 0x1F && c != 0x18 && c != 0x1A && c != 0x1B) return true;
    if (c == 0x18 || c == 0x1A) {
      parser.state_ = S::ground;
      return true;
    }
    if (c == 0x7F) return true;
    return false;
  }

  static std::uint16_t accumulate(std::uint16_t acc, std::uint8_t digit) {
    std::uint32_t v = static_cast<std::uint32_t>(acc) * 10;
    if (v > 65535) v = 65535;
    v += static_cast<std::uint32_t>(digit - '0');
    if (v > 65535) v = 65535;
    return static_cast<std::uint16_t>(v);
  }

  void separator(std::uint8_t& idx, std::uint16_t& acc, std::uint8_t& acc_idx, std::uint8_t c) {
    if (idx >= Parser::kMaxParams) return;
    parser.params_[idx] = acc;
    if (c == ':') parser.params_sep_ |= (1u << idx);
    ++idx;
    acc = 0;
    acc_idx = 0;
  }

  // The byte right after the CSI introducer; false when the general step
  // must take it.
  bool csiEntryByte(std::uint8_t c) {
    if (c == ';') {
      parser.state_ = S::csi_param;
      parser.params_[0] = 0;
      parser.params_idx_ = 1;
      return true;
    }
    if (c >= '0' && c <= '9') {
      parser.state_ = S::csi_param;
      parser.param_acc_ = static_cast<std::uint16_t>(c - '0');
      parser.param_acc_idx_ = 1;
      return true;
    }
    if (c >= '<' && c <= '?') {
      parser.state_ = S::csi_param;
      if (parser.intermediates_idx_ >= Parser::kMaxIntermediates) {
        parser_log::warn("parser", "invalid intermediates count");
      } else {
        parser.intermediates_[parser.intermediates_idx_++] = c;
      }
      return true;
    }
    if (c >= 0x40 && c <= 0x7E) {
      csiDispatchFinal(c);
      return true;
    }
    return false;
  }

  // Digits and separators from the front of `bytes`; dispatches a final
  // byte. Returns the bytes consumed (the final byte included).
  std::size_t consumeCsiParams(std::span<const std::uint8_t> bytes) {
    KEL_ASSERT(parser.state_ == S::csi_param);
    std::uint16_t acc = parser.param_acc_;
    std::uint8_t acc_idx = parser.param_acc_idx_;
    std::uint8_t idx = parser.params_idx_;
    auto store = [&] {
      parser.param_acc_ = acc;
      parser.param_acc_idx_ = acc_idx;
      parser.params_idx_ = idx;
    };
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      const std::uint8_t c = bytes[k];
      if (c >= '0' && c <= '9') {
        if (idx < Parser::kMaxParams) {
          acc = accumulate(acc, c);
          acc_idx = 1;
        }
      } else if (c == ':' || c == ';') {
        separator(idx, acc, acc_idx, c);
      } else if (c >= 0x40 && c <= 0x7E) {
        positions.current = bytes.data() + k;
        store();
        csiDispatchFinal(c);
        return k + 1;
      } else {
        store();
        return k;
      }
    }
    store();
    return bytes.size();
  }

  void csiDispatchFinal(std::uint8_t final) {
    parser.state_ = S::ground;
    if (parser.params_idx_ >= Parser::kMaxParams) return;
    if (parser.param_acc_idx_ != 0) {
      parser.params_[parser.params_idx_++] = parser.param_acc_;
      parser.param_acc_idx_ = 0;
      parser.param_acc_ = 0;
    }
    CSI csi{};
    csi.intermediates_ptr = parser.intermediates_.data();
    csi.intermediates_len = parser.intermediates_idx_;
    csi.params_ptr = parser.params_.data();
    csi.params_len = parser.params_idx_;
    csi.params_sep = parser.params_sep_;
    csi.final = final;
    if (final != 'm' && csi.params_sep != 0) {
      detail::logCsiSeparators(csi);
      return;
    }
    csiDispatch(csi);
  }

  // ---- C0, C1 and ESC ----

  void execute(std::uint8_t c) {
    if (c >= 0x80) {
      detail::logC1(c);
      Parser::Action::ESC esc{};
      esc.intermediates_ptr = nullptr;
      esc.intermediates_len = 0;
      esc.final = static_cast<std::uint8_t>(c - 0x40);
      escDispatch(esc);
      return;
    }
    switch (c) {
      case 0x00: case 0x01: case 0x02: return;
      case 0x05: emit(ActionTag::enquiry); return;
      case 0x07: emit(ActionTag::bell); return;
      case 0x08: emit(ActionTag::backspace); return;
      case 0x09: emitValue(ActionTag::horizontal_tab, 1); return;
      case 0x0A: case 0x0B: case 0x0C: emit(ActionTag::linefeed); return;
      case 0x0D: emit(ActionTag::carriage_return); return;
      case 0x0E: invoke(CharsetBank::GL, CharsetSlot::G1, false); return;
      case 0x0F: invoke(CharsetBank::GL, CharsetSlot::G0, false); return;
      default:
        if (c < 0x20) logInvalidC0(c);
        return;
    }
  }

  void invoke(CharsetBank bank, CharsetSlot slot, bool locking) {
    handler.vt(Action{.tag = ActionTag::invoke_charset, .flag = locking, .bank = bank, .slot = slot});
  }

  void escDispatch(const Parser::Action::ESC& esc) {
    const bool plain = esc.intermediates_len == 0;
    auto simple = [&](ActionTag t, std::string_view bad) {
      if (plain) {
        emit(t);
      } else {
        detail::logEsc(bad, esc);
      }
    };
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
      case 'Z':
        if (plain) {
          emitValue(ActionTag::device_attributes, 0);
        } else {
          detail::logEsc("unimplemented ESC callback: ", esc);
        }
        return;
      case 'c': simple(ActionTag::full_reset, "invalid full reset command: "); return;
      case '\\': return;
      case '0': case 'A': case 'B': configureCharset(esc); return;
      default: logUnimplementedEsc(esc); return;
    }
  }

  void configureCharset(const Parser::Action::ESC& esc) {
    const Charset cs = esc.final == '0' ? Charset::dec_special
                       : esc.final == 'A' ? Charset::british
                                          : Charset::ascii;
    const auto inter = esc.intermediates();
    if (inter.size() != 1) {
      detail::logCharsetIntermediates(inter);
      return;
    }
    CharsetSlot slot;
    switch (inter[0]) {
      case '(': slot = CharsetSlot::G0; break;
      case ')': slot = CharsetSlot::G1; break;
      case '*': slot = CharsetSlot::G2; break;
      case '+': slot = CharsetSlot::G3; break;
      default: detail::logCharsetIntermediates(inter); return;
    }
    handler.vt(Action{.tag = ActionTag::configure_charset, .slot = slot, .charset = cs});
  }

  // ---- OSC ----

  void oscDispatch(const osc::Command& cmd) {
    using C = osc::CommandTag;
    auto with = [&](ActionTag t) { handler.vt(Action{.tag = t, .osc = &cmd}); };
    switch (cmd.tag()) {
      case C::invalid: parser_log::warn("stream", "invalid OSC, should never happen"); return;
      case C::change_window_title: {
        const auto title = cmd.get<osc::ChangeWindowTitle>()->text;
        if (!detail::validUtf8(title)) {
          parser_log::warn("stream", "change title request: invalid utf-8, ignoring request");
          return;
        }
        with(ActionTag::window_title);
        return;
      }
      case C::change_window_icon: logIconIgnored(cmd.get<osc::ChangeWindowIcon>()->text); return;
      case C::semantic_prompt: with(ActionTag::semantic_prompt); return;
      case C::clipboard_contents: with(ActionTag::clipboard_contents); return;
      case C::report_pwd: with(ActionTag::report_pwd); return;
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
      case C::hyperlink_end: emit(ActionTag::end_hyperlink); return;
      case C::conemu_progress_report: with(ActionTag::progress_report); return;
      case C::kitty_clipboard_protocol: with(ActionTag::kitty_clipboard); return;
      case C::kitty_dnd_protocol: with(ActionTag::kitty_dnd); return;
      case C::unknown: with(ActionTag::unknown_sequence); return;
      case C::program_status: with(ActionTag::program_status); return;
      default: return;  // no effect and no log
    }
  }

  // ---- CSI dispatch ----

  void csiDispatch(const CSI& csi) {
    const auto params = csi.params();
    const auto inter = csi.intermediates();
    const std::size_t n = params.size();
    // One count: 1 without a parameter, else the parameter.
    auto count = [&](ActionTag t, std::string_view invalid, std::string_view with_inter,
                     bool zero_is_one = false, bool inter_log_form = false) {
      if (!inter.empty()) {
        if (inter_log_form) {
          detail::logCsi(with_inter, csi);
        } else {
          detail::logCsiIntermediates(with_inter, csi);
        }
        return false;
      }
      if (n >= 2) {
        detail::logCsi(invalid, csi);
        return false;
      }
      std::uint32_t v = n == 0 ? 1 : params[0];
      if (zero_is_one && v == 0) v = 1;
      emitValue(t, v);
      return true;
    };
    switch (csi.final) {
      case '@':
        count(ActionTag::insert_blanks, "invalid ICH command: ", "ignoring unimplemented CSI @: ", true, true);
        return;
      case 'A': case 'k':
        count(ActionTag::cursor_up, "invalid cursor up command: ",
              "ignoring unimplemented CSI A with intermediates: ");
        return;
      case 'B':
        count(ActionTag::cursor_down, "invalid cursor down command: ",
              "ignoring unimplemented CSI B with intermediates: ");
        return;
      case 'C':
        count(ActionTag::cursor_right, "invalid cursor right command: ",
              "ignoring unimplemented CSI C with intermediates: ");
        return;
      case 'D': case 'j':
        count(ActionTag::cursor_left, "invalid cursor left command: ",
              "ignoring unimplemented CSI D with intermediates: ");
        return;
      case 'E':
        if (count(ActionTag::cursor_down, "invalid cursor next line command: ",
                  "ignoring unimplemented CSI E with intermediates: ")) {
          emit(ActionTag::carriage_return);
        }
        return;
      case 'F':
        if (count(ActionTag::cursor_up, "invalid cursor previous line command: ",
                  "ignoring unimplemented CSI F with intermediates: ")) {
          emit(ActionTag::carriage_return);
        }
        return;
      case 'G': case '`':
        count(ActionTag::cursor_col, "invalid HPA command: ",
              "ignoring unimplemented CSI G with intermediates: ");
        return;
      case 'H': case 'f':
        if (!inter.empty()) {
          detail::logCsiIntermediates("ignoring unimplemented CSI H with intermediates: ", csi);
        } else if (n >= 3) {
          detail::logCsi("invalid CUP command: ", csi);
        } else {
          Action a = detail::blankAction(ActionTag::cursor_pos);
          a.value = n >= 1 ? params[0] : 1u;
          a.value2 = n >= 2 ? params[1] : 1u;
          handler.vt(a);
        }
        return;
      case 'I':
        count(ActionTag::horizontal_tab, "invalid horizontal tab command: ",
              "ignoring unimplemented CSI I with intermediates: ");
        return;
      case 'J': eraseDisplay(csi); return;
      case 'K': eraseLine(csi); return;
      case 'L':
        count(ActionTag::insert_lines, "invalid IL command: ",
              "ignoring unimplemented CSI L with intermediates: ");
        return;
      case 'M':
        count(ActionTag::delete_lines, "invalid DL command: ",
              "ignoring unimplemented CSI M with intermediates: ");
        return;
      case 'P':
        count(ActionTag::delete_chars, "invalid delete characters command: ",
              "ignoring unimplemented CSI P with intermediates: ");
        return;
      case 'S':
        count(ActionTag::scroll_up, "invalid scroll up command: ",
              "ignoring unimplemented CSI S with intermediates: ");
        return;
      case 'T':
        count(ActionTag::scroll_down, "invalid scroll down command: ",
              "ignoring unimplemented CSI T with intermediates: ");
        return;
      case 'X':
        count(ActionTag::erase_chars, "invalid erase characters command: ",
              "ignoring unimplemented CSI X with intermediates: ");
        return;
      case 'Z':
        count(ActionTag::horizontal_tab_back, "invalid horizontal tab back command: ",
              "ignoring unimplemented CSI Z with intermediates: ");
        return;
      case 'a':
        count(ActionTag::cursor_col_relative, "invalid HPR command: ",
              "ignoring unimplemented CSI a with intermediates: ");
        return;
      case 'b':
        count(ActionTag::print_repeat, "invalid print repeat command: ",
              "ignoring unimplemented CSI b with intermediates: ");
        return;
      case 'd':
        count(ActionTag::cursor_row, "invalid VPA command: ",
              "ignoring unimplemented CSI d with intermediates: ");
        return;
      case 'e':
        count(ActionTag::cursor_row_relative, "invalid VPR command: ",
              "ignoring unimplemented CSI e with intermediates: ");
        return;
      case 'W': tabControl(csi); return;
      case 'g': tabClear(csi); return;
      case '}': columnsOrStatus(csi); return;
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

  void setResetMode(const CSI& csi) {
    const auto inter = csi.intermediates();
    bool ansi;
    if (inter.empty()) {
      ansi = true;
    } else if (inter.size() == 1 && inter[0] == '?') {
      ansi = false;
    } else {
      detail::logCsi("invalid set mode command: ", csi);
      return;
    }
    for (std::uint16_t p : csi.params()) {
      if (auto m = modes::modeFromInt(p, ansi)) {
        emitValue(csi.final == 'h' ? ActionTag::set_mode : ActionTag::reset_mode, modeId(*m));
      } else {
        logUnimplementedMode(p);
      }
    }
  }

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
      if (auto m = modes::modeFromInt(params[0], ansi_rq)) {
        emitValue(ActionTag::request_mode, modeId(*m));
      } else {
        handler.vt(Action{.tag = ActionTag::request_mode_unknown, .value = params[0], .flag = ansi_rq});
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '!') {
      if (params.empty()) {
        emit(ActionTag::soft_reset);
      } else {
        detail::logCsi("invalid DECSTR command: ", csi);
      }
      return;
    }
    detail::logCsiIntermediates("ignoring unimplemented CSI p with intermediates: ", csi);
  }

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
    if (inter[0] == '?') {
      if (inter.size() == 1 && params.size() == 1 &&
          (params[0] == 6 || params[0] == 996 || params[0] == 998)) {
        emitValue(ActionTag::device_status, 0x8000u | params[0]);
      } else {
        detail::logCsi("invalid device status report command: ", csi);
      }
      return;
    }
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

  void windowOp(const CSI& csi) {
    const auto params = csi.params();
    if (!csi.intermediates().empty()) {
      detail::logCsi("ignoring unimplemented CSI t with intermediates: ", csi);
      return;
    }
    if (params.empty()) {
      fmt::memory_buffer b;
      formatCsi(b, csi);
      parser_log::error("stream", "ignoring CSI t with no parameters: {}", std::string_view(b.data(), b.size()));
      return;
    }
    const std::uint16_t op = params[0];
    switch (op) {
      case 8:
        if (params.size() >= 4) {
          detail::logCsi("ignoring CSI 8 t with extra parameters: ", csi);
        } else {
          handler.vt(Action{.tag = ActionTag::resize_window,
                            .value = params.size() >= 2 ? params[1] : 0u,
                            .value2 = params.size() >= 3 ? params[2] : 0u});
        }
        return;
      case 14: case 16: case 18: case 19: case 21:
        if (params.size() == 1) {
          emitValue(ActionTag::size_report, op);
        } else {
          detail::logCsi(fmt::format("ignoring CSI {} t with extra parameters: ", op), csi);
        }
        return;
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
    auto at = [&](std::size_t i) -> std::uint16_t { return i < params.size() ? params[i] : 0; };
    if (inter.size() == 1 && inter[0] == '*') {
      if (params.size() >= 7) {
        detail::logCsi("invalid DECRQCRA command: ", csi);
        return;
      }
      handler.vt(Action{.tag = ActionTag::request_xt_checksum, .value = at(0),
                        .rect = {at(2), at(3), at(4), at(5)}});
      return;
    }
    if (inter.size() == 1 && inter[0] == '#') {
      if (params.size() >= 2) {
        detail::logCsi("invalid XTCHECKSUM command: ", csi);
        return;
      }
      emitValue(ActionTag::xt_checksum_extension, at(0) & 0x1Fu);
      return;
    }
    detail::logCsi("ignoring unimplemented CSI y: ", csi);
  }

  // ---- attributes, margins, cursor style, keyboard protocols ----

  void attributes(const CSI& csi) {
    const auto inter = csi.intermediates();
    const auto params = csi.params();
    if (inter.empty()) {
      Action a = detail::blankAction(ActionTag::set_attributes);
      a.csi = csi;
      handler.vt(a);
      return;
    }
    if (inter.size() == 1 && inter[0] == '>') {
      using F = ModifyKeyFormat;
      F f = F::legacy;
      if (!params.empty()) {
        const std::uint16_t p = params[0];
        if ((p != 0 && p != 1 && p != 2 && p != 4) || params.size() >= 3) {
          detail::logCsi("invalid setModifyKeyFormat: ", csi);
          return;
        }
        f = p == 0 ? F::legacy : p == 1 ? F::cursor_keys : p == 2 ? F::function_keys : F::other_keys_none;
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

  void margins(ActionTag t, std::string_view invalid, const CSI& csi) {
    const auto params = csi.params();
    if (params.size() >= 3) {
      detail::logCsi(invalid, csi);
      return;
    }
    handler.vt(Action{.tag = t, .value = params.size() >= 1 ? params[0] : 0u,
                      .value2 = params.size() >= 2 ? params[1] : 0u});
  }

  void modeList(ActionTag t, std::string_view unimplemented, const CSI& csi) {
    for (std::uint16_t p : csi.params()) {
      if (auto m = modes::modeFromInt(p, false)) {
        emitValue(t, modeId(*m));
      } else {
        parser_log::warn("stream", "{}{}", unimplemented, p);
      }
    }
  }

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
      if (params.empty()) {
        emit(ActionTag::left_and_right_margin_ambiguous);
      } else {
        margins(ActionTag::left_and_right_margin, "invalid DECSLRM command: ", csi);
      }
      return;
    }
    if (inter.size() == 1 && inter[0] == '>') {
      if (params.empty() || (params.size() == 1 && params[0] <= 1)) {
        handler.vt(Action{.tag = ActionTag::mouse_shift_capture, .flag = !params.empty() && params[0] == 1});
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
    if (inter.empty()) {
      emit(ActionTag::restore_cursor);
      return;
    }
    if (inter.size() >= 2) {
      detail::logCsi("ignoring unimplemented CSI u: ", csi);
      return;
    }
    switch (inter[0]) {
      case '?': emit(ActionTag::kitty_keyboard_query); return;
      case '>':
        if (params.size() == 1 && params[0] >= 32) {
          detail::logCsi("invalid pushKittyKeyboard command: ", csi);
        } else {
          emitValue(ActionTag::kitty_keyboard_push, params.size() == 1 ? params[0] : 0u);
        }
        return;
      case '<': emitValue(ActionTag::kitty_keyboard_pop, params.size() == 1 ? params[0] : 1u); return;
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
    if (inter.empty()) return false;
    if (inter.size() == 1 && inter[0] == '?') return true;
    return std::nullopt;
  }

  void eraseDisplay(const CSI& csi) {
    const auto prot = protectedFlag(csi.intermediates());
    const auto params = csi.params();
    std::optional<ActionTag> t;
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
    a.flag = *prot;
    handler.vt(a);
  }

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
    handler.vt(a);
  }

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
    if (params.empty()) {
      emit(ActionTag::tab_clear_current);
      return;
    }
    if (params.size() >= 2) {
      detail::logCsi("invalid tab clear command: ", csi);
      return;
    }
    const std::uint16_t v = params[0];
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
    if (inter.size() == 1 && inter[0] == '$' && params.size() == 1 && params[0] <= 1) {
      emitValue(ActionTag::active_status_display, params[0]);
      return;
    }
    detail::logCsi("unimplemented CSI callback: ", csi);
  }
};

}  // namespace kel::terminal::stream
