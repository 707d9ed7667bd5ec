// The bounded decode of one viewport and the work charge of its stream.
#include "history/history_screen_decode.h"

#include <algorithm>
#include <variant>

#include "base/assert.h"
#include "base/log_sink.h"
#include "terminal/format/formatter.h"
#include "terminal/primitives/history_budget.h"

namespace kel::history_screen_decode {
namespace {

using terminal::stream::Action;
using T = terminal::stream::ActionTag;

}  // namespace

// `used` never passes `limit`, so the subtraction cannot wrap. With a limit of 100 and 90 used, a
// request for 11 is refused, and after it even a request for 1 gets null. Bytes are charged before
// the backing allocator answers, so its own failure still costs them and leaves `refused` unset.
void* AllocationBudget::alloc(std::size_t n, std::size_t alignment) {
  if (refused) return nullptr;
  if (n > limit - used) {
    refused = true;
    return nullptr;
  }
  used += n;
  return backing->alloc(n, alignment);
}

BoundedHandler::BoundedHandler(terminal::Terminal& t, std::int64_t deadline, Clock clock)
    : inner(t), deadline_ms(deadline), clock_(clock) {
  inner.dcs_handler.max_bytes = 1048576;
  inner.kitty_clipboard_write_max_bytes = 67108864;
}

std::uint64_t BoundedHandler::cost(const Action& a, std::uint16_t rows, std::uint16_t cols) {
  const std::uint64_t larger = std::max(rows, cols);
  const std::uint64_t area = std::uint64_t{rows} * cols;
  switch (a.tag) {
    case T::print_slice: return a.codepoints.size() * larger;
    case T::print: return larger;
    // A repeat count of 0 is charged as 1, so the action is never free.
    case T::print_repeat: return std::max<std::uint64_t>(a.value, 1) * larger;
    case T::insert_blanks:
    case T::delete_chars:
    case T::erase_chars:
    case T::erase_line_right:
    case T::erase_line_left:
    case T::erase_line_complete: return cols;
    case T::linefeed:
    case T::index:
    case T::next_line:
    case T::reverse_index:
    case T::scroll_up:
    case T::scroll_down:
    case T::insert_lines:
    case T::delete_lines:
    case T::erase_display_below:
    case T::erase_display_above:
    case T::erase_display_complete:
    case T::erase_display_scrollback:
    case T::erase_display_scroll_complete:
    case T::full_reset:
    case T::decaln: return area;
    case T::set_mode:
    case T::reset_mode:
    case T::restore_mode:
      // Switching grapheme clustering touches nothing on screen; every other
      // mode may (screen switches, column mode, reverse video).
      return static_cast<terminal::modes::Mode>(a.value) == terminal::modes::Mode::grapheme_cluster ? 1 : area;
    default: return 1;
  }
}

// The flags are sticky: once one is set, no later action is charged or applied. The deadline is
// tested before the cap, so an action that breaks both reports a timeout.
bool BoundedHandler::charge(std::uint64_t units) {
  if (limited || timed_out || inner.semantic_failure) return false;
  if (clock_() >= deadline_ms) {
    timed_out = true;
    return false;
  }
  // Comparing with the remainder keeps the sum from overflowing, and an action that lands exactly
  // on the cap still passes. At 200 x 400 a full-area action costs 80,000 units, so 838 of them
  // fit in 2^26 and the next one sets `limited`.
  if (units > kWorkCap - work) {
    limited = true;
    return false;
  }
  work += units;
  return true;
}

void BoundedHandler::vt(const Action& a) {
  if (limited || timed_out || inner.semantic_failure) return;
  // The size is read afresh for each action, so the price follows the terminal as it is now, even
  // after an action that resized it.
  const terminal::Terminal& t = *inner.terminal;
  if (charge(cost(a, t.rows, t.cols))) inner.vt(a);
}

void BoundedHandler::vtPrintAscii(std::span<const std::uint8_t> bytes) {
  if (limited || timed_out || inner.semantic_failure) return;
  const terminal::Terminal& t = *inner.terminal;
  // A run of ASCII is a print_slice of as many code points.
  if (charge(bytes.size() * std::max(t.rows, t.cols))) inner.vtPrintAscii(bytes);
}

namespace {

// The scopes of one call, left in reverse order on every exit.
struct Scopes {
  log_sink::Silence silence = log_sink::Silence::enter();
  // `scope` refers to `budget`, so it must be declared after it and is left first.
  terminal::HistoryBudget budget{kPageListLimit, kPageListLimit, 0, 0, false,
                                 terminal::HistoryBudget::Phase::source};
  terminal::HistoryAllocationScope scope{budget};
};

// Owned bytes of the budget allocator, given back on every exit.
struct Buffer {
  datastruct::Allocator& alloc;
  char* data = nullptr;
  std::size_t size = 0;
  ~Buffer() {
    // Size and alignment must repeat those of the allocation, hence the 1 that matches the request
    // for the text buffer.
    if (data != nullptr) alloc.free(data, size, 1);
  }
};

terminal::Terminal::Options terminalOptions(const snapshot::Viewport& v) {
  terminal::Terminal::Options o;
  o.cols = v.cols;
  o.rows = v.rows;
  o.max_scrollback_bytes = 0;
  o.max_scrollback_lines = 0;
  // These two defaults are the same black and white that styleContext reports when the stream sets
  // no colours of its own.
  o.colors.background.default_ = terminal::color::RGB{0, 0, 0};
  o.colors.foreground.default_ = terminal::color::RGB{0xFF, 0xFF, 0xFF};
  o.default_modes = terminal::modes::kDefaultModes;
  o.kitty_image_storage_limit = 10000000;
  o.default_cursor_style = terminal::Screen::CursorStyle::block;
  o.default_cursor_blink = false;
  o.default_xt_checksum = 0;
  return o;
}

bool outputProjected(history_screen::Output o) {
  return o == history_screen::Output::json_v3 || o == history_screen::Output::styled_v3;
}

Result<std::span<char>> decode(AllocationBudget& budget, terminal::HistoryBudget& pages, std::string_view backing,
                               const snapshot::Viewport& v, const history_screen::Request& request,
                               std::int64_t deadline_ms, Clock clock) {
  using history_screen::Output;
  // The page lists draw on the thread's history budget, not on `budget`, so its refusal flag is
  // checked separately. A failed init counts as ScreenLimit too.
  auto created = terminal::Terminal::init(terminalOptions(v));
  if (!created || pages.refused) return fail(Error::ScreenLimit);
  terminal::Terminal& term = **created;

  {
    terminal::stream::Options so;
    so.allocator = &budget;
    so.osc_unknown_max_bytes = 0;
    // The inner block ends the stream before the terminal it writes to.
    BoundedStream stream(so, term, deadline_ms, clock);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.vt.data());
    // The handler cannot stop the parser, so the input goes in by chunks with the flags read after
    // each. 10,000 bytes are fed as 4,096, 4,096 and 1,808, and after a bound trips at most the
    // rest of one chunk is parsed without effect.
    for (std::size_t at = 0; at < v.vt.size(); at += kFeedChunk) {
      const std::size_t n = std::min(kFeedChunk, v.vt.size() - at);
      stream.nextSlice(std::span<const std::uint8_t>(bytes + at, n));
      if (stream.handler.timed_out) return fail(Error::ScreenTimeout);
      if (pages.refused || budget.refused || stream.handler.limited) return fail(Error::ScreenLimit);
      if (stream.handler.inner.semantic_failure) return fail(Error::ScreenInvalidReply);
    }
    // Input that stops inside an escape sequence or, below, inside a multi-byte character is a
    // truncated viewport and is rejected.
    if (stream.parser.state() != terminal::Parser::State::ground) return fail(Error::ScreenInvalidReply);
    if (!stream.utf8decoder.idle()) return fail(Error::ScreenInvalidReply);
  }
  // The stream itself may have resized the terminal, while everything below relies on the
  // viewport's size.
  if (term.cols != v.cols || term.rows != v.rows) return fail(Error::ScreenInvalidReply);
  if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
  const terminal::Screen& screen = term.screen();
  // Schema 3 splits a line at the decoded terminal's cursor but prints the viewport's cursor
  // fields, so the two must agree. The other forms only print the fields.
  if (outputProjected(request.output)) {
    const bool visible = term.modes.get(terminal::modes::Mode::cursor_visible);
    if (screen.cursor.x != v.cursor_x || screen.cursor.y != v.cursor_y || visible != v.cursor_visible)
      return fail(Error::ScreenInvalidReply);
  }

