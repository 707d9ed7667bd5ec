// The stream handler's answers to a program's questions: device attributes,
// status and size reports, mode reports, the kitty keyboard flags, XTVERSION,
// XTCHECKSUM, and the DECRQSS and XTGETTCAP requests of device control
// strings. Every reply is built whole and handed to write_pty in one call.
#include <fmt/format.h>

#include <algorithm>

#include "terminal/primitives/parser_log.h"
#include "terminal/protocols/stream_terminal.h"

namespace kel::terminal::stream_terminal {

namespace {

using T = stream::ActionTag;
using modes::Mode;

constexpr std::string_view kScope = "stream_terminal";

// XTCHECKSUM flag bits.
constexpr unsigned kSumPlain = 1u << 0;
constexpr unsigned kNoAttributes = 1u << 1;
constexpr unsigned kEveryCell = 1u << 2;
constexpr unsigned kEmptyAsSpace = 1u << 3;
constexpr unsigned kWholeCodepoint = 1u << 4;

// Adds in 32 bits and caps the result, so 65535 plus 3 stays 65535 and does not wrap to 2.
std::uint16_t satAdd16(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 65535));
}

// The DECRQSS body for the pen.
void sgrBody(const style::Style& pen, std::string& out) {
  // The body starts with 0, so replaying it first clears the old pen. Bold with palette colour 9
  // on an RGB background of 1, 2, 3 gives `0;1;91;48:2::1:2:3m`.
  auto it = std::back_inserter(out);
  out += '0';
  const std::uint32_t f = pen.flags();
  if (f & style::kBold) out += ";1";
  if (f & style::kFaint) out += ";2";
  if (f & style::kItalic) out += ";3";
  const auto u = pen.underline();
  // A single underline uses the plain parameter; the other kinds send their enum number as a
  // subparameter, so those numbers are part of the reply.
  if (u == style::Underline::single) out += ";4";
  else if (u != style::Underline::none) fmt::format_to(it, ";4:{}", static_cast<unsigned>(u));
  if (f & style::kOverline) out += ";53";
  if (f & style::kBlink) out += ";5";
  if (f & style::kInverse) out += ";7";
  if (f & style::kInvisible) out += ";8";
  if (f & style::kStrikethrough) out += ";9";
  auto colour = [&](style::Color c, unsigned base, unsigned bright, unsigned ext) {
    switch (c.tag()) {
      case style::Color::Tag::none: break;
      case style::Color::Tag::palette:
        // `base` and `bright` are leading digits, not sums: foreground 1 prints 3 and 1 as 31,
        // background 8 prints 10 and 0 as 100. Index 200 takes the long form, `38:5:200`.
        if (c.index() < 8) fmt::format_to(it, ";{}{}", base, c.index());
        else if (c.index() < 16) fmt::format_to(it, ";{}{}", bright, c.index() - 8);
        else fmt::format_to(it, ";{}:5:{}", ext, c.index());
        break;
      case style::Color::Tag::rgb:
        fmt::format_to(it, ";{}:2::{}:{}:{}", ext, c.r(), c.g(), c.b());
        break;
    }
  };
  colour(pen.fg(), 3, 9, 38);
  colour(pen.bg(), 4, 10, 48);
  out += 'm';
}

}  // namespace

void Handler::enquiry() {
  if (!effects.enquiry) return;
  const std::string_view answer = effects.enquiry(*this);
  // An answer that is too long is dropped whole, not cut.
  if (answer.empty() || answer.size() > 255) return;
  writePty(answer);
}

void Handler::xtversion() {
  std::string_view name = effects.xtversion ? effects.xtversion(*this) : std::string_view{};
  // A missing callback and an empty name are treated alike, so the request is still answered.
  if (name.empty()) name = "devudaduza";
  if (name.size() > 281) return;  // the reply would not fit its 288 bytes
  writePty(fmt::format("\033P>|{}\033\\", name));
}

void Handler::deviceAttributes(std::uint32_t which) {
  // The range test must come before the cast to `Request` below.
  if (!effects.device_attributes || which > 2) return;
  const auto attrs = effects.device_attributes(*this);
  writePty(device_attributes::encode(attrs, static_cast<device_attributes::Request>(which)));
}

