/*
 * Recognises the number of an OSC string digit by digit, captures the body after the semicolon and
 * turns both into a Command. nextSlice may get the string in pieces of any size: digits move the
 * state, the semicolon opens a capture, and from then on whole slices go to writeSlice. end then
 * either emits an Unknown, gives nothing, or picks the command parser by state. The capture lives
 * in the inline buffer or in allocated memory, and reset frees it and readies the parser for the
 * next string.
 */
#include "terminal/vt/osc.h"

#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "base/utf8.h"
#include "terminal/vt/osc/parsers/change_window_icon.h"
#include "terminal/vt/osc/parsers/clipboard_operation.h"
#include "terminal/vt/osc/parsers/hyperlink.h"
#include "terminal/vt/osc/parsers/iterm2.h"
#include "terminal/vt/osc/parsers/kel_session.h"
#include "terminal/vt/osc/parsers/kitty_clipboard_protocol.h"
#include "terminal/vt/osc/parsers/kitty_desktop_notification.h"
#include "terminal/vt/osc/parsers/kitty_dnd_protocol.h"
#include "terminal/vt/osc/parsers/mouse_shape.h"
#include "terminal/vt/osc/parsers/osc9.h"
#include "terminal/vt/osc/parsers/report_pwd.h"
#include "terminal/vt/osc/parsers/rxvt_extension.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc {
namespace {

using S = Parser::State;

// Indexed by State, so the order must follow the enum; the assertion below checks only the count.
// Each leading part of a number needs an entry too: 1337 is reached through 1, 13 and 133. A new
// number also needs a place in captureKind and runCommandParser, or in isPrefixOnly if it only
// leads to longer ones.
constexpr std::string_view kStateNames[] = {
    "", "", "", "",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "30", "300", "3008", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "21", "22",
    "52", "55", "66", "72", "75", "750", "7501", "757", "7577", "77", "99", "772", "7727",
    "104", "105", "110", "111", "112", "113", "114", "115", "116", "117", "118", "119",
    "133", "552", "777", "1337", "5522",
};
constexpr std::size_t kStateCount = sizeof(kStateNames) / sizeof(kStateNames[0]);
static_assert(kStateCount == static_cast<std::size_t>(S::s5522) + 1);

// The digit state after `s` reads digit `c`: the state named by the digits
// so far plus c, where such a state exists. The names are exactly the
// transitions of the number recogniser.
std::optional<S> digitStep(S s, std::uint8_t c) {
  if (c < '0' || c > '9') return std::nullopt;
  std::string_view prefix = s == S::start ? std::string_view{} : kStateNames[static_cast<int>(s)];
  char name[5];
  // Names have at most four digits, so name never overflows and a fifth digit has no state.
  if (prefix.size() >= 4) return std::nullopt;
  if (!prefix.empty()) std::memcpy(name, prefix.data(), prefix.size());
  name[prefix.size()] = static_cast<char>(c);
  std::string_view want(name, prefix.size() + 1);
  // The first four entries are states without digits and must not match.
  for (std::size_t i = 4; i < kStateCount; ++i) {
    if (kStateNames[i] == want) return static_cast<S>(i);
  }
  return std::nullopt;
}

enum class CaptureKind { none, fixed, colour, growable, resume };

CaptureKind captureKind(S s) {
  switch (s) {
    case S::s0: case S::s1: case S::s2: case S::s7: case S::s8: case S::s9: case S::s22:
    case S::s133: case S::s777: case S::s1337: case S::s3008:
      return CaptureKind::fixed;
    case S::s4: case S::s5: case S::s10: case S::s11: case S::s12: case S::s13: case S::s14:
    case S::s15: case S::s16: case S::s17: case S::s18: case S::s19: case S::s21:
    case S::s104: case S::s105: case S::s110: case S::s111: case S::s112: case S::s113:
    case S::s114: case S::s115: case S::s116: case S::s117: case S::s118: case S::s119:
      return CaptureKind::colour;
    case S::s52: case S::s66: case S::s72: case S::s99: case S::s5522: case S::s7501:
    case S::s7727:
      return CaptureKind::growable;
    case S::s7577:
      return CaptureKind::resume;
    // Covers numbers that take no body here; nextSlice must not call startCapture for them.
    default:
      return CaptureKind::none;
  }
}

bool isPrefixOnly(S s) {
  switch (s) {
    case S::s3: case S::s6: case S::s30: case S::s300: case S::s55: case S::s552: case S::s75:
    case S::s750: case S::s757: case S::s77:
      return true;
    default:
      return false;
  }
}

bool isColour(S s) { return captureKind(s) == CaptureKind::colour; }

}  // namespace

