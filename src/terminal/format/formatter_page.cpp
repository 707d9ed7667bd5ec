// The page formatter: one page's range of cells as plain text, VT or HTML.
// Output goes through a 512-byte buffer in front of the caller's writer;
// with a point map every byte also gets the coordinate of its cell.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/out_of_memory.h"
#include "base/utf8.h"
#include "terminal/format/formatter.h"

namespace kel::terminal::formatter {
namespace {

using page::Cell;
using Tag = page::Cell::ContentTag;
using Wide = page::Cell::Wide;
using point::Coordinate;

constexpr std::string_view kVtLinkClose = "\033]8;;\033\\";

bool isSpacer(Cell c) { return c.wide() == Wide::spacer_tail || c.wide() == Wide::spacer_head; }
bool isBg(Cell c) { return c.contentTag() == Tag::bg_color_palette || c.contentTag() == Tag::bg_color_rgb; }

// A narrow cell of one printable ASCII character other than the space: in
// plain text and VT (with no code point map) it is written as that one
// byte, whatever the replay check or the map lookup would have decided.
bool asciiText(Cell c) {
  const auto cp = static_cast<std::uint32_t>(c.bits >> 2) & 0x1FFFFF;
  return (c.bits & 3) == 0 && ((c.bits >> 42) & 3) == 0 && cp > 0x20 && cp < 0x7F;
}

// The two scans below answer one question about a run of cells, up to a row
// of 65,535; counting their loop edges under a fuzzer's coverage would only
// slow every target that formats a wide screen.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

bool hasBackgroundAny(std::span<const Cell> cells) {
  for (Cell c : cells)
    if (isBg(c)) return true;
  return false;
}

// How many cells at the end of `cells` are all zero, eight at a time. The
// scan runs forward to the row's end and then back within the last eight
// that hold anything: rows lie one after another in memory, so a read of
// many rows stays one forward stream the hardware fetches ahead, where a
// scan back from each row's last column met every line of it as a miss.
std::size_t trailingZeroCells(std::span<const Cell> cells) {
  const std::size_t n = cells.size();
  std::size_t end = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t any = 0;
    for (std::size_t k = i; k < i + 8; ++k) any |= cells[k].bits;
    if (any != 0) end = i + 8;
  }
  for (; i < n; ++i)
    if (!cells[i].isZero()) end = i + 1;
  while (end > 0 && cells[end - 1].isZero()) --end;
  return n - end;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif

bool sameBackground(Cell a, Cell b) {
  if (a.contentTag() != b.contentTag()) return false;
  if (a.contentTag() == Tag::bg_color_palette) return a.colorPalette() == b.colorPalette();
  const auto x = a.colorRgb(), y = b.colorRgb();
  return x.r == y.r && x.g == y.g && x.b == y.b;
}

// Only these schemes become links in HTML; anything else (javascript:,
// data:, vbscript: …) could run code in a browser and stays plain text.
bool safeHtmlScheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = uri.substr(0, colon);
  for (std::string_view safe : {"http", "https", "ftp", "file", "mailto"}) {
    if (ascii::equalsIgnoringCase(scheme, safe)) return true;
  }
  return false;
}

std::size_t encodeUtf8(char* out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  return utf8::encode(cp, out);
}

// One UTF-8 sequence from the front of `s`: its code point and length;
// an invalid byte gives U+FFFD and length 1.
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view s) {
  if (const auto d = utf8::decodeAt(s, 0)) return {d->cp, d->len};
  return {0xFFFD, 1};
}

class Run {
 public:
  Run(const PageFormatter& f, Writer& w)
      : f_(f), p_(*f.page), o_(f.opts), w_(w),
        pm_(f.point_map ? f.point_map->map : nullptr), base_(f.point_map ? f.point_map->base : 0),
        links_(o_.emit != Emit::plain && p_.hyperlinkCount() > 0),
        direct_(o_.emit != Emit::html && !pm_ && o_.codepoint_map.empty()) {}

  Result<PageFormatter::TrailingState> go();