void Handler::deviceStatus(std::uint32_t request) {
  Terminal& t = *terminal;
  switch (request) {
    case 5: writePty("\033[0n"); return;
    case 6:
    // Bit 0x8000 marks the requests with the `?` prefix, which keeps them apart from plain ones of
    // the same number.
    case 0x8000u | 6: {
      const auto& c = t.screen().cursor;
      const bool origin = t.modes.get(Mode::origin);
      const auto& r = t.scrolling_region;
      // Positions are stored from 0 and reported from 1. In origin mode they count from the
      // region's corner: with top 4, row 6 reports 3. The `min` keeps a cursor above the region
      // from wrapping the subtraction; row 2 then reports 1.
      const unsigned row = (origin ? c.y - std::min(c.y, r.top) : c.y) + 1u;
      const unsigned col = (origin ? c.x - std::min(c.x, r.left) : c.x) + 1u;
      writePty(request == 6 ? fmt::format("\033[{};{}R", row, col)
                            : fmt::format("\033[?{};{};1R", row, col));
      return;
    }
    case 0x8000u | 996: {
      // The colour sink sees the query even when no `color_scheme` callback is installed to answer
      // it.
      handOverColors([&](auto& storage) {
        return Result<std::optional<native_color::Command>>(
            native_color::fromColorSchemeQuery(commandSpan(), storage));
      });
      if (!effects.color_scheme) return;
      const auto scheme = effects.color_scheme(*this);
      if (!scheme) return;
      writePty(*scheme == ColorScheme::dark ? "\033[?997;1n" : "\033[?997;2n");
      return;
    }
    case 0x8000u | 998: sendVisibilityReport(); return;
    default: return;
  }
}

void Handler::sizeReport(std::uint32_t which) {
  if (which == 21) {
    // The title goes back to the program only when the host has turned `title_report` on.
    if (!title_report) return;
    writePty(fmt::format("\033]l{}\033\\", terminal->getTitle()));
    return;
  }
  size_report::Style style;
  switch (which) {
    case 14: style = size_report::Style::csi_14_t; break;
    case 16: style = size_report::Style::csi_16_t; break;
    case 18: style = size_report::Style::csi_18_t; break;
    case 19: style = size_report::Style::csi_19_t; break;
    // Returning here ensures that `style` is set whenever the code below uses it.
    default: return;
  }
  if (!effects.size) return;
  const auto size = effects.size(*this);
  if (!size) return;
  char buf[size_report::kBufferSize];
  auto n = size_report::encode(buf, style, *size);
  if (!n) {
    parser_log::warn(kScope, "error encoding size report err=error.{}", errorName(n.error()));
    return;
  }
  writePty(std::string_view(buf, *n));
}

// Works like `sizeReport`, but a size that cannot be encoded is passed over without a log line.
void Handler::reportMode2048() {
  if (!effects.size) return;
  const auto size = effects.size(*this);
  if (!size) return;
  char buf[size_report::kBufferSize];
  if (auto n = size_report::encode(buf, size_report::Style::mode_2048, *size)) writePty(std::string_view(buf, *n));
}

void Handler::sendVisibilityReport() {
  writePty((terminal->flags & Terminal::kVisible) ? "\033[?999;1n" : "\033[?999;2n");
}

void Handler::sendModeReport(const modes::Report& report) {
  char buf[13];
  auto r = fmt::format_to_n(buf, sizeof buf, "\033[{}{};{}$y", report.tag.ansi ? "" : "?", report.tag.value,
                            static_cast<unsigned>(report.state));
  // `format_to_n` returns the full length even when it had to cut the text, so this comparison
  // detects a cut reply. `\033[?2026;1$y` takes 11 of the 13 bytes.
  if (r.size > sizeof buf) {
    parser_log::warn(kScope, "error encoding mode report err=error.{}", errorName(Error::WriteFailed));
    return;
  }
  writePty(std::string_view(buf, r.size));
}

void Handler::requestMode(const stream::Action& a) {
  modes::ModeTag tag;
  // This tag carries a known `Mode` in `a.value`. The other carries the raw number, with `a.flag`
  // telling whether it is an ANSI mode, so both end up as the same kind of tag.
  if (a.tag == T::request_mode) {
    const auto m = static_cast<Mode>(a.value);
    tag = {modes::modeNumber(m), modes::modeIsAnsi(m)};
  } else {
    tag = {static_cast<std::uint16_t>(a.value), a.flag};
  }
  modes::Report report = terminal->modes.getReport(tag);
  // Paste events are only offered by a host that reads the clipboard.
  if (a.tag == T::request_mode && static_cast<Mode>(a.value) == Mode::kitty_paste_events &&
      !effects.clipboard_read)
    report.state = modes::Report::State::not_recognized;
  sendModeReport(report);
}

