// The screen formatter: a screen's content through the page-list walk, then
// the sequences that give a replaying terminal the same cursor state.
#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "base/hex.h"
#include "terminal/format/formatter.h"

namespace kel::terminal::formatter {

SeqBuffer& SeqBuffer::put(std::string_view s) {
  KEL_ASSERT(s.size() <= sizeof buf - len);
  std::memcpy(buf + len, s.data(), s.size());
  len += s.size();
  return *this;
}

SeqBuffer& SeqBuffer::num(std::uint64_t v) {
  // The largest 64-bit value has 20 digits, and that room is required even when v is short.
  KEL_ASSERT(sizeof buf - len >= 20);
  len += style::appendDecimal(buf + len, v);
  return *this;
}

SeqBuffer& SeqBuffer::hex2(std::uint8_t v) {
  KEL_ASSERT(sizeof buf - len >= 2);
  hex::writeByte(v, buf + len);
  len += 2;
  return *this;
}

namespace {

// Holds at 0 instead of wrapping: 12 with origin 5 gives 7, and 3 with origin 5 gives 0.
std::uint64_t lessOrigin(std::uint16_t v, std::uint16_t origin) {
  return v > origin ? std::uint64_t{v} - origin : 0;
}

}  // namespace

Result<void> ScreenFormatter::format(Writer& w) const {
  if (content.tag == Content::Tag::selection) {
    auto walk = PageListFormatter::init(screen->pages, opts);
    walk.pin_map = pin_map;
    if (content.selection) {
      walk.top_left = content.selection->topLeft(screen->pages);
      walk.bottom_right = content.selection->bottomRight(screen->pages);
      walk.rectangle = content.selection->rectangle();
    }
    KEL_TRY_VOID(walk.format(w));
  }
  if (opts.emit != Emit::vt || !extra.isSet()) return {};
  KEL_TRY_VOID(writeExtras(w));
  if (!pin_map) return {};

  // Mapping the extras needs their byte count, which a second pass into a counter gives. The copy
  // has no content and no pin map, so it writes only the extras and returns before it gets here
  // again.
  ScreenFormatter counter = *this;
  counter.content = Content::none();
  counter.pin_map.reset();
  CountingWriter cw;
  KEL_TRY_VOID(counter.format(cw));
  const auto at = pin_map->map->getLastOrNull();
  // These bytes all map to the last pin recorded so far, or to the top left when nothing was
  // mapped.
  if (!pin_map->map->append(cw.count(), at ? *at : screen->pages.getTopLeft(point::Tag::screen)))
    return fail(Error::WriteFailed);
  return {};
}

Result<void> ScreenFormatter::writeCursor(Writer& w) const {
  const Screen::Cursor& c = screen->cursor;
  const std::uint16_t wrap = wrap_column.value_or(static_cast<std::uint16_t>(screen->pages.cols() - 1));
  auto position = [&](std::uint16_t col) {
    SeqBuffer s;
    // Rows and columns in the sequence count from 1: a c.y of 4 with origin 0 is sent as 5.
    s.put("\033[").num(lessOrigin(c.y, cursor_origin.y) + 1).put(";");
    s.num(lessOrigin(col, cursor_origin.x) + 1).put("H");
    return w.write(s.view());
  };
  if (!(c.pending_wrap && c.x == wrap)) return position(c.x);

  // The cursor is parked after the last printable column: printing the
  // character under it again leaves the replaying terminal in the same
  // pending wrap.
  const page::Cell cell = *c.page_cell;
  const bool tail = cell.wide() == page::Cell::Wide::spacer_tail;
  // The tail is the second half of a wide character, so printing has to start one column earlier:
  // with wrap 79 and origin 0 the cursor goes to column 78, sent as 79.
  KEL_TRY_VOID(position(tail && wrap > 0 ? static_cast<std::uint16_t>(wrap - 1) : wrap));
  // An empty cell has nothing to print again, so a space sets the pending wrap and is then erased,
  // with the cursor saved and restored around the erase. An octal escape takes at most three
  // digits, so \0337 is ESC and then 7.
  if (!tail && !cell.hasText()) return w.write(" \0337\033[X\0338");
  PageFormatter f;
  f.page = &c.page_pin->node->page();
  f.opts = opts;
  f.start_x = c.x;
  f.end_x = c.x;
  f.start_y = c.page_pin->y;
  f.end_y = c.page_pin->y;
  if (auto r = f.formatWithState(w); !r) return fail(r.error());
  return {};
}

Result<void> ScreenFormatter::writeExtras(Writer& w) const {
  const Screen::Cursor& c = screen->cursor;
  // The cursor goes first because it may print a character in that cell's style, after which the
  // style below resets the pen. A charset or hyperlink written earlier would apply to that
  // character.
  if (extra.cursor) KEL_TRY_VOID(writeCursor(w));
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  if (extra.style) KEL_TRY_VOID((style::VTFormatter{&c.style, nullptr}.format(w)));
  if (extra.hyperlink && c.hyperlink) {
    if (const auto* id = std::get_if<std::string>(&c.hyperlink->id)) {
      KEL_TRY_VOID(w.write("\033]8;id="));
      KEL_TRY_VOID(w.write(*id));
      KEL_TRY_VOID(w.write(";"));
    } else {
      KEL_TRY_VOID(w.write("\033]8;;"));
    }
    KEL_TRY_VOID(w.write(c.hyperlink->uri));
    KEL_TRY_VOID(w.write("\033\\"));
  }
  if (extra.protection && c.protected_) KEL_TRY_VOID(w.write("\033[1\"q"));
  if (extra.kitty_keyboard) {
    const unsigned flags = screen->kitty_keyboard.current() & 0x1Fu;
    if (flags != 0) {
      SeqBuffer s;
      s.put("\033[=").num(flags).put(";1u");
      KEL_TRY_VOID(w.write(s.view()));
    }
  }
  if (extra.charsets) {
    SeqBuffer s;
    static constexpr char kDesignator[4] = {'(', ')', '*', '+'};
    for (int i = 0; i < 4; ++i) {
      char final = 0;
      // A utf8 slot leaves final at 0 and writes nothing; british in slot 1 gives ESC ) A.
      switch (screen->charset.charsets[i]) {
        case Screen::Charset::utf8: break;
        case Screen::Charset::ascii: final = 'B'; break;
        case Screen::Charset::british: final = 'A'; break;
        case Screen::Charset::dec_special: final = '0'; break;
      }
      if (final == 0) continue;
      const char seq[3] = {'\033', kDesignator[i], final};
      s.put({seq, 3});
    }
    switch (screen->charset.gl) {
      case Screen::Slot::G0: break;
      case Screen::Slot::G1: s.put("\016"); break;
      case Screen::Slot::G2: s.put("\033n"); break;
      case Screen::Slot::G3: s.put("\033o"); break;
    }
    // No control function invokes G0 into GR, so a GR of G0 has no
    // sequence that rebuilds it and is left as the replaying terminal has it.
    switch (screen->charset.gr) {
      case Screen::Slot::G0:
      case Screen::Slot::G2: break;
      case Screen::Slot::G1: s.put("\033~"); break;
      case Screen::Slot::G3: s.put("\033|"); break;
    }
    if (s.len > 0) KEL_TRY_VOID(w.write(s.view()));
  }
  return {};
}

}  // namespace kel::terminal::formatter
