// The formatters: render terminal content as plain text, as VT sequences that
// rebuild it on another terminal, or as HTML. The page formatter writes a
// range of one page's cells and returns the line breaks and blank cells it
// still owes, so consecutive pages join as if they were one; the pin map
// records which cell every output byte stands for. The screen formatter adds
// a screen's cursor state; the terminal formatter a whole terminal's state
// around its active screen, so that a replaying terminal shows the same.
//
// Callers: the session host (attach replay, snapshot viewport, history
// requests and page streams) and the history screen's projection. Runs on
// the thread that owns the terminal; takes no lock and allocates nothing but
// the growth of a caller's point or pin map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/primitives/color.h"
#include "terminal/format/formatter_writer.h"
#include "terminal/model/page.h"
#include "terminal/model/page_list.h"
#include "terminal/primitives/point.h"
#include "terminal/model/screen.h"
#include "terminal/model/selection.h"
#include "terminal/format/style_output.h"
#include "terminal/primitives/unicode/props.h"

namespace kel::terminal::formatter {

enum class Emit : std::uint8_t { plain = 0, vt = 1, html = 2 };

// One replacement rule: code points first..last (inclusive) are written as
// one code point or as a UTF-8 string.
struct CodepointMap {
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  using Replacement = std::variant<std::uint32_t, std::string>;
  Range range;
  Replacement replacement;
};

struct Options {
  // Later entries win over earlier ones; empty means no replacement.
  std::span<const CodepointMap> codepoint_map;
  const style::Palette* palette = nullptr;
  std::optional<color::RGB> background;
  std::optional<color::RGB> foreground;
  Emit emit = Emit::plain;
  bool unwrap = false;
  bool trim = true;                    // plain only: trailing spaces are blank
  bool reconstruct_graphemes = false;  // VT only: replay check, mode 2027

  static constexpr Options preset(Emit e) {
    Options o;
    o.emit = e;
    return o;
  }
};
inline constexpr Options kPlain = Options::preset(Emit::plain);
inline constexpr Options kVt = Options::preset(Emit::vt);
inline constexpr Options kHtml = Options::preset(Emit::html);

// Output positions: for every byte written, the cell it stands for, as
// points of pages (`points`) cut into runs of one page each (`nodes`).
struct PinMap {
  struct NodeRun {
    std::size_t offset = 0;
    PageList::Node* node = nullptr;
  };
  struct Map {
    std::vector<point::Coordinate> points;
    std::vector<NodeRun> nodes;

    // Makes `node` the page of the positions that follow.
    Result<void> setNode(PageList::Node* node);
    // Records `count` bytes standing for `pin` (nothing for 0).
    Result<void> append(std::size_t count, const PageList::Pin& pin);
    std::optional<PageList::Pin> get(std::size_t offset) const;
    std::optional<PageList::Pin> getLastOrNull() const;
  };
  static std::optional<PageList::Node*> findNode(std::span<const NodeRun> nodes,
                                                 std::size_t offset);

  Map* map = nullptr;
};

struct PageFormatter {
  // Line breaks and blank cells owed at the end of the range.
  struct TrailingState {
    std::size_t rows = 0;
    std::size_t cells = 0;
    bool operator==(const TrailingState&) const = default;
  };
  // Where the per-byte coordinates go; `base` entries belong to earlier pages.
  struct PointMap {
    std::vector<point::Coordinate>* map = nullptr;
    std::size_t base = 0;
  };

  const page::Page* page = nullptr;
  Options opts;
  std::optional<PointMap> point_map;
  std::optional<TrailingState> trailing_state;
  std::uint16_t start_x = 0;
  std::uint16_t start_y = 0;
  std::optional<std::uint16_t> end_x;
  std::optional<std::uint16_t> end_y;
  bool rectangle = false;

  // Writes the range; WriteFailed on a writer failure or a point map that
  // cannot grow.
  Result<TrailingState> formatWithState(Writer& w) const;

  // Grapheme replay check of a cell with text at column x: whether its
  // cluster must be written inside mode 2027, or WriteFailed when writing
  // its code points cannot rebuild a cell of the same width.
  Result<bool> replayClustered(const page::Cell* cell, std::uint16_t x) const;  // a cell of `page`
  bool validateBaseWidth(page::Cell cell, std::uint16_t x) const;
  static std::uint8_t printWidth(std::uint32_t cp);
  static std::uint8_t cellWidth(page::Cell cell) {
    return cell.wide() == page::Cell::Wide::wide ? 2 : 1;
  }
};

// The walk of a page list range page by page, carrying the page formatter's
// trailing state across page boundaries. Bounds default to the list's
// corners.
struct PageListFormatter {
  const PageList* list = nullptr;
  Options opts;
  std::optional<PageList::Pin> top_left;
  std::optional<PageList::Pin> bottom_right;
  std::optional<PinMap> pin_map;
  bool rectangle = false;

