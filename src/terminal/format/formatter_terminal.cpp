// The terminal formatter: the terminal-wide state around its active
// screen, in the order a replaying terminal must receive it (margins after
// the content, since writing rows would scroll inside them; the cursor last).
#include <cstring>

#include "terminal/format/formatter.h"
#include "terminal/model/terminal.h"

namespace kel::terminal::formatter {
namespace {

// Collects short sequences so that a long section takes a few writes.
class Batch {
 public:
  explicit Batch(Writer& w) : w_(w) {}
  Result<void> add(const SeqBuffer& s) {
    if (len_ + s.len > sizeof out_) KEL_TRY_VOID(flush());
    std::memcpy(out_ + len_, s.buf, s.len);
    len_ += s.len;
    return {};
  }
  Result<void> flush() {
    const std::size_t n = len_;
    len_ = 0;
    return n == 0 ? Result<void>{} : w_.write({out_, n});
  }

 private:
  Writer& w_;
  char out_[1024];
  std::size_t len_ = 0;
};

}  // namespace

Result<void> TerminalFormatter::writePalette(Writer& w) const {
  const std::array<color::RGB, 256> pal = terminal->colors.palette.current;
  const bool vt = opts.emit == Emit::vt;
  Batch b(w);
  if (!vt) {
    SeqBuffer open;
    KEL_TRY_VOID(b.add(open.put("<style>:root{")));
  }
  for (unsigned i = 0; i < pal.size(); ++i) {
    SeqBuffer s;
    if (vt) {
      s.put("\033]4;").num(i).put(";rgb:").hex2(pal[i].r).put("/").hex2(pal[i].g).put("/");
      s.hex2(pal[i].b).put("\033\\");
    } else {
      s.put("--vt-palette-").num(i).put(": #").hex2(pal[i].r).hex2(pal[i].g).hex2(pal[i].b).put(";");
    }
    KEL_TRY_VOID(b.add(s));
  }
  if (!vt) {
    SeqBuffer close;
    KEL_TRY_VOID(b.add(close.put("}</style>")));
  }
  return b.flush();
}

Result<void> TerminalFormatter::writeModes(Writer& w) const {
  const modes::ModeState& m = terminal->modes;
  Batch b(w);
  for (const auto& e : modes::kModes) {
    // Synchronized output is a rendering hint of the live program; a
    // replaying terminal must not hold its screen back for it.
    if (e.mode == modes::Mode::synchronized_output) continue;
    const bool on = modes::getPacked(m.values, e.mode);
    if (on == modes::getPacked(m.default_, e.mode)) continue;
    SeqBuffer s;
    s.put(modes::modeIsAnsi(e.mode) ? "\033[" : "\033[?").num(modes::modeNumber(e.mode));
    s.put(on ? "h" : "l");
    KEL_TRY_VOID(b.add(s));
  }
  return b.flush();
}

Result<void> TerminalFormatter::writeTabstops(Writer& w) const {
  Batch b(w);
  SeqBuffer clear;
  KEL_TRY_VOID(b.add(clear.put("\033[3g")));
  for (std::size_t x = 0; x < terminal->cols; ++x) {
    if (!terminal->tabstops.get(x)) continue;
    SeqBuffer s;
    KEL_TRY_VOID(b.add(s.put("\033[").num(x + 1).put("G\033H")));
  }
  SeqBuffer home;
  KEL_TRY_VOID(b.add(home.put("\033[H")));
  return b.flush();
}

Result<void> TerminalFormatter::writeTail(Writer& w) const {
  const Terminal& t = *terminal;
  const auto& r = t.scrolling_region;
  if (extra.scrolling_region) {
    SeqBuffer s;
    if (r.top != 0 || r.bottom != t.rows - 1) s.put("\033[").num(r.top + 1).put(";").num(r.bottom + 1).put("r");
    if (r.left != 0 || r.right != t.cols - 1) s.put("\033[").num(r.left + 1).put(";").num(r.right + 1).put("s");
    if (s.len > 0) KEL_TRY_VOID(w.write(s.view()));
  }
  if (extra.keyboard && (t.flags & Terminal::kModifyOtherKeys2) != 0) KEL_TRY_VOID(w.write("\033[>4;2m"));
  if (extra.pwd && !t.pwd.empty()) {
    KEL_TRY_VOID(w.write("\033]7;"));
    KEL_TRY_VOID(w.write(t.pwd));
    KEL_TRY_VOID(w.write("\033\\"));
  }
  return {};
}

// Records the bytes of the sections in `only` as points standing for `at`,
// counted by formatting them again into a counter.
Result<void> TerminalFormatter::record(const Extra& only, const PageList::Pin& at) const {
  TerminalFormatter counter = *this;
  counter.extra = only;
  counter.content = ScreenFormatter::Content::none();
  counter.pin_map.reset();
  CountingWriter cw;
  KEL_TRY_VOID(counter.format(cw));
  if (!pin_map->map->append(cw.count(), at)) return fail(Error::WriteFailed);
  return {};
}

Result<void> TerminalFormatter::format(Writer& w) const {
  const Terminal& t = *terminal;
  const Screen& screen = t.screen();
  const bool vt = opts.emit == Emit::vt;
  const PageList::Pin top_left = screen.pages.getTopLeft(point::Tag::screen);

  if (extra.palette && opts.emit != Emit::plain) {
    KEL_TRY_VOID(writePalette(w));
    if (pin_map) KEL_TRY_VOID(record(Extra{.palette = true}, top_left));
  }
  if (extra.modes && vt) {
    KEL_TRY_VOID(writeModes(w));
    if (pin_map) KEL_TRY_VOID(record(Extra{.modes = true}, top_left));
  }
  if (extra.tabstops && vt) {
    KEL_TRY_VOID(writeTabstops(w));
    if (pin_map) KEL_TRY_VOID(record(Extra{.tabstops = true}, top_left));
  }

  ScreenFormatter body;
  body.screen = &screen;
  body.opts = opts;
  body.content = content;
  body.pin_map = pin_map;
  KEL_TRY_VOID(body.format(w));

  if (vt && (extra.scrolling_region || extra.keyboard || extra.pwd)) {
    KEL_TRY_VOID(writeTail(w));
    if (pin_map) {
      const auto last = pin_map->map->getLastOrNull();
      KEL_TRY_VOID(record(Extra{.scrolling_region = extra.scrolling_region,
                                .pwd = extra.pwd,
                                .keyboard = extra.keyboard},
                          last ? *last : top_left));
    }
  }

  ScreenFormatter cursor;
  cursor.screen = &screen;
  cursor.opts = opts;
  cursor.pin_map = pin_map;
  cursor.extra = extra.screen;
  // The cursor position is written relative to the margins when origin mode
  // will be on in the replaying terminal, which needs both the mode and the
  // region to have been written before it.
  if (vt && extra.modes && extra.scrolling_region) {
    const auto& r = t.scrolling_region;
    if (t.modes.get(modes::Mode::origin)) cursor.cursor_origin = {r.left, r.top};
    if (screen.cursor.x <= r.right) cursor.wrap_column = r.right;
  }
  return cursor.format(w);
}

}  // namespace kel::terminal::formatter