 private:
  // ---- output --------------------------------------------------------
  Result<void> flush() {
    if (len_ == 0) return {};
    const std::size_t n = len_;
    len_ = 0;
    return w_.write({buf_, n});
  }
  Result<void> points(std::size_t n, Coordinate c) {
    if (!pm_ || n == 0) return {};
    if (!out_of_memory::attempt([&] {
      pm_->insert(pm_->end(), n, c);
    })) {
      return fail(Error::WriteFailed);
    }
    return {};
  }
  Result<void> raw(std::string_view s) {
    if (s.size() > sizeof buf_ - len_) {
      KEL_TRY_VOID(flush());
      if (s.size() > sizeof buf_) return w_.write(s);
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return {};
  }
  Result<void> out(std::string_view s, Coordinate c) {
    KEL_TRY_VOID(points(s.size(), c));
    return raw(s);
  }
  Coordinate last() const {
    if (pm_ && pm_->size() > 0) return pm_->back();
    return {};
  }
  Result<void> outLast(std::string_view s) { return out(s, last()); }

  // ---- pieces ----------------------------------------------------------
  Result<void> prologue();
  Result<void> lineBreaks(std::size_t k);
  Result<void> blankSpaces(std::size_t n, std::uint16_t x, std::uint32_t y);
  Result<void> closeStyle();
  Result<void> closeLink();
  Result<void> styleStep(const Cell* cell, Coordinate at);
  Result<void> linkStep(const Cell* cell, Coordinate at);
  Result<void> linkOpen(std::uint16_t id, Coordinate at);
  Result<void> writeCell(const Cell* cell, Coordinate at);
  Result<void> writeCpRepl(std::uint32_t cp, Coordinate at);
  Result<void> writeCp(std::uint32_t cp, Coordinate at);
  style::Style cellStyle(const Cell& c) const;
  std::optional<std::uint16_t> cellLink(const Cell* c) const;

  const PageFormatter& f_;
  const page::Page& p_;
  const Options& o_;
  Writer& w_;
  std::vector<Coordinate>* pm_;
  std::size_t base_;
  const bool links_;
  // Runs of ASCII text go straight into the buffer (see asciiText).
  const bool direct_;

  char buf_[512];
  std::size_t len_ = 0;

  std::size_t blank_rows_ = 0;
  std::size_t blank_cells_ = 0;
  style::Style cur_style_;
  std::optional<std::uint16_t> cur_id_ = 0;  // none: unknown (after a background cell)
  std::optional<std::uint16_t> open_link_;
};

style::Style Run::cellStyle(const Cell& c) const {
  style::Style s;
  switch (c.contentTag()) {
    case Tag::codepoint:
    case Tag::codepoint_grapheme:
      if (c.styleId() != 0) s = p_.styles.get(p_.memory, c.styleId());
      break;
    case Tag::bg_color_palette:
      s.setBg(style::Color::palette(c.colorPalette()));
      break;
    case Tag::bg_color_rgb: {
      const auto rgb = c.colorRgb();
      s.setBg(style::Color::rgb(rgb.r, rgb.g, rgb.b));
      break;
    }
  }
  return s;
}

std::optional<std::uint16_t> Run::cellLink(const Cell* c) const {
  if (!c->hyperlink()) return std::nullopt;
  auto id = p_.lookupHyperlink(c);
  if (!id) return std::nullopt;
  if (o_.emit == Emit::html) {
    const auto& e = p_.hyperlink_set.get(p_.memory, *id);
    if (!safeHtmlScheme(e.uriIn(p_))) return std::nullopt;
  }
  return id;
}

Result<void> Run::prologue() {
  char b[1024];
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(b + n, s.data(), s.size());
    n += s.size();
  };
  auto hex = [&](std::uint8_t v) {
    hex::writeByte(v, b + n);
    n += 2;
  };
  if (o_.emit == Emit::vt) {
    auto osc = [&](std::string_view intro, color::RGB c) {
      put(intro);
      hex(c.r);
      put("/");
      hex(c.g);
      put("/");
      hex(c.b);
      put("\033\\");
    };
    if (o_.foreground) osc("\033]10;rgb:", *o_.foreground);
    if (o_.background) osc("\033]11;rgb:", *o_.background);
  } else if (o_.emit == Emit::html) {
    put("<div style=\"font-family: monospace; white-space: pre;");
    if (o_.background) {
      put("background-color: #");
      hex(o_.background->r), hex(o_.background->g), hex(o_.background->b);
      put(";");
    }
    if (o_.foreground) {
      put("color: #");
      hex(o_.foreground->r), hex(o_.foreground->g), hex(o_.foreground->b);
      put(";");
    }
    put("\">");
  }
  return out({b, n}, Coordinate{});
}

Result<void> Run::lineBreaks(std::size_t k) {
  const std::string_view br = o_.emit == Emit::vt ? "\r\n" : "\n";
  Coordinate first = (pm_ && pm_->size() > base_) ? pm_->back() : Coordinate{};
  for (std::size_t j = 0; j < k; ++j) {
    Coordinate c = j == 0 ? first : Coordinate{0, static_cast<std::uint32_t>(first.y + j)};
    KEL_TRY_VOID(out(br, c));
  }
  return {};
}