  static PageListFormatter init(const PageList& list, const Options& opts) {
    PageListFormatter f;
    f.list = &list;
    f.opts = opts;
    return f;
  }
  Result<void> format(Writer& w) const;
};

// A short control sequence assembled on the stack and written in one piece.
struct SeqBuffer {
  char buf[64];
  std::size_t len = 0;

  SeqBuffer& put(std::string_view s);
  SeqBuffer& num(std::uint64_t v);
  SeqBuffer& hex2(std::uint8_t v);
  std::string_view view() const { return {buf, len}; }
};

// One screen: optionally the content of a range of its rows (the whole page
// list or a selection), then for VT output the extras that put a replaying
// terminal into the screen's cursor state.
struct ScreenFormatter {
  // What content is written: nothing (extras only), the whole page list
  // (no selection), or a selection's range.
  struct Content {
    enum class Tag : std::uint8_t { none = 0, selection = 1 };
    Tag tag = Tag::none;
    std::optional<Selection> selection;

    static Content none() { return {}; }
    static Content wholeList() { return {Tag::selection, std::nullopt}; }
    static Content of(const Selection& s) { return {Tag::selection, s}; }
  };
  struct CursorOrigin {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
  };
  // The cursor state written after the content, VT only.
  struct Extra {
    bool cursor : 1 = false;
    bool style : 1 = false;
    bool hyperlink : 1 = false;
    bool protection : 1 = false;
    bool kitty_keyboard : 1 = false;
    bool charsets : 1 = false;

    bool isSet() const {
      return cursor || style || hyperlink || protection || kitty_keyboard || charsets;
    }
    static constexpr Extra all() { return {true, true, true, true, true, true}; }
  };

  const Screen* screen = nullptr;
  Options opts;
  Content content;
  std::optional<PinMap> pin_map;
  CursorOrigin cursor_origin;
  std::optional<std::uint16_t> wrap_column;
  Extra extra;

  Result<void> format(Writer& w) const;

 private:
  Result<void> writeExtras(Writer& w) const;
  Result<void> writeCursor(Writer& w) const;
};

// A whole terminal: palette, modes, tab stops, the active screen's content,
// scrolling region, modify-other-keys level, working directory and the
// active screen's cursor state, in that order, as the caller selects.
struct TerminalFormatter {
  struct Extra {
    bool palette : 1 = false;
    bool modes : 1 = false;
    bool scrolling_region : 1 = false;
    bool tabstops : 1 = false;
    bool pwd : 1 = false;
    bool keyboard : 1 = false;
    ScreenFormatter::Extra screen = {};

    bool isSet() const {
      return palette || modes || scrolling_region || tabstops || pwd || keyboard || screen.isSet();
    }
  };

  // What the session host's callers select.
  static constexpr Extra kAttachReplay{false, true, true, false, true, true,
                                       ScreenFormatter::Extra::all()};
  static constexpr Extra kSnapshot{true, false, false, false, false, false,
                                   ScreenFormatter::Extra{true, true, true, false, false, false}};
  static constexpr Extra kHistoryVt{false, true, true, false, false, true,
                                    ScreenFormatter::Extra::all()};
  static constexpr Extra kHistoryHtml{true, false, false, false, false, false,
                                      ScreenFormatter::Extra{false, true, true, false, false, false}};
  static constexpr Extra kAll{true, true, true, true, true, true, ScreenFormatter::Extra::all()};

  const Terminal* terminal = nullptr;
  Options opts;
  ScreenFormatter::Content content;
  std::optional<PinMap> pin_map;
  Extra extra;

  Result<void> format(Writer& w) const;

 private:
  Result<void> writePalette(Writer& w) const;
  Result<void> writeModes(Writer& w) const;
  Result<void> writeTabstops(Writer& w) const;
  Result<void> writeTail(Writer& w) const;
  Result<void> record(const Extra& only, const PageList::Pin& at) const;
};

// Grapheme cluster rules over the property table's break classes: whether a
// boundary lies between two code points, given the running state (0 at the
// start of each cluster), and the next state.
struct GraphemeBreakResult {
  bool boundary = false;
  std::uint8_t state = 0;
};
GraphemeBreakResult graphemeBreak(unicode::GraphemeBreak prev, unicode::GraphemeBreak cur,
                                  std::uint8_t state);

}  // namespace kel::terminal::formatter