Parser::Parser(datastruct::Allocator* a, std::size_t max_alloc, std::size_t unknown_max)
    : alloc(a), max_allocating_bytes(max_alloc), unknown_max_bytes(unknown_max) {}

// The destructor may free the capture, so the allocator must outlive the parser.
Parser::~Parser() { reset(); }

std::string_view Parser::stateName(State s) {
  auto i = static_cast<std::size_t>(s);
  return i < kStateCount ? kStateNames[i] : std::string_view{};
}

void Parser::reset() {
  // A fixed capture points at the parser's own buffer and must not reach the allocator. cap is
  // passed as the block's size, so it has to follow each reallocation.
  if (capture && capture->mode == Capture::Mode::allocating && capture->data != nullptr) {
    KEL_ASSERT(alloc != nullptr);
    alloc->free(capture->data, capture->cap, 1);
  }
  capture.reset();
  // Destroying the payload releases colour request lists.
  command.value.emplace<Invalid>();
  state = State::start;
}

void Parser::startFixed(std::size_t capacity) {
  capture = Capture{Capture::Mode::fixed, buffer, 0, capacity, capacity};
}

bool Parser::startAllocating(std::size_t first, std::size_t max_bytes) {
  std::uint8_t* data = nullptr;
  // With a first size of 0 the capture starts without memory; grow and the NUL helpers then
  // allocate instead of remapping.
  if (first > 0) {
    data = static_cast<std::uint8_t*>(alloc->alloc(first, 1));
    if (data == nullptr) return false;
  }
  capture = Capture{Capture::Mode::allocating, data, 0, first, max_bytes};
  return true;
}

void Parser::startCapture() {
  switch (captureKind(state)) {
    case CaptureKind::fixed:
      startFixed(kInlineSize);
      return;
    case CaptureKind::colour:
      // Without an allocator a colour request is given up here, before its body is captured.
      if (alloc == nullptr) {
        parser_log::warn("osc", "An allocator is required to process OSC {} but none was provided.",
                         stateName(state));
        state = State::invalid;
        return;
      }
      startFixed(kInlineSize);
      return;
    case CaptureKind::growable:
    case CaptureKind::resume: {
      std::size_t max = max_allocating_bytes;
      // This one number gets a lower limit even when the parser's own setting is higher.
      if (captureKind(state) == CaptureKind::resume) max = std::min<std::size_t>(max, 4088);
      if (alloc == nullptr ||
          !startAllocating(std::min<std::size_t>(max_allocating_bytes, kInlineSize), max)) {
        // Without memory to grow into, the body may still fit in the inline buffer; a longer one
        // makes the state invalid in writeSlice.
        startFixed(kInlineSize);
      }
      return;
    }
    case CaptureKind::none:
      KEL_UNREACHABLE();
  }
}

