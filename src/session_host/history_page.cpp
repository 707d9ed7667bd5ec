#include "session_host/history_page.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "session_host/history_tail.h"
#include "session_host/host_record.h"
#include "terminal/format/formatter.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"
#include "terminal/model/terminal.h"

namespace kel::history_page {

namespace {

template <class T>
void put(char* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}
template <class T>
T get(const char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = v << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<T>(v);
}

bool allZero(std::string_view s) {
  for (char c : s)
    if (c != 0) return false;
  return true;
}

}  // namespace

bool Cursor::isValid() const {
  if (tail_next > tail_rows) return false;
  if (segment == Segment::tail) return next_row == 0 && next_serial == 0;
  return tail_next == 0 && anchor == Anchor::node;
}

std::array<char, kCursorSize> Cursor::encode() const {
  std::array<char, kCursorSize> b{};
  b[0] = 1;
  b[1] = static_cast<char>(segment);
  b[2] = static_cast<char>(anchor);
  put<std::uint32_t>(&b[4], reflows);
  put<std::uint32_t>(&b[8], generation);
  put<std::uint16_t>(&b[12], next_row);
  put<std::uint32_t>(&b[16], tail_next);
  put<std::uint32_t>(&b[20], tail_rows);
  put<std::uint64_t>(&b[24], next_serial);
  put<std::uint64_t>(&b[32], anchor_serial);
  return b;
}

Result<Cursor> Cursor::decode(std::span<const char, kCursorSize> b) {
  if (b[0] != 1 || static_cast<unsigned char>(b[1]) > 1 || static_cast<unsigned char>(b[2]) > 1 || b[3] != 0 ||
      b[14] != 0 || b[15] != 0)
    return fail(Error::InvalidRequest);
  Cursor c;
  c.segment = static_cast<Segment>(b[1]);
  c.anchor = static_cast<Anchor>(b[2]);
  c.reflows = get<std::uint32_t>(&b[4]);
  c.generation = get<std::uint32_t>(&b[8]);
  c.next_row = get<std::uint16_t>(&b[12]);
  c.tail_next = get<std::uint32_t>(&b[16]);
  c.tail_rows = get<std::uint32_t>(&b[20]);
  c.next_serial = get<std::uint64_t>(&b[24]);
  c.anchor_serial = get<std::uint64_t>(&b[32]);
  if (!c.isValid()) return fail(Error::InvalidRequest);
  return c;
}

bool Request::isValid() const {
  return max_bytes >= kMinMaxBytes && max_bytes <= kMaxMaxBytes && (!cursor || cursor->isValid());
}

std::array<char, kRequestSize> Request::encode() const {
  std::array<char, kRequestSize> b{};
  b[0] = 1;
  b[1] = static_cast<char>((cursor ? 0 : 1) | (include_active ? 2 : 0));
  b[2] = static_cast<char>(format);
  put<std::uint32_t>(&b[4], max_bytes);
  if (cursor) {
    auto c = cursor->encode();
    std::memcpy(&b[8], c.data(), c.size());
  }
  return b;
}

Result<Request> Request::decode(std::string_view p) {
  if (p.size() != kRequestSize || p[0] != 1 || p[3] != 0) return fail(Error::InvalidRequest);
  const auto flags = static_cast<unsigned char>(p[1]);
  const auto format = static_cast<unsigned char>(p[2]);
  if (flags > 3 || format > 2) return fail(Error::InvalidRequest);
  Request r;
  r.include_active = (flags & 2) != 0;
  r.format = static_cast<Format>(format);
  r.max_bytes = get<std::uint32_t>(p.data() + 4);
  if ((flags & 1) != 0) {
    if (!allZero(p.substr(8))) return fail(Error::InvalidRequest);
  } else {
    r.cursor = KEL_TRY(Cursor::decode(std::span<const char, kCursorSize>(p.data() + 8, kCursorSize)));
  }
  if (!r.isValid()) return fail(Error::InvalidRequest);
  return r;
}

Result<Reply> decodeReply(std::string_view p, const Request& req) {
  if (p.size() < kReplyHeaderSize || p.size() > kMaxReply) return fail(Error::Malformed);
  const auto status = static_cast<unsigned char>(p[1]);
  if (p[0] != 1 || p[2] != 0 || p[3] != 0 || status > 7) return fail(Error::Malformed);
  Reply r;
  r.status = static_cast<Status>(status);
  r.rows = get<std::uint32_t>(p.data() + 4);
  r.body = p.substr(kReplyHeaderSize);
  if (r.body.size() > req.max_bytes) return fail(Error::Malformed);
  const std::string_view cursor = p.substr(8, kCursorSize);
  if (r.status == Status::ok) {
    if (r.rows == 0) return fail(Error::Malformed);
    auto c = Cursor::decode(std::span<const char, kCursorSize>(cursor.data(), kCursorSize));
    if (!c) return fail(Error::Malformed);
    r.cursor = *c;
  } else if (r.status == Status::done) {
    if (!allZero(cursor)) return fail(Error::Malformed);
  } else if (r.rows != 0 || !r.body.empty() || !allZero(cursor)) {
    return fail(Error::Malformed);
  }
  return r;
}

namespace {

Result<void> discard(int fd, std::size_t len, const ipc::Deadline& d) {
  char chunk[4096];
  while (len > 0) {
    KEL_TRY_VOID(history_page::readExactWithin(fd, {chunk, std::min(len, sizeof chunk)}, d));
    len -= std::min(len, sizeof chunk);
  }
  return {};
}

}  // namespace

Result<void> readExactWithin(int fd, std::span<char> buf, const ipc::Deadline& d) {
  return ipc::readExactWithin(fd, buf, d);
}

Result<Reply> readPageWithin(int fd, const Request& req, const ipc::Deadline& d, Expect expect,
                             std::span<char, kMaxReply> buf) {
  for (;;) {
    ipc::HeaderBytes hb;
    KEL_TRY_VOID(history_page::readExactWithin(fd, hb, d));
    const auto tag = static_cast<std::uint8_t>(hb[0]);
    const std::uint32_t len = get<std::uint32_t>(hb.data() + 1);
    if (tag == static_cast<std::uint8_t>(ipc::Tag::Info) && expect != Expect::page) {
      KEL_TRY_VOID(discard(fd, len, d));
      return Reply{};
    }
    if (tag == static_cast<std::uint8_t>(ipc::Tag::Goodbye) && len <= ipc::kGoodbyeMax) {
      KEL_TRY_VOID(ipc::takeGoodbyeWithin(fd, len, d));
      continue;
    }
    if (tag == static_cast<std::uint8_t>(ipc::Tag::HistoryPage) && expect != Expect::info) {
      if (len > kMaxReply) return fail(Error::Malformed);
      KEL_TRY_VOID(history_page::readExactWithin(fd, buf.first(len), d));
      return decodeReply({buf.data(), len}, req);
    }
    KEL_TRY_VOID(discard(fd, len, d));
  }
}

}  // namespace kel::history_page