// n spaces for the blank cells just before (x, y); each gets its own cell.
Result<void> Run::blankSpaces(std::size_t n, std::uint16_t x, std::uint32_t y) {
  if (pm_) {
    const std::size_t at = pm_->size();
    if (!out_of_memory::attempt([&] {
      pm_->resize(at + n);
    })) {
      return fail(Error::WriteFailed);
    }
    Coordinate c{x, y};
    for (std::size_t k = n; k-- > 0;) {
      if (c.x > 0) --c.x;
      else if (c.y > 0) c = {static_cast<std::uint16_t>(p_.size.cols - 1), c.y - 1};
      (*pm_)[at + k] = c;
    }
  }
  static constexpr char kSpaces[64] = {
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (n > 0) {
    const std::size_t k = std::min(n, sizeof kSpaces);
    KEL_TRY_VOID(raw({kSpaces, k}));
    n -= k;
  }
  return {};
}

Result<void> Run::closeLink() {
  if (!open_link_) return {};
  open_link_.reset();
  return outLast(o_.emit == Emit::vt ? kVtLinkClose : std::string_view("</a>"));
}

// Makes the default style current, closing the open one. HTML elements close
// in nesting order: a link always sits inside the style element around it.
Result<void> Run::closeStyle() {
  if (!cur_style_.isDefault()) {
    if (o_.emit == Emit::html) KEL_TRY_VOID(closeLink());
    KEL_TRY_VOID(outLast(o_.emit == Emit::vt ? std::string_view("\033[0m") : "</div>"));
  }
  cur_style_ = style::Style{};
  cur_id_ = 0;
  return {};
}

Result<void> Run::styleStep(const Cell* cell, Coordinate at) {
  std::optional<std::uint16_t> id;
  if (!isBg(*cell)) {
    id = cell->styleId();
    if (cur_id_ && *cur_id_ == *id) return {};
  }
  const style::Style s = cellStyle(*cell);
  if ((!cur_id_ || !id) && s == cur_style_) {
    cur_id_ = id;
    return {};
  }
  if (o_.emit == Emit::vt) {
    if (s.isDefault()) {
      if (!cur_style_.isDefault()) KEL_TRY_VOID(out("\033[0m", at));
    } else {
      CountingWriter cw;
      style::VTFormatter vf{&s, o_.palette};
      if (pm_) {
        KEL_TRY_VOID(vf.format(cw));
        KEL_TRY_VOID(points(cw.count(), at));
      }
      KEL_TRY_VOID(flush());
      KEL_TRY_VOID(vf.format(w_));
    }
  } else {
    if (!cur_style_.isDefault()) {
      KEL_TRY_VOID(closeLink());
      KEL_TRY_VOID(outLast("</div>"));
    }
    if (!s.isDefault()) {
      KEL_TRY_VOID(closeLink());
      std::string decl;
      StringWriter sw(decl);
      KEL_TRY_VOID((style::HtmlFormatter{&s, o_.palette}.format(sw)));
      KEL_TRY_VOID(out("<div style=\"display: inline;", at));
      KEL_TRY_VOID(out(decl, at));
      KEL_TRY_VOID(out("\">", at));
    }
  }
  cur_style_ = s;
  cur_id_ = id;
  return {};
}

Result<void> Run::linkOpen(std::uint16_t id, Coordinate at) {
  const auto& e = p_.hyperlink_set.get(p_.memory, id);
  const std::string_view uri = e.uriIn(p_);
  if (o_.emit == Emit::vt) {
    if (e.id_tag == hyperlink::PageEntry::IdTag::implicit) {
      KEL_TRY_VOID(out("\033]8;;", at));
    } else {
      KEL_TRY_VOID(out("\033]8;id=", at));
      KEL_TRY_VOID(out(e.explicitIdIn(p_), at));
      KEL_TRY_VOID(out(";", at));
    }
    KEL_TRY_VOID(out(uri, at));
    KEL_TRY_VOID(out("\033\\", at));
  } else {
    KEL_TRY_VOID(out("<a href=\"", at));
    for (std::size_t i = 0; i < uri.size();) {
      auto [cp, n] = decodeUtf8(uri.substr(i));
      KEL_TRY_VOID(writeCp(cp, at));
      i += n;
    }
    KEL_TRY_VOID(out("\">", at));
  }
  open_link_ = id;
  return {};
}

Result<void> Run::linkStep(const Cell* cell, Coordinate at) {
  const auto link = cellLink(cell);
  if (!link && !open_link_) return {};
  if (link && open_link_ && *link == *open_link_) return {};
  if (o_.emit == Emit::html) {
    KEL_TRY_VOID(closeLink());
  } else if (!link) {
    KEL_TRY_VOID(closeLink());
  }
  if (link) return linkOpen(*link, at);
  open_link_.reset();
  return {};
}

Result<void> Run::writeCp(std::uint32_t cp, Coordinate at) {
  char b[16];
  if (o_.emit != Emit::html) return out({b, encodeUtf8(b, cp)}, at);
  switch (cp) {
    case '"': return out("&quot;", at);
    case '&': return out("&amp;", at);
    case '\'': return out("&#39;", at);
    case '<': return out("&lt;", at);
    case '>': return out("&gt;", at);
    default: break;
  }
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    return out({b, 1}, at);
  }
  std::size_t n = 0;
  b[n++] = '&';
  b[n++] = '#';
  n += style::appendDecimal(b + n, cp);
  b[n++] = ';';
  return out({b, n}, at);
}