void Handler::kittyKeyboard(const stream::Action& a) {
  // The stack belongs to the screen in use, so the requests act on that screen's flags.
  auto& stack = terminal->screen().kitty_keyboard;
  const auto flags = static_cast<std::uint8_t>(a.value & 0x1F);
  switch (a.tag) {
    case T::kitty_keyboard_query: writePty(fmt::format("\033[?{}u", stack.current())); return;
    case T::kitty_keyboard_push: stack.push(flags); return;
    // Here the value is a count of entries, so it is passed without the five-bit mask.
    case T::kitty_keyboard_pop: stack.pop(a.value); return;
    // The three set forms change the current entry in place and never grow the stack. With flags
    // 5, `set_or` 2 gives 7, and `set_not` 1 then gives 6.
    case T::kitty_keyboard_set: stack.flags[stack.idx] = flags; return;
    case T::kitty_keyboard_set_or: stack.flags[stack.idx] |= flags; return;
    case T::kitty_keyboard_set_not: stack.flags[stack.idx] &= static_cast<std::uint8_t>(~flags); return;
    default: return;
  }
}

// ---- XTCHECKSUM ------------------------------------------------------------

void Handler::xtChecksum(const stream::Action& a) {
  // Nothing is sent unless the host has enabled the report.
  if (!xt_checksum_report) return;
  Terminal& t = *terminal;
  const unsigned F = (t.flags & Terminal::kXtChecksumMask) >> Terminal::kXtChecksumShift;
  const bool origin = t.modes.get(Mode::origin);
  const std::uint32_t dy = origin ? t.scrolling_region.top : 0;
  const std::uint32_t dx = origin ? t.scrolling_region.left : 0;
  const std::uint32_t R = t.rows, C = t.cols;
  // Coordinates count from 1 and 0 is read as 1. In origin mode they shift by the region's corner:
  // with top 4, a requested row 2 becomes row 6.
  const std::uint32_t top = std::min<std::uint32_t>(satAdd16(std::max<std::uint32_t>(a.rect[0], 1), dy), R);
  const std::uint32_t left = std::min<std::uint32_t>(satAdd16(std::max<std::uint32_t>(a.rect[1], 1), dx), C);
  std::uint32_t bottom = satAdd16(a.rect[2] == 0 ? R : a.rect[2], dy);
  std::uint32_t right = satAdd16(a.rect[3] == 0 ? C : a.rect[3], dx);
  std::uint16_t sum = 0;
  // The order is tested before bottom and right are limited to the screen. A reversed rectangle
  // skips the loop, but the reply is still sent, with a sum of 0.
  if (bottom >= top && right >= left) {
    bottom = std::min(bottom, R);
    right = std::min(right, C);
    const Screen& s = t.screen();
    bool first = true;
    for (std::uint32_t y = top; y <= bottom; ++y) {
      auto pin = s.pages.pin({point::Tag::active, {0, y - 1}});
      if (!pin) break;
      const page::Page& pg = pin->node->page();
      const page::Row* row = pg.getRow(pin->y);
      const page::Cell* cells = pg.getCells(row);
      // The page's own width bounds the loop as well, so a page narrower than the terminal is not
      // read past its cells.
      for (std::uint32_t x = left; x <= right && x <= pg.size.cols; ++x) {
        const page::Cell& c = cells[x - 1];
        std::uint32_t value;
        // The second half of a wide character has no text of its own. It counts as 27, or is left
        // out when whole codepoints are summed.
        if (c.wide() == page::Cell::Wide::spacer_tail) {
          if (F & kWholeCodepoint) continue;
          value = 27;
        } else if (!c.hasText()) {
          // A skipped empty cell does not clear `first`, so the next counted cell of the row still
          // ranks as the first.
          if (!(F & (kEveryCell | kEmptyAsSpace))) continue;
          value = 32;
        } else {
          const std::uint32_t cp = c.codepoint();
          // Whole codepoints keep their low 16 bits: U+1F600 gives F600. Otherwise printable
          // Latin-1 keeps 7 bits, so E9 gives 69, and characters beyond that range give 27.
          if (F & kWholeCodepoint) value = cp & 0xFFFF;
          else if (cp == 0x7F || cp == 0xFF) value = 0;
          else if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xA1 && cp <= 0xFE))
            value = cp & 0x7F;
          else value = 27;
        }
        // Style id 0 means the default style and is not looked up in the page.
        const style::Style st = c.styleId() ? pg.styles.get(pg.memory, c.styleId()) : style::Style{};
        // Attributes add fixed weights to the character: a bold A gives 65 + 128 = 193.
        if (!(F & kNoAttributes)) {
          if (c.isProtected()) value += 4;
          const std::uint32_t fl = st.flags();
          if (fl & style::kBold) value += 128;
          if (fl & style::kBlink) value += 64;
          if (fl & style::kInverse) value += 32;
          if (st.underline() != style::Underline::none) value += 16;
          if (fl & style::kInvisible) value += 8;
        }
        if (F & kEveryCell) {
          sum = static_cast<std::uint16_t>(sum + value);
          // Combining codepoints are added in full, without the 7-bit reduction applied to the
          // base character.
          if (!(F & kWholeCodepoint) && c.hasGrapheme())
            if (auto g = pg.lookupGrapheme(&c))
              for (std::uint32_t e : *g) sum = static_cast<std::uint16_t>(sum + e);
          continue;
        }
        // `value` already holds the attribute weights, so a bold blank is 160 and not plain.
        // Italic, faint and strikethrough have no weight and must be tested on their own, as must
        // a double underline when weights are turned off.
        const bool plain_blank = value == 32 && !(st.flags() & (style::kItalic | style::kFaint | style::kStrikethrough)) &&
                                 st.underline() != style::Underline::double_;
        if (first || !plain_blank) sum = static_cast<std::uint16_t>(sum + value);
        first = false;
      }
      // Only the first row can supply the cell that counts even when blank; after it, plain blanks
      // are dropped everywhere.
      first = false;
    }
  }
  // By default the sum is negated in 16 bits: 0041 is reported as FFBF.
  const std::uint16_t result = (F & kSumPlain) ? sum : static_cast<std::uint16_t>(-sum);
  writePty(fmt::format("\033P{}!~{:04X}\033\\", a.value, result));
}

