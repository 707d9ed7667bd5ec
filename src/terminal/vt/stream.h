// The VT stream: turns the bytes a program writes to its terminal into
// actions on a handler. One stream per terminal (and one per history screen
// or program-capturing handler); it is a template over its handler, which
// must satisfy `StreamHandler`.
//
// `nextSlice` takes chunks of any size. Printable text in ground state is
// decoded in bulk and printed in runs, CSI parameters are scanned without the
// parser's table, OSC and APC payloads move in runs; every other byte goes
// through the per-byte driver `nextNonUtf8`. The driver and those fast paths
// are inline; what a finished ESC, OSC or CSI sequence means is decided out
// of line, once for every handler (`dispatchCsi` and its siblings, in
// stream_dispatch.cpp), and the handler runs the actions that come back.
// Everything unfinished at the end
// of a slice (sequence, string, UTF-8 code point) carries over, so splitting
// the same bytes differently gives the same actions. Rejected input never
// fails the stream: it logs at most one line (scope "stream") and does
// nothing.
//
// Runs on the one thread that feeds the terminal; no locks. The only shared
// state is the process-wide once-only warning table.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The decimal digits at the front of the eight bytes at `p`: how many (0 to
// 8) and, when fewer than eight, their value. Eight bytes at a time (SWAR):
// a byte is a digit when it is 0x30-0x39, found for all eight at once, and
// the digits, moved to the top of the word, are combined in three multiplies.
struct DigitRun {
  unsigned len = 0;
  std::uint32_t value = 0;
};
// The eight bytes at `p`, little-endian, with '0' taken from each.
inline std::uint64_t digitWord(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w ^ 0x3030303030303030ull;
}
// A nonzero high nibble in each byte of `x` (a digit word) that is not a
// digit: not 0x30-0x3F, or (adding 6 carries into it) 0x3A-0x3F.
inline std::uint64_t nonDigitNibbles(std::uint64_t x) {
  return (x | ((x & 0x7F7F7F7F7F7F7F7Full) + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
}
// The value of the first `len` (1 to 8) digits of a digit word.
inline std::uint32_t digitsValue(std::uint64_t x, unsigned len) {
  // Bytes are little-endian: the first digit is the lowest byte, so the
  // digits move up by the bytes they lack to eight, zeros in front.
  std::uint64_t d = (x & (~std::uint64_t{0} >> (64 - 8 * len))) << (8 * (8 - len));
  d = (d * 2561) >> 8;  // pairs: 10 * 256 + 1
  d = ((d & 0x00FF00FF00FF00FFull) * 6553601) >> 16;  // fours: 100 * 65536 + 1
  d = ((d & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;  // eights: 10000 * 2^32 + 1
  return static_cast<std::uint32_t>(d);
}
inline DigitRun digitRun8(const std::uint8_t* p) {
  const std::uint64_t x = digitWord(p);
  const std::uint64_t nondigit = nonDigitNibbles(x);
  if (nondigit == 0) return {8, 0};
  const auto len = static_cast<unsigned>(std::countr_zero(nondigit)) / 8;
  if (len == 0) return {0, 0};
  return {len, digitsValue(x, len)};
}

// Bit i set for each byte i of the eight at `p` that is not a digit, and
// for each that is ";". Exact byte tests without carries between bytes; the
// top bit of each byte is gathered into one byte by a multiply.
struct ParamBytes {
  unsigned other = 0;  // neither a digit nor ";"
  unsigned semi = 0;
};
inline unsigned gatherTopBits(std::uint64_t hi) {
  return static_cast<unsigned>(((hi >> 7) * 0x0102040810204080ull) >> 56);
}
inline ParamBytes paramBytes8(const std::uint8_t* p) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kTop = 0x8080808080808080ull;
  const std::uint64_t x = digitWord(p);
  // A nibble in bits 4-7 moved to 3-6 and raised into bit 7 when nonzero.
  const std::uint64_t nondigit = ((nonDigitNibbles(x) >> 1) + kLow7) & kTop;
  const std::uint64_t s = x ^ 0x0B0B0B0B0B0B0B0Bull;  // zero where the byte is ";"
  const std::uint64_t semi = ~(((s & kLow7) + kLow7) | s) & kTop;
  return {gatherTopBits(nondigit & ~semi), gatherTopBits(semi)};
}
// The same for the sixteen bytes at `p`.
inline ParamBytes paramBytes16(const std::uint8_t* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i semi = _mm_cmpeq_epi8(v, _mm_set1_epi8(';'));
  const auto semi_bits = static_cast<unsigned>(_mm_movemask_epi8(semi));
  const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(digit));
  return {~(digit_bits | semi_bits) & 0xFFFFu, semi_bits};
#else
  const ParamBytes lo = paramBytes8(p);
  const ParamBytes hi = paramBytes8(p + 8);
  return {lo.other | hi.other << 8, lo.semi | hi.semi << 8};
#endif
}
}  // namespace detail

// The actions one parsed sequence turns into: at most two, and for the mode
// lists of SM/RM and XTSAVE/XTRESTORE the rule that turns each parameter into
// one more. Rejected sequences log here and come back empty. Out of line, so
// the dispatch is compiled once for every handler.
struct Dispatch {
  struct ModeList {
    ActionTag tag;
    bool ansi = false;
    // The warning for a parameter naming no mode; empty: the once-only
    // unimplemented-mode report.
    std::string_view unimplemented;
  };
  std::array<Action, 2> actions;
  std::uint8_t count = 0;
  std::optional<ModeList> mode_list;
};
Dispatch dispatchEsc(const Parser::Action::ESC& esc);
Dispatch dispatchOsc(const osc::Command& cmd);
Dispatch dispatchCsi(const Parser::Action::CSI& csi);
// The action of one parameter of a mode list, or nothing (logged).
std::optional<Action> modeListAction(const Dispatch::ModeList& list, std::uint16_t param);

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
        // A whole CSI of digits and ";" that ends within reach is read at
        // once, with no stop in the escape, entry or parameter states.
        if (in.size() - i > kCsiReach && in[i] == '[' && !parser.osc_st_pending_) {
          if (const std::size_t used = csiWhole(in.data() + i + 1)) {
            i += 1 + used;
            continue;
          }
        }
        // ESC [ and a digit or separator, the start of nearly every CSI of
        // real output, goes straight to the parameters: the same steps the
        // escape and entry states take, without a trip through each.
        if (i + 1 < in.size() && in[i] == '[' && !parser.osc_st_pending_) {
          const std::uint8_t c = in[i + 1];
          if (static_cast<std::uint8_t>(c - '0') < 10 || c == ';') {
            positions.current = in.data() + i + 1;
            parser.state_ = S::csi_entry;
            csiEntryByte(c);
            i += 2;
          }
        }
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
    // One scan finds the end of each run of printable ASCII, which goes to
    // the handler as bytes; a control there executes, DEL is ignored (it is
    // no character in ground: ECMA-48, the VT100 and xterm ignore it there,
    // and only a 96-character set in GL would give it a glyph, and none can
    // be designated); non-ASCII text decodes to code points up to the next
    // ESC, long ASCII run, unfinished or ill-formed sequence.
    while (i < in.size() && parser.state_ == S::ground) {
      const std::size_t j = i + simd::vt::firstControlDelOrHigh(in.data() + i, in.size() - i);
      if (j > i) handler.vtPrintAscii(in.subspan(i, j - i));
      i = j;
      if (i == in.size() || in[i] == 0x1B) break;
      if (in[i] < 0x80) {
        // CR LF, the end of nearly every line of output, as one step.
        if constexpr (requires { handler.vtCarriageReturnLinefeed(); }) {
          if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            positions.current = in.data() + i + 1;
            handler.vtCarriageReturnLinefeed();
            i += 2;
            continue;
          }
        }
        if (in[i] != 0x7F) {
          positions.current = in.data() + i;
          execute(in[i]);
        }
        ++i;
        continue;
      }
      const auto rest = in.subspan(i);
      const auto r = simd::vt::utf8DecodeUntilControlSeq(rest, cps);
      if (r.consumed == 0) break;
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

  // ASCII text: runs of printable bytes to the handler, controls executed,
  // DEL ignored (as above).
  void printAsciiText(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t j = i + simd::vt::firstControlOrDel(text.data() + i, text.size() - i);
      if (j > i) handler.vtPrintAscii(text.subspan(i, j - i));
      if (j == text.size()) return;
      if (text[j] != 0x7F) {
        positions.current = text.data() + j;
        execute(text[j]);
      }
      i = j + 1;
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

  // The bytes after "ESC [" that csiWhole reads: a window of 32 and the
  // eight bytes of a number that starts in it.
  static constexpr std::size_t kCsiReach = 40;

  // A CSI whose parameters are digits and ";" only, with its final byte
  // among the 32 bytes at `p` (after "ESC [", kCsiReach bytes readable):
  // its parameters stored as the parameter states store them and the
  // sequence dispatched. Returns the bytes used (the final byte included),
  // or 0, having changed nothing, for the state machine to take it:
  // anything else in the window (a private marker, an intermediate, a
  // colon, a control), no final byte in it, a number of nine digits or
  // more, or more parameters than the parser keeps.
  std::size_t csiWhole(const std::uint8_t* p) {
    // One digit and the final byte ("0m", "1m", "2K"), half the sequences
    // of coloured output, without classifying the window.
    if (const auto d = static_cast<std::uint8_t>(p[0] - '0'); d < 10 && p[1] >= 0x40 && p[1] <= 0x7E) {
      parser.params_[0] = d;
      parser.params_idx_ = 1;
      parser.state_ = S::ground;
      positions.current = p + 1;
      csiDispatchPlain(p[1], 1);
      return 2;
    }
    // No parameters at all ("K", "m", "H"): the erase and the reset after
    // nearly every cursor-addressed word. introducer() left none stored.
    if (p[0] >= 0x40 && p[0] <= 0x7E) {
      parser.state_ = S::ground;
      positions.current = p;
      csiDispatchPlain(p[0], 0);
      return 1;
    }
    if (const std::size_t used = csiCursorPos(p)) return used;
    const detail::ParamBytes b = detail::paramBytes16(p);
    std::uint32_t other = b.other;
    std::uint32_t semi = b.semi;
    if (other == 0) {
      // Most sequences end in the first sixteen bytes; a direct colour of
      // three-digit components needs the next.
      const detail::ParamBytes next = detail::paramBytes16(p + 16);
      if (next.other == 0) return 0;
      other = next.other << 16;
      semi |= next.semi << 16;
    }
    const auto f = static_cast<unsigned>(std::countr_zero(other));
    const std::uint8_t final = p[f];
    if (final < 0x40 || final > 0x7E) return 0;
    std::uint32_t seps = semi & ((std::uint32_t{1} << f) - 1);
    // 24 separators leave no room for the last parameter: the state machine
    // drops the sequence. They need 24 bytes before the final one; counting
    // only then keeps the count (a library call without the popcnt
    // instruction) off every other sequence.
    if (f >= Parser::kMaxParams && std::popcount(seps) >= static_cast<int>(Parser::kMaxParams)) return 0;
    // Each ";" ends a parameter (empty: 0); the final byte ends one only
    // when digits precede it.
    std::uint8_t count = 0;
    for (unsigned start = 0;;) {
      const unsigned end = seps != 0 ? static_cast<unsigned>(std::countr_zero(seps)) : f;
      const unsigned len = end - start;
      if (len > 8) return 0;
      if (end == f && len == 0) break;
      std::uint32_t v = 0;
      if (len != 0) v = detail::digitsValue(detail::digitWord(p + start), len);
      parser.params_[count++] = static_cast<std::uint16_t>(v < 65535 ? v : 65535);
      if (end == f) break;
      seps &= seps - 1;
      start = end + 1;
    }
    // introducer() cleared the rest of the sequence.
    parser.params_idx_ = count;
    parser.state_ = S::ground;
    positions.current = p + f;
    csiDispatchPlain(final, count);
    return f + 1;
  }

  // "row;col H" with one or two digits each, the cursor addressing of a
  // full-screen program, in straight-line code: the digits found in one
  // word and the numbers read without a branch on their lengths (which
  // change at random from one sequence to the next). Dispatches as
  // csiWhole would and returns the bytes used, or 0, having changed
  // nothing, for any other sequence.
  std::size_t csiCursorPos(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Digits become 0-9; a byte's bit 7 is then set exactly when it was no
    // digit (no carry crosses a byte: the add sees seven bits each).
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t x = w ^ (kOnes * '0');
    const std::uint64_t nondigit = (((x & (kOnes * 0x7F)) + kOnes * 0x76) | x) & (kOnes * 0x80);
    const auto len1 = static_cast<unsigned>(std::countr_zero(nondigit)) / 8;  // 0-8
    // Past the first number and its separator; the top byte stands for the
    // end of the word.
    const unsigned second = len1 + 1 < 8 ? len1 + 1 : 7;
    const auto len2 =
        static_cast<unsigned>(std::countr_zero((nondigit >> (8 * second)) | (std::uint64_t{0x80} << 56))) / 8;
    const unsigned end = second + len2;
    const bool shape = (len1 - 1 < 2) & (len2 - 1 < 2) & (end < 8);
    if (!shape || p[len1] != ';' || p[end] != 'H') return 0;
    auto digit = [x](unsigned i) { return static_cast<std::uint32_t>((x >> (8 * i)) & 0xF); };
    // One digit or two: 1 or 0 times the step from the first digit's value
    // to the two digits' (a multiply, where a select became a branch).
    const std::uint32_t row = digit(0) + (len1 >> 1) * (digit(0) * 9 + digit(1));
    const std::uint32_t col = digit(second) + (len2 >> 1) * (digit(second) * 9 + digit(second + 1));
    parser.params_[0] = static_cast<std::uint16_t>(row);
    parser.params_[1] = static_cast<std::uint16_t>(col);
    parser.params_idx_ = 2;
    parser.state_ = S::ground;
    positions.current = p + end;
    if constexpr (requires { handler.vtCursorPos(1u, 1u); }) {
      handler.vtCursorPos(row, col);
    } else {
      csiDispatchPlain('H', 2);
    }
    return end + 1;
  }

  // A CSI without intermediates or colons, its `count` parameters in the
  // parser: what csiDispatch does with it, without building the sequence
  // unless the table must decide.
  void csiDispatchPlain(std::uint8_t final, std::uint8_t count) {
    if (csiDirect(final, std::span<const std::uint16_t>(parser.params_.data(), count), 0)) return;
    csiDispatchPlainTable(final, count);
  }
  // Out of line, so the short paths above stay in line in csiWhole.
  [[gnu::noinline]] void csiDispatchPlainTable(std::uint8_t final, std::uint8_t count) {
    CSI csi{};
    csi.intermediates_ptr = parser.intermediates_.data();
    csi.params_ptr = parser.params_.data();
    csi.params_len = count;
    csi.final = final;
    run(dispatchCsi(csi), csi.params());
  }

  // The commonest sequences of real output without intermediates, SGR, EL
  // and CUP, straight to a handler that has their direct entries, as the
  // dispatch table would answer them; false, having done nothing, when the
  // table must decide (a handler without the entry, or parameters the short
  // path does not take).
  bool csiDirect(std::uint8_t final, std::span<const std::uint16_t> params, std::uint32_t params_sep) {
    switch (final) {
      case 'm':
        if constexpr (requires { handler.vtSetAttributes(params, params_sep); }) {
          handler.vtSetAttributes(params, params_sep);
          return true;
        }
        return false;
      case 'K':
        if constexpr (requires { handler.vtEraseLine(std::uint16_t{0}); }) {
          if (params.empty()) {
            handler.vtEraseLine(0);
            return true;
          }
          if (params.size() == 1 && params[0] <= 2) {
            handler.vtEraseLine(params[0]);
            return true;
          }
        }
        return false;
      case 'H':
      case 'f':
        if constexpr (requires { handler.vtCursorPos(1u, 1u); }) {
          if (params.size() < 3) {
            handler.vtCursorPos(params.size() >= 1 ? params[0] : 1u, params.size() >= 2 ? params[1] : 1u);
            return true;
          }
        }
        return false;
      default:
        return false;
    }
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
    const std::size_t n = bytes.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::uint8_t c = bytes[k];
      if (static_cast<std::uint8_t>(c - '0') < 10) {
        // A number of up to seven digits that starts here and ends within
        // eight bytes is read without a branch per digit.
        if (acc == 0 && k + 8 <= n) {
          const detail::DigitRun run = detail::digitRun8(bytes.data() + k);
          if (run.len < 8) {
            if (idx < Parser::kMaxParams) {
              acc = static_cast<std::uint16_t>(run.value < 65535 ? run.value : 65535);
              acc_idx = 1;
            }
            k += run.len - 1;
            continue;
          }
        }
        // A whole number at once: v * 10 + digit stays far inside 32 bits, so
        // one clamp per digit gives what clamping after each step gives.
        std::uint32_t v = acc;
        std::size_t e = k;
        do {
          v = v * 10 + static_cast<std::uint32_t>(c - '0');
          if (v > 65535) v = 65535;
          ++e;
        } while (e < n && static_cast<std::uint8_t>((c = bytes[e]) - '0') < 10);
        if (idx < Parser::kMaxParams) {
          acc = static_cast<std::uint16_t>(v);
          acc_idx = 1;
        }
        k = e - 1;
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
      run(dispatchEsc(esc), {});
      return;
    }
    switch (c) {
      case 0x00: case 0x01: case 0x02: return;
      case 0x05: emit(ActionTag::enquiry); return;
      case 0x07: emit(ActionTag::bell); return;
      case 0x08: emit(ActionTag::backspace); return;
      case 0x09: emitValue(ActionTag::horizontal_tab, 1); return;
      case 0x0A: case 0x0B: case 0x0C:
        if constexpr (requires { handler.vtLinefeed(); }) handler.vtLinefeed();
        else emit(ActionTag::linefeed);
        return;
      case 0x0D:
        if constexpr (requires { handler.vtCarriageReturn(); }) handler.vtCarriageReturn();
        else emit(ActionTag::carriage_return);
        return;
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

  // ---- dispatch of parsed sequences (stream_dispatch.cpp) ----

  void run(const Dispatch& d, std::span<const std::uint16_t> params) {
    for (std::uint8_t i = 0; i < d.count; ++i) handler.vt(d.actions[i]);
    if (d.mode_list) {
      for (std::uint16_t p : params) {
        if (auto m = modeListAction(*d.mode_list, p)) handler.vt(*m);
      }
    }
  }
  void escDispatch(const Parser::Action::ESC& esc) { run(dispatchEsc(esc), {}); }
  void oscDispatch(const osc::Command& cmd) { run(dispatchOsc(cmd), {}); }
  void csiDispatch(const CSI& csi) {
    if (csi.intermediates_len == 0 && csiDirect(csi.final, csi.params(), csi.params_sep)) return;
    run(dispatchCsi(csi), csi.params());
  }
};

}  // namespace kel::terminal::stream