namespace kel::host_record {

namespace {

namespace fmt = terminal::formatter;
using history_page::Anchor;
using history_page::Cursor;
using history_page::Format;
using history_page::Segment;
using history_page::Status;
using Node = terminal::PageList::Node;
using Pin = terminal::PageList::Pin;

constexpr std::string_view kDivOpen = "<div style=\"font-family: monospace; white-space: pre;\">";
constexpr std::string_view kDivClose = "</div>";
constexpr std::size_t kRowArea = 65488;

fmt::Options optionsFor(Format f) {
  switch (f) {
    case Format::vt: return fmt::kVt;
    case Format::html: return fmt::kHtml;
    case Format::plain: break;
  }
  return fmt::kPlain;
}

// A bounded writer over the reply body.
struct Body {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  bool write(std::string_view s) {
    if (cap - len < s.size()) return false;
    std::memcpy(data + len, s.data(), s.size());
    len += s.size();
    return true;
  }
};

class BodyWriter final : public fmt::Writer {
 public:
  explicit BodyWriter(Body& b) : b_(b) {}
  Result<void> write(std::string_view bytes) override {
    if (!b_.write(bytes)) return fail(Error::WriteFailed);
    return {};
  }

 private:
  Body& b_;
};

// Rows are read one after another, and formatting a row reads every cell
// of it (its trailing blanks included): the whole scrollback is about 10
// MB of cells, far more than the caches hold. Asking for the row a few
// ahead while this one is formatted overlaps its misses with this row's
// work. Only a resident page is touched (reading a compressed one would
// restore it).
constexpr std::uint16_t kPrefetchRows = 4;

void prefetchAhead(const Pin& at) {
  const Node* n = at.node;
  if (n->compressed || at.y + kPrefetchRows >= n->rows()) return;
  const terminal::page::Page& p = n->record;
  const auto* cells = reinterpret_cast<const char*>(p.getCells(p.getRow(at.y + kPrefetchRows)));
  const std::size_t bytes = std::size_t{p.size.cols} * sizeof(terminal::page::Cell);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(cells + off);
}

// Rows y .. y+n-1 of a page, whole width, each after the line ends owed
// before it, with room left for the line end that ends the page; false,
// with the body as it was, when they do not all fit. This is what the rows
// written one by one give, joined by line ends: a range in plain text, and
// in VT when the page holds no link and there are no colour prologues,
// writes each row as that row alone (a style open at a row's end is closed
// before the line end, as at the end of a row alone), and owes back the
// line ends of the blank rows at its end, one more than them
// (TrailingState::rows; a link, in contrast, would stay open across a line
// end, and HTML puts each row in a block of its own).
bool writeWholeRows(const terminal::page::Page& page, std::uint16_t y, std::uint32_t n, const fmt::Options& opts,
                    std::string_view line_end, std::size_t owed, Body& body) {
  const std::size_t before = owed * line_end.size();
  if (body.cap - body.len < before + line_end.size()) return false;
  char* const start = body.data + body.len;
  fmt::PageFormatter f;
  f.page = &page;
  f.opts = opts;
  f.start_y = y;
  f.end_y = static_cast<std::uint16_t>(y + n - 1);
  fmt::FixedWriter w({start + before, body.cap - body.len - before - line_end.size()});
  auto st = f.formatWithState(w);
  if (!st || st->rows == 0) return false;
  const std::size_t len = before + w.written().size() + st->rows * line_end.size();
  if (len > body.cap - body.len) return false;
  for (std::size_t i = 0; i < owed; ++i) std::memcpy(start + i * line_end.size(), line_end.data(), line_end.size());
  body.len += before + w.written().size();
  for (std::size_t i = 1; i < st->rows; ++i) body.write(line_end);
  return true;
}

enum class PwdPolicy : std::uint8_t { whole, omit_pwd_that_does_not_fit };

// The VT trailer: the terminal's state without content, from a view of the
// terminal whose alternate-screen modes are cleared, so that replaying the
// history never switches the reader's terminal to the alternate screen.
Result<void> writeTrailer(terminal::Terminal& term, Body& body, PwdPolicy pwd_policy) {
  const std::size_t start = body.len;
  auto saved = term.modes.values;
  term.modes.set(terminal::modes::Mode::alt_screen_legacy, false);
  term.modes.set(terminal::modes::Mode::alt_screen, false);
  term.modes.set(terminal::modes::Mode::alt_screen_save_cursor_clear_enter, false);
  fmt::TerminalFormatter tf;
  tf.terminal = &term;
  tf.opts = fmt::kVt;
  tf.content = fmt::ScreenFormatter::Content::none();
  tf.extra = fmt::TerminalFormatter::kHistoryVt;
  BodyWriter w(body);
  auto r = tf.format(w);
  term.modes.values = saved;
  if (!r) {
    body.len = start;
    return r;
  }
  if (std::string_view pwd = term.getPwd(); !pwd.empty()) {
    const std::size_t before = body.len;
    if (!body.write("\x1b]7;") || !body.write(pwd) || !body.write("\x1b\\")) {
      body.len = before;
      if (pwd_policy == PwdPolicy::whole) {
        body.len = start;
        return fail(Error::WriteFailed);
      }
      log::default_log.warn("history page pwd omitted reason=exceeds_max_bytes");
    }
  }
  return {};
}

}  // namespace

Result<void> Record::handleHistoryPage(Client& client, terminal::Terminal& term, std::string_view payload) {
  if (client.history_tail_queued_len != 0) return fail(Error::ReplyQueued);
  if (!client.is_terminal) client.is_reader = true;

  std::unique_ptr<char[]> ws;
  if (history_tail::boundedInUse(*this) < history_limits.bounded_slots)
    ws.reset(new (std::nothrow) char[kRowArea + history_page::kMaxReply]);
  char* reply = ws ? ws.get() + kRowArea : nullptr;

  auto send = [&](Status status, std::uint32_t rows, std::optional<Cursor> cursor, std::size_t body_len,
                  HistoryReservation res) -> Result<void> {
    char header[history_page::kReplyHeaderSize] = {};
    header[0] = 1;
    header[1] = static_cast<char>(status);
    std::memcpy(header + 4, &rows, 4);  // little-endian host
    if (cursor) {
      auto c = cursor->encode();
      std::memcpy(header + 8, c.data(), c.size());
    }
    std::string_view bytes;
    if (reply) {
      std::memcpy(reply, header, sizeof header);
      bytes = {reply, sizeof header + body_len};
    } else {
      bytes = {header, sizeof header};
    }
    client.read_unfinished = status == Status::ok;
    if (!history_tail::queueReply(client, ipc::Tag::HistoryPage, bytes, res))
      log::default_log.warn("history page reply dropped session={} err=OutOfMemory", session_name);
    return {};
  };
  if (!ws) return send(Status::unavailable, 0, std::nullopt, 0, {});
  const HistoryReservation bounded{HistoryReservation::Kind::bounded, 0};
  auto refuse = [&](Status s) { return send(s, 0, std::nullopt, 0, bounded); };

  auto req = history_page::Request::decode(payload);
  if (!req) return refuse(Status::invalid_request);
  terminal::Screen* primary = term.screens.get(terminal::ScreenSet::Key::primary);
  if (!primary) return refuse(Status::unavailable);
  const terminal::PageList& list = primary->pages;
  const auto generation = static_cast<std::uint32_t>(term.screens.generations[0]);
  const auto reflows32 = static_cast<std::uint32_t>(reflows);

  // The position to read from.
  Segment segment = Segment::tail;
  Anchor anchor_kind = Anchor::list_top;
  Node* anchor = nullptr;  // the anchor node (Anchor::node)
  std::uint64_t anchor_serial = 0;
  Node* settled_node = nullptr;
  std::uint16_t settled_row = 0;
  std::uint32_t tail_next = 0;
  std::uint32_t tail_rows = 0;

  if (req->cursor) {
    const Cursor& c = *req->cursor;
    if (c.next_serial >= list.pageSerial() || c.anchor_serial >= list.pageSerial())
      return refuse(Status::invalid_request);
    if (c.generation != generation) return refuse(Status::screen_replaced);
    if (c.anchor_serial < list.pageSerialEpoch() ||
        (c.segment == Segment::settled && c.next_serial < list.pageSerialEpoch()))
      return refuse(Status::screen_replaced);
    if (c.reflows != reflows32) return refuse(Status::width_changed);
    segment = c.segment;
    anchor_kind = c.anchor;
    anchor_serial = c.anchor_serial;
    tail_next = c.tail_next;
    tail_rows = c.tail_rows;
    if (c.segment == Segment::settled) {
      Node* n = list.first();
      while (n && n->serial != c.next_serial) n = n->next;
      if (!n) return refuse(Status::truncated);
      Node* a = n;
      while (a && a->serial != c.anchor_serial) a = a->next;
      if (!a) return refuse(Status::truncated);
      if (c.next_row >= n->rows()) return refuse(Status::invalid_request);
      settled_node = n;
      settled_row = c.next_row;
      anchor = a;
    } else if (c.anchor == Anchor::list_top) {
      if (list.first()->serial != c.anchor_serial) return refuse(Status::truncated);
    } else {
      Node* a = list.first();
      while (a && a->serial != c.anchor_serial) a = a->next;
      if (!a || !a->next) return refuse(Status::truncated);
      anchor = a;
    }
  } else {
    const Pin top = list.activeTop();
    tail_rows = top.y + (req->include_active ? list.rows() : 0u);
    if (top.node->prev) {
      anchor_kind = Anchor::node;
      anchor = top.node->prev;
      anchor_serial = anchor->serial;
      segment = Segment::settled;
      settled_node = list.first();
      settled_row = 0;
    } else {
      anchor_kind = Anchor::list_top;
      anchor_serial = list.first()->serial;
    }
  }

  // The tail's rows, by index from its base row.
  const Pin tail_base{anchor_kind == Anchor::list_top ? list.first() : anchor->next, 0, 0, false};
  std::optional<Pin> tail_pin;
  if (segment == Segment::tail && tail_next < tail_rows) {
    tail_pin = tail_base.down(tail_next);
    if (!tail_pin) return refuse(Status::truncated);
  } else if (segment == Segment::tail && tail_next > 0 && !tail_base.down(tail_next - 1)) {
    // A cursor at the very end of the tail (only the trailer is left) needs
    // its last row, not one past it.
    return refuse(Status::truncated);
  }

  const fmt::Options opts = optionsFor(req->format);
  const bool html = req->format == Format::html;
  const std::string_view line_end = req->format == Format::vt ? "\r\n" : "\n";
  Body body{reply + history_page::kReplyHeaderSize, req->max_bytes};
  std::span<char> row_area(ws.get(), kRowArea);

  if (html && !req->cursor) {
    fmt::TerminalFormatter tf;
    tf.terminal = &term;
    tf.opts = fmt::kHtml;
    tf.content = fmt::ScreenFormatter::Content::none();
    tf.extra = fmt::TerminalFormatter::kHistoryHtml;
    BodyWriter w(body);
    if (!tf.format(w)) return refuse(Status::row_too_large);
  }

  auto cursorHere = [&]() {
    Cursor c;
    c.anchor_serial = anchor_serial;
    c.reflows = reflows32;
    c.generation = generation;
    c.tail_rows = tail_rows;
    c.anchor = anchor_kind;
    c.segment = segment;
    if (segment == Segment::settled) {
      c.next_serial = settled_node->serial;
      c.next_row = settled_row;
    } else {
      c.tail_next = tail_next;
    }
    return c;
  };

  std::uint32_t rows = 0;
  std::size_t owed = 0;
  const Node* div = nullptr;
  // Moves past n rows that were written, from the settled segment into the
  // tail; false when the tail ends before its count (nothing more to read).
  auto advance = [&](std::uint32_t n) {
    rows += n;
    owed = 1;
    if (segment == Segment::settled) {
      settled_row = static_cast<std::uint16_t>(settled_row + n);
      if (settled_row >= settled_node->rows()) {
        const bool was_anchor = settled_node == anchor;
        settled_node = settled_node->next;
        settled_row = 0;
        if (was_anchor || !settled_node) {
          segment = Segment::tail;
          tail_next = 0;
          tail_pin.reset();
        }
      }
      return true;
    }
    tail_next += n;
    tail_pin = tail_next < tail_rows ? tail_pin->down(n) : std::nullopt;
    return tail_next >= tail_rows || tail_pin.has_value();
  };
  // The rest of a page's rows can go in one formatter call (see
  // writeWholeRows) until a range has not fitted: the reply ends in that
  // page, and its last rows are then measured one by one.
  bool whole_rows = !html && !opts.foreground && !opts.background;
  for (;;) {
    // The next row, moving from the settled segment into the tail.
    std::optional<Pin> at;
    if (segment == Segment::settled) {
      at = Pin{settled_node, settled_row, 0, false};
    } else if (tail_next < tail_rows) {
      if (!tail_pin) tail_pin = tail_base.down(tail_next);
      at = tail_pin;
    }
    if (!at) break;

    if (whole_rows) {
      std::uint32_t n = at->node->rows() - at->y;
      if (segment == Segment::tail) n = std::min(n, tail_rows - tail_next);
      if (n > 1) {
        const terminal::page::Page& page = at->node->page();
        if (req->format == Format::plain || page.hyperlinkCount() == 0) {
          if (writeWholeRows(page, at->y, n, opts, line_end, owed, body)) {
            if (!advance(n)) break;
            continue;
          }
          whole_rows = false;
        }
      }
    }

    prefetchAhead(*at);
    auto rendered = history_tail::renderRow(*at, opts, row_area);
    std::string_view row = rendered ? *rendered : std::string_view{};
    if (rendered && html) {
      if (row.starts_with(kDivOpen)) row.remove_prefix(kDivOpen.size());
      if (row.ends_with(kDivClose)) row.remove_suffix(kDivClose.size());
    }
    std::size_t need = row.size();
    if (html) {
      if (div == at->node) need += owed * line_end.size() + kDivClose.size();
      else if (!div) need += kDivOpen.size() + kDivClose.size();
      else need += 2 * kDivClose.size() + kDivOpen.size();
    } else {
      // Room for the owed line ends and for the one that ends the page.
      need += (owed + 1) * line_end.size();
    }
    if (!rendered || body.len + need > body.cap) {
      if (rows == 0) return refuse(Status::row_too_large);
      if (html) {
        if (div) body.write(kDivClose);
      } else {
        body.write(line_end);
      }
      return send(Status::ok, rows, cursorHere(), body.len, bounded);
    }
    if (html) {
      if (div != at->node) {
        if (div) body.write(kDivClose);
        body.write(kDivOpen);
        div = at->node;
      } else if (owed) {
        body.write(line_end);
      }
    } else {
      for (std::size_t i = 0; i < owed; ++i) body.write(line_end);
    }
    body.write(row);
    if (!advance(1)) break;
  }

  if (html && div) body.write(kDivClose);
  owed = 0;
  if (req->format == Format::vt && req->include_active) {
    if (rows > 0) {
      if (!writeTrailer(term, body, PwdPolicy::whole)) {
        segment = Segment::tail;
        tail_next = tail_rows;
        return send(Status::ok, rows, cursorHere(), body.len, bounded);
      }
    } else if (!writeTrailer(term, body, PwdPolicy::omit_pwd_that_does_not_fit)) {
      return refuse(Status::row_too_large);
    }
  }
  return send(Status::done, rows, std::nullopt, body.len, bounded);
}

}  // namespace kel::host_record