Result<void> Run::writeCpRepl(std::uint32_t cp, Coordinate at) {
  const auto& map = o_.codepoint_map;
  for (std::size_t i = map.size(); i-- > 0;) {
    const auto& e = map[i];
    if (cp < e.range.first || cp > e.range.last) continue;
    if (const auto* r = std::get_if<std::uint32_t>(&e.replacement)) return writeCp(*r, at);
    const std::string_view s = std::get<std::string>(e.replacement);
    for (std::size_t k = 0; k < s.size();) {
      auto [c, n] = decodeUtf8(s.substr(k));
      KEL_TRY_VOID(writeCp(c, at));
      k += n;
    }
    return {};
  }
  return writeCp(cp, at);
}

Result<void> Run::writeCell(const Cell* cell, Coordinate at) {
  if (!cell->hasText()) return out(" ", at);
  bool clustered = false;
  if (o_.emit == Emit::vt && o_.reconstruct_graphemes) {
    auto r = f_.replayClustered(cell, at.x);
    if (!r) {
      // A cell that cannot be rebuilt is written as blanks of its width, so
      // the rest of the screen keeps its columns.
      return out(PageFormatter::cellWidth(*cell) == 2 ? "  " : " ", at);
    }
    clustered = *r;
  }
  KEL_TRY_VOID(writeCpRepl(cell->codepoint(), at));
  if (cell->contentTag() != Tag::codepoint_grapheme) return {};
  if (clustered) KEL_TRY_VOID(out("\033[?2027h", at));
  if (auto extra = p_.lookupGrapheme(cell))
    for (std::uint32_t cp : *extra) KEL_TRY_VOID(writeCpRepl(cp, at));
  if (clustered) KEL_TRY_VOID(out("\033[?2027l", at));
  return {};
}

