// The row projection of a schema 3 read: each row's cells walked against its
// rendered line, giving the cursor line and, for styled output, style runs.
#include <new>

#include "history/history_screen_decode.h"
#include "terminal/format/formatter.h"

namespace kel::history_screen_decode {
namespace {

using history_screen::Color;
using history_screen::Run;
using terminal::page::Cell;
using Tag = terminal::page::Cell::ContentTag;
using Wide = terminal::page::Cell::Wide;

Color fromStyle(terminal::style::Color c) {
  switch (c.tag()) {
    case terminal::style::Color::Tag::none: return Color::none();
    case terminal::style::Color::Tag::palette: return Color::palette(c.index());
    case terminal::style::Color::Tag::rgb: return Color::fromRgb({c.r(), c.g(), c.b()});
  }
  return Color::none();
}

// The style of one cell as a run without text.
Run cellRun(const terminal::page::Page& page, Cell c) {
  Run r;
  if (c.contentTag() == Tag::bg_color_palette) {
    r.bg = Color::palette(c.colorPalette());
    return r;
  }
  if (c.contentTag() == Tag::bg_color_rgb) {
    const auto rgb = c.colorRgb();
    r.bg = Color::fromRgb({rgb.r, rgb.g, rgb.b});
    return r;
  }
  // Id 0 stands for the default style, which an untouched Run already describes.
  if (c.styleId() == 0) return r;
  const terminal::style::Style& s = page.styles.get(page.memory, c.styleId());
  namespace st = terminal::style;
  const std::uint32_t f = s.flags();
  r.fg = fromStyle(s.fg());
  r.bg = fromStyle(s.bg());
  r.underline_color = fromStyle(s.underlineColor());
  r.bold = f & st::kBold;
  r.italic = f & st::kItalic;
  r.faint = f & st::kFaint;
  r.blink = f & st::kBlink;
  r.inverse = f & st::kInverse;
  r.invisible = f & st::kInvisible;
  r.strikethrough = f & st::kStrikethrough;
  r.overline = f & st::kOverline;
  // The number is taken over unchanged, so both enumerations must use the same values.
  r.underline = static_cast<history_screen::Underline>(s.underline());
  return r;
}

// The bytes the page formatter writes for one cell with text, untrimmed.
Result<std::size_t> cellBytes(const terminal::page::Page& page, std::uint16_t x, std::uint16_t y) {
  terminal::formatter::PageFormatter f;
  f.page = &page;
  f.opts = terminal::formatter::kPlain;
  f.opts.trim = false;
  f.start_x = x;
  f.end_x = x;
  f.start_y = y;
  f.end_y = y;
  terminal::formatter::CountingWriter w;
  if (!f.formatWithState(w)) return fail(Error::ScreenInvalidReply);
  return w.count();
}

}  // namespace

Result<Projection> Projection::init(datastruct::Allocator& alloc, std::uint16_t cols, std::uint16_t rows,
                                    history_screen::Output output) {
  Projection p;
  if (output != history_screen::Output::styled_v3) return p;
  // A row adds at most one run per cell, so cols x rows is enough, at most 400 x 200 = 80,000. The
  // array never grows, which keeps the spans in `runs` valid.
  const std::size_t n = std::size_t{cols} * rows;
  void* mem = alloc.alloc(n * sizeof(Run), alignof(Run));
  if (mem == nullptr) return fail(Error::ScreenLimit);
  p.alloc_ = &alloc;
  p.storage_ = static_cast<Run*>(mem);
  p.capacity_ = n;
  return p;
}

// The storage itself stays where it is, so the copied spans remain valid. Clearing the source's
// pointer leaves one owner to free it.
Projection::Projection(Projection&& o) noexcept
    : cursor(o.cursor), runs(o.runs), alloc_(o.alloc_), storage_(o.storage_), capacity_(o.capacity_), used_(o.used_) {
  o.storage_ = nullptr;
  o.alloc_ = nullptr;
}

Projection::~Projection() {
  if (storage_ != nullptr) alloc_->free(storage_, capacity_ * sizeof(Run), alignof(Run));
}

// Walks cells and line together, `offset` being the bytes already matched. Runs of successive rows
// are appended to the shared storage, so each row should be projected once.
Result<void> Projection::row(const terminal::Terminal& term, const terminal::PageList::Pin& pin,
                             std::string_view line, std::uint16_t row_index, history_screen::Output output,
                             std::int64_t deadline_ms, Clock clock) {
  const terminal::page::Page& page = pin.node->page();
  const std::uint16_t n = page.size.cols;
  const terminal::Screen& screen = term.screen();
  const auto& cur = screen.cursor;
  const bool styled = output == history_screen::Output::styled_v3;

  // The cursor line is set only for a visible cursor on this row that is not on the second half of
  // a wide character, where the text has no place to split.
  bool representable = false;
  if (cur.y == row_index && term.modes.get(terminal::modes::Mode::cursor_visible)) {
    representable = cur.pending_wrap;
    if (!representable && cur.x < n) {
      const Cell under = page.getCells(page.getRow(pin.y))[cur.x];
      representable = under.wide() != Wide::spacer_tail;
    }
  }
  // A cursor waiting to wrap sits behind the last column, so no cell reaches the boundary and the
  // whole line falls before it.
  const std::size_t boundary = cur.pending_wrap ? term.cols : cur.x;

  const std::size_t start = used_;
  // The split starts at the end of the line for a cursor beyond the trimmed text: with "ab" and
  // the cursor in column 5, `before` is "ab" and `after` is empty.
  std::size_t offset = 0, split = line.size();
  bool split_found = false, visible_after = false, all_dim = true;

  if (n == 0) {
    if (!line.empty()) return fail(Error::ScreenInvalidReply);
  } else {
    const Cell* cells = page.getCells(page.getRow(pin.y));
    for (std::uint16_t x = 0; x < n; ++x) {
      if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
      if (offset == line.size()) break;
      const Cell c = cells[x];
      // Spacers belong to a wide character and add no bytes to the line, so they are passed over
      // without moving `offset`.
      if (c.wide() == Wide::spacer_tail || c.wide() == Wide::spacer_head) continue;
      // A cell without text appears in the line as one space; anything else there means line and
      // cells disagree.
      std::size_t len = 1;
      const bool text = (c.contentTag() == Tag::codepoint || c.contentTag() == Tag::codepoint_grapheme) &&
                        c.codepoint() != 0;
      if (text) {
        len = KEL_TRY(cellBytes(page, x, pin.y));
        if (len == 0) return fail(Error::ScreenInvalidReply);
      } else if (line[offset] != ' ') {
        return fail(Error::ScreenInvalidReply);
      }
      if (line.size() - offset < len) return fail(Error::ScreenInvalidReply);
      Run run = cellRun(page, c);
      run.text = line.substr(offset, len);
      if (styled) {
        // Testing against `start` keeps a row from extending the last run of the row above. Within
        // a row the slices adjoin, so a longer view covers both cells.
        if (used_ > start && Run::sameStyle(storage_[used_ - 1], run)) {
          Run& last = storage_[used_ - 1];
          last.text = std::string_view(last.text.data(), last.text.size() + len);
        } else {
          KEL_ASSERT(used_ < capacity_);
          new (storage_ + used_) Run(run);
          ++used_;
        }
      }
      // The split is a byte offset, not a column. For a three-byte wide character followed by "x"
      // and the cursor in column 2, it is 3.
      if (representable && x >= boundary) {
        if (!split_found) {
          split = offset;
          split_found = true;
        }
        // Spaces and invisible text say nothing about dimness and are left out of the verdict.
        if (!run.invisible && run.text != " ") {
          visible_after = true;
          if (!(run.faint || run.fg == Color::palette(8))) all_dim = false;
        }
      }
      offset += len;
    }
    // The cells ran out before the line did, so the text was not fully accounted for.
    if (offset != line.size()) return fail(Error::ScreenInvalidReply);
  }
  runs[row_index] = styled ? std::span<const Run>(storage_ + start, used_ - start) : std::span<const Run>();
  if (representable) {
    // `after_dim` needs at least one visible cell. For "$ " followed by a faint "ls" with the
    // cursor in column 2, `before` is "$ ", `after` is "ls" and the flag is true; with nothing
    // after the cursor it is false.
    cursor = history_screen::CursorLine{line.substr(0, split), line.substr(split), row_index,
                                        visible_after && all_dim};
  }
  return {};
}

history_screen::StyleContext styleContext(const terminal::Terminal& term) {
  history_screen::StyleContext c;
  for (std::size_t i = 0; i < 256; ++i) {
    const auto& e = term.colors.palette.current[i];
    c.palette[i] = {e.r, e.g, e.b};
  }
  // Only colours set as overrides are read; without one, the fallbacks are white on black.
  const auto fg = term.colors.foreground.override_;
  const auto bg = term.colors.background.override_;
  c.default_fg = fg ? history_screen::Rgb{fg->r, fg->g, fg->b} : history_screen::Rgb{255, 255, 255};
  c.default_bg = bg ? history_screen::Rgb{bg->r, bg->g, bg->b} : history_screen::Rgb{0, 0, 0};
  c.reverse_screen = term.modes.get(terminal::modes::Mode::reverse_colors);
  return c;
}

}  // namespace kel::history_screen_decode