// Switches to capturing the string as unknown, or drops it when the limit is 0. The digits read so
// far and c are written first, so "6;abc" is kept whole although 6 alone is no command.
void Parser::unknownOrInvalid(std::optional<std::uint8_t> c) {
  if (unknown_max_bytes == 0) {
    state = State::invalid;
    return;
  }
  // Must be read before the state changes, because the digits are known only through the state.
  std::string_view digits = stateName(state);
  state = State::unknown;
  if (unknown_max_bytes > kInlineSize && alloc != nullptr &&
      startAllocating(kInlineSize, unknown_max_bytes)) {
    // allocating capture started
  } else if (unknown_max_bytes > kInlineSize && alloc != nullptr) {
    startFixed(kInlineSize);
  } else {
    startFixed(std::min(unknown_max_bytes, kInlineSize));
  }
  (void)writeSlice({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
  if (c) (void)writeSlice(std::span<const std::uint8_t>(&*c, 1));
}

bool Parser::grow(std::size_t needed) {
  Capture& cap = *capture;
  // Doubles, but takes at least what is needed and at most max_bytes: with cap 100, 130 needed and
  // a limit of 150, the new size is 150.
  std::size_t ncap = std::min(std::max(needed, cap.cap * 2), cap.max_bytes);
  if (ncap < needed) return false;
  void* p = cap.data == nullptr ? alloc->alloc(ncap, 1) : alloc->remap(cap.data, cap.cap, 1, ncap);
  if (p == nullptr) return false;
  cap.data = static_cast<std::uint8_t*>(p);
  cap.cap = ncap;
  return true;
}

// Stores as much of the slice as fits. If some is left over, an unknown string becomes truncated
// and any other becomes invalid, so callers may ignore the result and rely on the state.
Result<void> Parser::writeSlice(std::span<const std::uint8_t> bytes) {
  KEL_ASSERT(capture.has_value());
  Capture& cap = *capture;
  std::size_t room = cap.max_bytes > cap.len ? cap.max_bytes - cap.len : 0;
  std::size_t take = std::min(room, bytes.size());
  if (take > 0 && cap.len + take > cap.cap) {
    if (cap.mode != Capture::Mode::allocating || !grow(cap.len + take)) {
      // Only what fits in the current buffer goes in.
      take = cap.cap > cap.len ? std::min(take, cap.cap - cap.len) : 0;
    }
  }
  if (take > 0) {
    std::memcpy(cap.data + cap.len, bytes.data(), take);
    cap.len += take;
  }
  if (take == bytes.size()) return {};
  switch (state) {
    case State::unknown:
      // Closes the capture at its present length. Otherwise a later, smaller slice could still fit
      // after a failed grow and leave a gap in the body.
      cap.max_bytes = cap.len;
      state = State::unknown_truncated;
      break;
    case State::unknown_truncated:
      break;
    default:
      state = State::invalid;
      break;
  }
  return fail(Error::WriteFailed);
}

// Adds a NUL after the body and returns the body without it. The NUL is counted in len, so this is
// meant to run once per capture, and the view points into the capture and ends with it.
std::optional<std::string_view> Parser::nulTerminate() {
  if (!capture) return std::nullopt;
  Capture& cap = *capture;
  if (cap.len >= cap.cap) {
    // A body that fills the fixed buffer exactly was accepted by writeSlice but has no room for
    // the NUL.
    if (cap.mode == Capture::Mode::fixed) return std::nullopt;
    // An allocating capture takes the NUL even past its max_bytes.
    std::size_t ncap = std::max<std::size_t>(cap.cap * 2, cap.len + 1);
    void* p = cap.data == nullptr ? alloc->alloc(ncap, 1) : alloc->remap(cap.data, cap.cap, 1, ncap);
    if (p == nullptr) return std::nullopt;
    cap.data = static_cast<std::uint8_t*>(p);
    cap.cap = ncap;
  }
  cap.data[cap.len] = 0;
  std::string_view text(reinterpret_cast<const char*>(cap.data), cap.len);
  cap.len += 1;
  return text;
}

std::optional<std::string_view> Parser::nulTerminateBounded() {
  if (!capture) return std::nullopt;
  Capture& cap = *capture;
  // Unlike nulTerminate, this counts the NUL against max_bytes, so a body that already fills the
  // limit is refused.
  if (cap.len >= cap.max_bytes) return std::nullopt;
  if (cap.len >= cap.cap) {
    if (cap.mode == Capture::Mode::fixed) return std::nullopt;
    // The 1 lets a capture with no memory yet grow, since doubling 0 would stay at 0.
    std::size_t ncap = std::min(std::max<std::size_t>(cap.cap * 2, 1), cap.max_bytes);
    void* p = cap.data == nullptr ? alloc->alloc(ncap, 1) : alloc->remap(cap.data, cap.cap, 1, ncap);
    if (p == nullptr) return std::nullopt;
    cap.data = static_cast<std::uint8_t*>(p);
    cap.cap = ncap;
  }
  cap.data[cap.len] = 0;
  std::string_view text(reinterpret_cast<const char*>(cap.data), cap.len);
  cap.len += 1;
  return text;
}

void Parser::nextSlice(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (state == State::invalid) return;
    // Once a capture is open, the rest goes in as one block; semicolons in it are ordinary body
    // bytes.
    if (capture) {
      (void)writeSlice(bytes.subspan(i));
      return;
    }
    const std::uint8_t c = bytes[i++];
    // After 772 only a 7 is accepted, and after 7727 only a semicolon. Anything else makes the
    // string invalid instead of unknown, even when unknown strings are being kept.
    if (state == State::s772) {
      if (c == '7') {
        state = State::s7727;
      } else {
        state = State::invalid;
      }
      continue;
    }
    if (state == State::s7727 && c != ';') {
      state = State::invalid;
      continue;
    }
    if (auto n = digitStep(state, c)) {
      state = *n;
      continue;
    }
    // The semicolon itself is not stored, so the body begins with the byte after it. Numbers
    // without a capture kind fall through and become unknown.
    if (c == ';' && state != State::start && captureKind(state) != CaptureKind::none) {
      startCapture();
      continue;
    }
    unknownOrInvalid(c);
  }
}

Command* Parser::end(std::optional<std::uint8_t> terminator_ch) {
  // CAN and SUB cancel a control string, so nothing is emitted whatever was read.
  if (terminator_ch == std::uint8_t{0x18} || terminator_ch == std::uint8_t{0x1A}) return nullptr;
  const Terminator term = terminatorFrom(terminator_ch);
  switch (state) {
    case State::start:
    case State::invalid:
    case State::s772:
      return nullptr;
    case State::unknown:
    case State::unknown_truncated:
      return emit(Unknown{body(), state == State::unknown_truncated, term});
    default:
      break;
  }
  // The string ended on digits that only lead to longer numbers, such as 30 on the way to 3008. It
  // is reported as unknown with those digits as its body, provided unknown strings are kept.
  if (isPrefixOnly(state)) {
    unknownOrInvalid(std::nullopt);
    if (state == State::invalid) return nullptr;
    return emit(Unknown{body(), state == State::unknown_truncated, term});
  }
  return runCommandParser(terminator_ch);
}

Command* Parser::runCommandParser(std::optional<std::uint8_t> terminator_ch) {
  if (isColour(state) && state != State::s21) {
    // A number such as 104 can end without a semicolon, and then the allocator check in
    // startCapture has not run.
    if (alloc == nullptr) return refuse();
    return parsers::color::parse(*this, terminator_ch);
  }
  switch (state) {
    case State::s0:
    case State::s2: {
      // There is no capture when the string ended before a semicolon, as in a bare "0"; "0;" has
      // an empty one and gives an empty title.
      if (!capture) return refuse();
      auto text = nulTerminate();
      if (!text) return refuse();
      return emit(ChangeWindowTitle{*text});
    }
    case State::s1: return parsers::change_window_icon::parse(*this);
    case State::s7: return parsers::report_pwd::parse(*this);
    case State::s8: return parsers::hyperlink::parse(*this);
    case State::s9: return parsers::osc9::parse(*this);
    case State::s21: return parsers::kitty_color::parse(*this, terminator_ch);
    case State::s22: return parsers::mouse_shape::parse(*this);
    case State::s52: return parsers::clipboard_operation::parse(*this, terminator_ch);
    case State::s66: return parsers::kitty_text_sizing::parse(*this);
    case State::s72: return parsers::kitty_dnd_protocol::parse(*this, terminator_ch);
    case State::s99: return parsers::kitty_desktop_notification::parse(*this, terminator_ch);
    case State::s133: return parsers::semantic_prompt::parse(*this);
    case State::s777: return parsers::rxvt_extension::parse(*this);
    case State::s1337: return parsers::iterm2::parse(*this);
    case State::s3008: return parsers::hierarchical_context::parse(*this);
    case State::s5522: return parsers::kitty_clipboard_protocol::parse(*this, terminator_ch);
    case State::s7501: return parsers::program_status::parse(*this, terminator_ch);
    case State::s7577: return parsers::program_resume::parse(*this, terminator_ch);
    case State::s7727: return parsers::kel_session::parse(*this);
    default:
      KEL_UNREACHABLE();
  }
}

namespace encoding {

// Accepts well-formed UTF-8 without control characters; an empty string passes.
bool isSafeUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto d = utf8::decodeAt(bytes, i);
    if (!d) return false;
    const std::uint32_t cp = d->cp;
    // The test is on code points, not bytes: C2 9B is valid UTF-8 but decodes to the control
    // U+009B and is refused, while a 9B byte inside a longer character does no harm.
    if (cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
    i += d->len;
  }
  return true;
}

}  // namespace encoding

}  // namespace kel::terminal::osc