Result<PageFormatter::TrailingState> Run::go() {
  if (f_.trailing_state) {
    blank_rows_ = f_.trailing_state->rows;
    blank_cells_ = f_.trailing_state->cells;
  }
  const PageFormatter::TrailingState carried{blank_rows_, blank_cells_};
  const std::uint16_t cols = p_.size.cols, rows = p_.size.rows;
  if (f_.start_x >= cols || f_.start_y >= rows) return carried;
  const std::uint16_t last_x = f_.end_x ? std::min<std::uint16_t>(*f_.end_x, cols - 1) : cols - 1;
  const std::uint16_t last_y = f_.end_y ? std::min<std::uint16_t>(*f_.end_y, rows - 1) : rows - 1;
  if (f_.start_y > last_y || (f_.start_y == last_y && f_.start_x > last_x)) return carried;

  const bool vt = o_.emit == Emit::vt, html = o_.emit == Emit::html, plain = o_.emit == Emit::plain;
  KEL_TRY_VOID(prologue());

  for (std::uint32_t y = f_.start_y; y <= last_y; ++y) {
    const page::Row* row = p_.getRow(y);
    const Cell* cells = p_.getCells(row);
    const std::size_t end = (y == last_y || f_.rectangle) ? std::size_t{last_x} + 1u : cols;
    std::size_t begin = 0;
    if ((y == f_.start_y && f_.start_x > 0) || f_.rectangle) {
      const Wide w = cells[f_.start_x].wide();
      if (w == Wide::spacer_head) continue;
      begin = (w == Wide::spacer_tail && f_.start_x > 0) ? f_.start_x - 1u : f_.start_x;
    }
    if (begin > end) begin = end;
    const std::span<const Cell> range(cells + begin, end - begin);
    // A cleared row is all zero cells: no text, no background to paint.
    if (row->cleared() || (!Cell::hasTextAny(range) && !(vt && hasBackgroundAny(range)))) {
      ++blank_rows_;
      continue;
    }
    if (blank_rows_ > 0) {
      if (!plain) KEL_TRY_VOID(closeStyle());
      KEL_TRY_VOID(lineBreaks(blank_rows_));
    }
    if (!(row->wrapContinuation() && o_.unwrap)) blank_cells_ = 0;
    blank_rows_ = (row->wrap() && o_.unwrap) ? 0 : 1;

    // Zero cells at the end of the row print nothing in any form and only
    // count as blanks, as the loop would count them one by one: a wide row
    // with a little text is not tested cell by cell to its last column.
    const std::size_t zeros = trailingZeroCells(range);
    const std::span<const Cell> written = range.first(range.size() - zeros);
    for (std::size_t i = 0; i < written.size();) {
      const std::size_t x = begin + i;
      const Cell* cell = cells + x;
      const Cell c = *cell;
      const Coordinate at{static_cast<std::uint16_t>(x), y};
      if (isSpacer(c)) {
        ++i;
        continue;
      }
      bool blank;
      if (plain) {
        blank = !c.hasText() || (o_.trim && c.contentTag() == Tag::codepoint && c.codepoint() == ' ');
      } else {
        blank = !isBg(c) && c.codepoint() == 0 && c.styleId() == 0 && c.wide() != Wide::wide;
      }
      if (blank) {
        ++blank_cells_;
        ++i;
        continue;
      }
      if (blank_cells_ > 0) {
        if (vt && blank_cells_ <= i) {
          char b[32];
          std::size_t n = 0;
          b[n++] = '\033';
          b[n++] = '[';
          n += style::appendDecimal(b + n, blank_cells_);
          b[n++] = 'C';
          KEL_TRY_VOID(out({b, n}, Coordinate{static_cast<std::uint16_t>(x - blank_cells_), y}));
        } else {
          if (vt) {
            KEL_TRY_VOID(closeStyle());
            KEL_TRY_VOID(closeLink());
          }
          KEL_TRY_VOID(blankSpaces(blank_cells_, at.x, y));
        }
        blank_cells_ = 0;
      }
      if (!plain) {
        KEL_TRY_VOID(styleStep(cell, at));
        if (links_) KEL_TRY_VOID(linkStep(cell, at));
      }
      if (isBg(c)) {
        if (html) {
          KEL_TRY_VOID(out(" ", at));
          ++i;
          continue;
        }
        std::size_t n = 1;
        while (i + n < written.size() && sameBackground(written[i + n], c)) ++n;
        char b[32];
        std::size_t k = 0;
        b[k++] = '\033';
        b[k++] = '[';
        const std::size_t d = style::appendDecimal(b + k, n);
        k += d;
        b[k++] = 'X';
        b[k++] = '\033';
        b[k++] = '[';
        k += style::appendDecimal(b + k, n);
        b[k++] = 'C';
        KEL_TRY_VOID(out({b, k}, at));
        i += n;
        continue;
      }
      if (direct_ && asciiText(c)) {
        // Most rows are mostly such cells. The ones after this one that the
        // loop would also write as one byte each, with no style or link
        // step between them, go in the same pass: in VT they keep this
        // cell's style, carry no link, and none is open.
        const auto more = [&](Cell n) {
          if (!asciiText(n)) return false;
          if (plain) return true;
          return n.styleId() == *cur_id_ && (!links_ || (!n.hyperlink() && !open_link_));
        };
        do {
          if (len_ == sizeof buf_) KEL_TRY_VOID(flush());
          buf_[len_++] = static_cast<char>(written[i].codepoint());
          ++i;
        } while (i < written.size() && more(written[i]));
        continue;
      }
      KEL_TRY_VOID(writeCell(cell, at));
      ++i;
    }
    blank_cells_ += zeros;
  }

  if (!plain) {
    if (!cur_style_.isDefault()) {
      if (html) KEL_TRY_VOID(closeLink());
      KEL_TRY_VOID(outLast(vt ? std::string_view("\033[0m") : "</div>"));
      cur_style_ = style::Style{};
    }
    KEL_TRY_VOID(closeLink());
  }
  if (html) {
    KEL_TRY_VOID(outLast("</div>"));
    blank_rows_ = blank_rows_ > 0 ? blank_rows_ - 1 : 0;
  }
  KEL_TRY_VOID(flush());
  return PageFormatter::TrailingState{blank_rows_, blank_cells_};
}

}  // namespace

Result<PageFormatter::TrailingState> PageFormatter::formatWithState(Writer& w) const {
  Run run(*this, w);
  return run.go();
}

}  // namespace kel::terminal::formatter