// ---- device control strings ------------------------------------------------

void Handler::dcsUnhook() {
  auto cmd = dcs_handler.unhook();
  if (!cmd) return;
  // `x` and `d` point into `cmd`, which stays alive until the call returns.
  if (auto* x = std::get_if<dcs::Command::Xtgettcap>(&cmd->value)) xtgettcap(x->data);
  else if (auto* d = std::get_if<dcs::DECRQSS>(&cmd->value)) decrqss(*d);
}

void Handler::xtgettcap(std::string_view names) {
  if (!effects.write_pty) return;
  // Names are separated by `;` and each is answered with a write of its own, in the order asked.
  while (true) {
    const auto semi = names.find(';');
    const std::string_view piece = names.substr(0, semi);
    // The name is compared in its hex form, upper case only; any other spelling goes to
    // `capabilityReply`. With no usable `terminfo_name` this request gets no reply at all.
    if (piece == "544E") {
      if (terminfo_name && !terminfo_name->empty() && terminfo_name->size() <= 128) {
        std::string reply = "\033P1+r544E=";
        // The value is sent as hex pairs: `xterm` becomes `787465726D`. The unsigned type keeps
        // bytes above 7F at two digits.
        for (unsigned char c : *terminfo_name) fmt::format_to(std::back_inserter(reply), "{:02X}", c);
        reply += "\033\\";
        writePty(reply);
      }
    } else if (auto reply = dcs::capabilityReply(piece)) {
      writePty(*reply);
    }
    if (semi == std::string_view::npos) break;
    names.remove_prefix(semi + 1);
  }
}

void Handler::decrqss(dcs::DECRQSS which) {
  const Terminal& t = *terminal;
  const auto& r = t.scrolling_region;
  // A body left empty marks a request that cannot be answered and selects the failure reply at the
  // end.
  std::string body;
  switch (which) {
    case dcs::DECRQSS::sgr: sgrBody(t.screen().cursor.style, body); break;
    // Region edges are stored from 0 and inclusive, so a full 24-row region reads `1;24r`.
    case dcs::DECRQSS::decstbm: body = fmt::format("{};{}r", r.top + 1, r.bottom + 1); break;
    case dcs::DECRQSS::decslrm:
      // While the margin mode is off the body stays empty, so the program gets the failure reply
      // and not the default margins.
      if (t.modes.get(Mode::enable_left_and_right_margin)) body = fmt::format("{};{}s", r.left + 1, r.right + 1);
      break;
    case dcs::DECRQSS::decscusr: {
      const bool blink = t.modes.get(Mode::cursor_blinking);
      unsigned digit = 1;
      switch (t.screen().cursor.cursor_style) {
        case Screen::CursorStyle::block:
        // Odd digits are the blinking shapes and even ones the steady ones. A hollow block has no
        // digit of its own and is reported as a block.
        case Screen::CursorStyle::block_hollow: digit = blink ? 1 : 2; break;
        case Screen::CursorStyle::underline: digit = blink ? 3 : 4; break;
        case Screen::CursorStyle::bar: digit = blink ? 5 : 6; break;
      }
      body = fmt::format("{} q", digit);
      break;
    }
    case dcs::DECRQSS::none: break;
  }
  writePty(body.empty() ? std::string("\033P0$r\033\\") : fmt::format("\033P1$r{}\033\\", body));
}

}  // namespace kel::terminal::stream_terminal