  auto projection = KEL_TRY(Projection::init(budget, v.cols, v.rows, request.output));
  // One buffer holds the text of all rows back to back. `lines`, the runs and the cursor line are
  // slices of it, so it must stay alive and in place until the document is written.
  Buffer text{budget};
  text.data = static_cast<char*>(budget.alloc(request.max_bytes, 1));
  if (text.data == nullptr) return fail(Error::ScreenLimit);
  text.size = request.max_bytes;
  std::array<std::string_view, Projection::kMaxRows> lines{};

  std::size_t filled = 0;
  terminal::PageList::Pin pin = screen.pages.getTopLeft(terminal::point::Tag::active);
  for (std::uint16_t r = 0; r < v.rows; ++r) {
    if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
    terminal::formatter::PageFormatter f;
    f.page = &pin.node->page();  // restores a compressed page
    f.opts = terminal::formatter::kPlain;
    // Trailing blanks are dropped, so a line can end before its last column; Projection::row
    // relies on this when it stops at the end of the line.
    f.opts.trim = true;
    f.opts.unwrap = false;
    f.start_x = 0;
    f.start_y = pin.y;
    f.end_y = pin.y;
    // Each row gets only the space its predecessors left, so text beyond `max_bytes` in total ends
    // as ScreenLimit before any document is built.
    terminal::formatter::FixedWriter w(std::span<char>(text.data + filled, text.size - filled));
    if (!f.formatWithState(w)) return fail(Error::ScreenLimit);
    lines[r] = w.written();
    filled += lines[r].size();
    if (outputProjected(request.output))
      KEL_TRY_VOID(projection.row(term, pin, lines[r], r, request.output, deadline_ms, clock));
    // The pin moves only while another row is due; stepping past the last one would turn a good
    // screen into an error.
    if (r + 1 < v.rows) {
      auto next = pin.downOverflow(1);
      if (!std::holds_alternative<terminal::PageList::Pin>(next)) return fail(Error::ScreenInvalidReply);
      pin = std::get<terminal::PageList::Pin>(next);
    }
  }

  // The metadata repeats what the viewport states, not what the terminal decoded.
  history_screen::Metadata m;
  m.backing_id = backing;
  m.run = v.run;
  m.revision = v.revision;
  m.cols = v.cols;
  m.rows = v.rows;
  m.cursor_x = v.cursor_x;
  m.cursor_y = v.cursor_y;
  m.cursor_visible = v.cursor_visible;
  m.screen = v.alternate ? history_screen::Screen::alternate : history_screen::Screen::primary;
  m.screen_hash = v.screen_hash;
  const std::span<const std::string_view> rows(lines.data(), v.rows);

  std::span<char> doc;
  switch (request.output) {
    case Output::plain:
    case Output::json_v2: doc = KEL_TRY(history_screen::serialize(budget, m, rows, request)); break;
    case Output::json_v3:
      doc = KEL_TRY(history_screen::serializeProjected(budget, m, rows, projection.cursor,
                                                       history_screen::Styles::omitted(), request.max_bytes,
                                                       deadline_ms, clock));
      break;
    case Output::styled_v3: {
      // Styles keeps only a pointer to the context, so it needs a name that outlives the call.
      const history_screen::StyleContext context = styleContext(term);
      doc = KEL_TRY(history_screen::serializeProjected(
          budget, m, rows, projection.cursor,
          history_screen::Styles::with(std::span(projection.runs.data(), v.rows), context), request.max_bytes,
          deadline_ms, clock));
      break;
    }
  }
  // `doc` is a bare span without an owner, so a late timeout has to free it by hand.
  if (clock() >= deadline_ms) {
    history_screen::freeDocument(budget, doc);
    return fail(Error::ScreenTimeout);
  }
  return doc;
}

}  // namespace

Result<std::span<char>> renderBefore(datastruct::Allocator& alloc, std::string_view backing,
                                     const snapshot::Viewport& v, const history_screen::Request& request,
                                     std::int64_t deadline_ms, Clock clock) {
  KEL_ASSERT(v.cols >= 1 && v.cols <= 400 && v.rows >= 1 && v.rows <= 200);
  KEL_ASSERT(request.max_bytes >= history_screen::kMinMaxBytes && request.max_bytes <= history_screen::kMaxMaxBytes);
  // Plain output prints no hash and skips this check. The JSON forms recompute it over the backing
  // and the viewport, so a viewport served for another backing does not match.
  if (request.output != history_screen::Output::plain) {
    if (!v.screen_hash) return fail(Error::ScreenUnavailable);
    if (snapshot::ScreenHash::of(backing, v) != *v.screen_hash) return fail(Error::ScreenInvalidReply);
  }
  if (v.vt.size() > kMaxVtBytes) return fail(Error::ScreenLimit);
  if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
  // The history budget is per thread and cannot nest, so this must run before `scopes` installs
  // one.
  KEL_ASSERT(terminal::allocationScopeBudget() == nullptr);
  Scopes scopes;
  // The budget passes memory straight through from `alloc`, which is why the caller can free the
  // document with `alloc` after this object is gone. Declared after `scopes`, it goes first, and
  // decode's terminal is gone before both.
  AllocationBudget budget(alloc, kAllocationLimit);
  return decode(budget, scopes.budget, backing, v, request, deadline_ms, clock);
}

}  // namespace kel::history_screen_decode
