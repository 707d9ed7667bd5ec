// History replies driven directly on a session record and a real terminal:
// the tail, the cursor pages and the full-history reply, each read back from
// the client's write buffer as the reader would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "session_host/history_page.h"
#include "session_host/history_tail.h"
#include "session_host/host_record.h"
#include "support/stderr_capture.h"
#include "terminal/model/screen_set.h"
#include "terminal/terminal_test_util.h"

namespace kel {
namespace history_reply_test {

using terminal::test::feed;

struct Frame {
  std::uint8_t tag;
  std::string payload;
};

// Takes the first frame off a write buffer.
Frame takeFrame(send_queue::Queue& queue) {
  const std::string_view buf = queue.view();
  EXPECT_GE(buf.size(), 8u);
  Frame f;
  f.tag = static_cast<std::uint8_t>(buf[0]);
  std::uint32_t len;
  // The length is four bytes right after the tag, and the payload starts at byte 8.
  std::memcpy(&len, buf.data() + 1, 4);
  // Copied before the queue is consumed, since buf is only a view of the queue's bytes.
  f.payload = std::string(buf.substr(8, len));
  queue.consume(8 + len);
  return f;
}

// No line end after the last number, so the cursor stays on its row: numbered(1, 9) makes nine
// rows, not ten.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += "\r\n";
    s += std::to_string(i);
  }
  return s;
}

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture() : d(cfg, "s1.g1") {}
  host_record::Client& addClient() {
    // There is no socket behind the client, so replies stay in its write buffer for takeFrame to
    // read.
    d.clients.push_back(std::make_unique<host_record::Client>(-1));
    // The reference stays good when more clients are added, because the vector holds pointers and
    // not the clients themselves.
    return *d.clients.back();
  }
  // The loop's drain: the reply was written, the reservation released.
  static void drain(host_record::Client& c) {
    // All three are reset together. Taking the frame out of the buffer is not enough: until the
    // queued length and the reservation are cleared too, the client counts as still having a reply
    // on its way.
    c.write_buf.clear();
    c.history_tail_queued_len = 0;
    c.history_reservation = {};
  }
  // Declared before the record because the record is constructed from it.
  cfg::Cfg cfg;
  host_record::Record d;
};

// --- tail ------------------------------------------------------------------

history_tail::Reply tail(host_record::Record& d, host_record::Client& c, terminal::Terminal& t, std::string_view req,
                         std::string& payload_out, const history_tail::Request& r) {
  EXPECT_TRUE(d.handleHistoryTail(c, t, req).has_value());
  Frame f = takeFrame(c.write_buf);
  EXPECT_EQ(f.tag, static_cast<std::uint8_t>(ipc::Tag::HistoryTail));
  // The caller owns the payload, so rows decoded from it can still be walked after this helper
  // returns. The reservation is left in place for the caller to check or drain.
  payload_out = f.payload;
  auto rep = history_tail::decodeReply(payload_out, r);
  EXPECT_TRUE(rep.has_value());
  return rep.value_or(history_tail::Reply{});
}

TEST_F(HistoryFixture, TailReturnsNewestRowsOldestFirstAndMarksTruncation) {
  auto t = terminal::test::makeTermByLines(80, 4);
  feed(*t, numbered(1, 9));  // 9 rows on a 4-row screen: 5 in scrollback
  host_record::Client& c = addClient();
  std::string payload;
  // Version in byte 0, rows as a little-endian pair at byte 2, max_bytes as four little-endian
  // bytes at byte 4: 00 04 00 00 is 1,024.
  const std::string wire("\x01\x00\x05\x00\x00\x04\x00\x00", 8);  // rows 5, max_bytes 1,024
  auto r = tail(d, c, *t, wire, payload, {1024, 5});
  EXPECT_EQ(r.status, history_tail::Status::ok);
  // Five rows were asked for and the scrollback holds exactly five, 1 to 5; rows 6 to 9 are on the
  // screen and are not part of the tail.
  EXPECT_FALSE(r.truncated);
  history_tail::RowIterator it(r.rows_wire);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(it.next(), std::to_string(i));
  EXPECT_FALSE(it.next());
  EXPECT_EQ(c.history_reservation.kind, host_record::HistoryReservation::Kind::bounded);

  // A second request before the reply drained is refused outright.
  EXPECT_EQ(d.handleHistoryTail(c, *t, wire).error(), Error::ReplyQueued);
  // Without this the next request would be refused as well.
  drain(c);

  auto four = history_tail::encodeRequest({1024, 4});
  r = tail(d, c, *t, {four.data(), four.size()}, payload, {1024, 4});
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.row_count, 4);
  history_tail::RowIterator it4(r.rows_wire);
  // Four of the five rows fit the request, so the oldest one, 1, is left out and the reply starts
  // at 2.
  EXPECT_EQ(it4.next(), "2");
}

TEST_F(HistoryFixture, TailRefusesInvalidRequests) {
  auto t = terminal::test::makeTermByLines(80, 4);
  feed(*t, numbered(1, 9));
  host_record::Client& c = addClient();
  // Each case differs from a valid request (version 1, rows 5, max_bytes 1,024, 8 bytes) in one
  // thing only, and the limits are missed by one. Explicit lengths keep the zero bytes.
  const std::string cases[] = {
      std::string("\x01\x00\x00\x00\x00\x04\x00\x00", 8),      // rows 0
      std::string("\x01\x00\xc9\x00\x00\x04\x00\x00", 8),      // rows 201
      std::string("\x01\x00\x05\x00\xff\x03\x00\x00", 8),      // max_bytes 1,023
      std::string("\x01\x00\x05\x00\x01\x00\x01\x00", 8),      // max_bytes 65,537
      std::string("\x01\x00\x05\x00\x00\x04\x00\x00\x00", 9),  // 9 bytes
      std::string("\x02\x00\x05\x00\x00\x04\x00\x00", 8),      // version 2
  };
  for (const auto& wire : cases) {
    // A bad request is not an error of the handler: it succeeds and queues a reply of 8 bytes with
    // the status in byte 1 and no rows.
    ASSERT_TRUE(d.handleHistoryTail(c, *t, wire));
    Frame f = takeFrame(c.write_buf);
    ASSERT_EQ(f.payload.size(), 8u);
    EXPECT_EQ(f.payload[1], 1) << "status invalid_request";
    drain(c);
  }
}

TEST_F(HistoryFixture, TailRowTooLargeForBudget) {
  // Wide enough for the 300 backslashes to stay one row, and two rows high, so that x and y fill
  // the screen and push that row into the scrollback.
  auto t = terminal::test::makeTermByLines(320, 2);
  feed(*t, std::string(300, '\\') + "\r\nx\r\ny");
  host_record::Client& c = addClient();
  auto wire = history_tail::encodeRequest({1024, 5});
  ASSERT_TRUE(d.handleHistoryTail(c, *t, {wire.data(), wire.size()}));
  Frame f = takeFrame(c.write_buf);
  ASSERT_EQ(f.payload.size(), 8u);
  EXPECT_EQ(f.payload[1], 2) << "status row_too_large";
  // Each backslash prints as the four characters \x5c, so the row needs 300 * 4 bytes and one
  // more, 1,201, against a budget of 1,024.
  EXPECT_EQ(history_tail::printedSize(std::string(300, '\\')) + 1, 1201u);
}

TEST(HistoryTailTokens, EscapesControlsBackslashAndInvalidUtf8Only) {
  // Bytes of valid printable UTF-8 pass through unchanged; any other byte becomes a four-character
  // escape. One literal below is split before "ef" because a hex escape would otherwise take those
  // letters as further digits.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x5c", "\\x5c"},         {"\x7f", "\\x7f"},   {"\xc2\x85", "\\xc2\\x85"},
      {"\xe2", "\\xe2"},         {"\xc3\xa9", "\xc3\xa9"}, {"a\tb", "a\\x09b"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not valid UTF-8
      // Runs of plain text around escapes, at the edges of the printable range.
      {"ab\\cd\x7f" "ef", "ab\\x5ccd\\x7fef"}, {"x \x1f~y", "x \\x1f~y"},
      {"seq 10\xc3\xa9\xff", "seq 10\xc3\xa9\\xff"},
  };
  for (const auto& c : cases) {
    std::string out;
    history_tail::writeEscaped(out, c.in);
    EXPECT_EQ(out, c.out);
    // The computed size must match what is written to the byte, since it can then be used to check
    // a row against a budget before writing it.
    EXPECT_EQ(history_tail::printedSize(c.in), c.out.size());
  }
}

// --- pages -----------------------------------------------------------------

struct Paged {
  std::string body;
  history_page::Status last = history_page::Status::ok;
  int pages = 0;
  std::vector<std::string> bodies;
  std::vector<std::uint32_t> rows;
};

// Reads pages until a status other than ok, feeding each cursor back.
Paged pageAll(HistoryFixture& fx, host_record::Record& d, host_record::Client& c, terminal::Terminal& t,
              history_page::Request req, const std::function<void()>& between = {}) {
  Paged out;
  for (;;) {
    auto wire = req.encode();
    EXPECT_TRUE(d.handleHistoryPage(c, t, {wire.data(), wire.size()}).has_value());
    Frame f = takeFrame(c.write_buf);
    EXPECT_EQ(f.tag, static_cast<std::uint8_t>(ipc::Tag::HistoryPage));
    // The same resets as the fixture's drain, which is protected and cannot be called from here.
    // Without them the second request would be refused.
    c.history_tail_queued_len = 0;
    c.history_reservation = {};
    auto rep = history_page::decodeReply(f.payload, req);
    EXPECT_TRUE(rep.has_value());
    // Stops on a reply that does not decode, as there is no cursor to go on with.
    if (!rep) return out;
    ++out.pages;
    // Text and row count are kept before the status is looked at, because the last page, marked
    // done, carries rows too.
    out.body += rep->body;
    out.bodies.emplace_back(rep->body);
    out.rows.push_back(rep->rows);
    out.last = rep->status;
    if (rep->status != history_page::Status::ok) return out;
    req.cursor = rep->cursor;
    // Runs only between two requests, never after the last page, so a test can change the terminal
    // while a cursor is outstanding.
    if (between) between();
  }
  (void)fx;
}

TEST_F(HistoryFixture, PagesConcatenateToExactlyTheWholeHistory) {
  auto t = terminal::test::makeTermByLines(80, 24, 20000);
  feed(*t, numbered(1, 10000));
  host_record::Client& c = addClient();
  std::string want;
  // Line ends stand between rows only, so a page boundary must neither lose one nor add one.
  for (int i = 1; i <= 10000; ++i) want += (i > 1 ? "\n" : "") + std::to_string(i);
  // The largest pages, and small ones that split the text many times.
  for (std::uint32_t max : {65488u, 1024u}) {
    history_page::Request req;
    req.include_active = true;
    req.max_bytes = max;
    Paged p = pageAll(*this, d, c, *t, req);
    EXPECT_EQ(p.last, history_page::Status::done);
    EXPECT_EQ(p.body, want);
    // The text is 38,894 digits and 9,999 line ends, 48,893 bytes: it fits one page of 65,488 but
    // needs at least 48 of 1,024.
    if (max == 1024) {
      EXPECT_GT(p.pages, 40);
    }
  }
}

// Every row to read, rendered alone as the host renders a row (the first
// ones of the scrollback first, then the active rows when asked for).
std::vector<std::string> rowsOneByOne(terminal::Terminal& t, bool include_active, history_page::Format format) {
  const terminal::PageList& list = t.screens.get(terminal::ScreenSet::Key::primary)->pages;
  const terminal::PageList::Pin top = list.activeTop();
  std::vector<char> area(65536);
  std::vector<std::string> rows;
  bool active = false;
  // Zero when the active rows are not wanted, which ends the walk at the first of them.
  std::size_t active_left = include_active ? list.rows() : 0;
  for (std::optional<terminal::PageList::Pin> at = terminal::PageList::Pin{list.first(), 0, 0, false}; at;
       at = at->down(1)) {
    // Once the walk reaches the top of the active area it stays there for the rest; the count is
    // then tested before it is lowered, so exactly active_left rows are rendered.
    if (at->node == top.node && at->y == top.y) active = true;
    if (active && active_left-- == 0) break;
    auto row = history_tail::renderRow(
        *at, format == history_page::Format::vt ? terminal::formatter::kVt : terminal::formatter::kPlain, area);
    EXPECT_TRUE(row.has_value());
    // Copied into its own string, because the next row is rendered into the same area.
    rows.emplace_back(row.value_or(""));
  }
  return rows;
}

// Those rows in pages as the host fills them: rows joined by line ends, a
// page ending with one more line end before the first row that would not
// leave room for it.
struct RowByRow {
  std::vector<std::string> bodies;
  std::vector<std::uint32_t> rows;
};
RowByRow pagesOf(const std::vector<std::string>& rows, std::string_view le, std::uint32_t max_bytes) {
  RowByRow out;
  std::string body;
  std::uint32_t in_page = 0;
  for (const std::string& row : rows) {
    const std::size_t owed = in_page > 0 ? 1 : 0;
    // Room is needed for the line end owed to the previous row and for one that may close the
    // page. With a limit of 1,024, a one-byte line end and 1,020 bytes in the page, a row of 2
    // bytes still fits (1,024) and a row of 3 does not (1,025).
    if (body.size() + row.size() + (owed + 1) * le.size() > max_bytes) {
      out.bodies.push_back(body + std::string(le));
      out.rows.push_back(in_page);
      body.clear();
      in_page = 0;
    }
    if (in_page > 0) body += le;
    body += row;
    ++in_page;
  }
  // The last page has no row after it, so it gets no closing line end.
  out.bodies.push_back(body);
  out.rows.push_back(in_page);
  return out;
}

TEST_F(HistoryFixture, PagesAreTheRowsWrittenOneByOne) {
  // A cycle of rows that does not divide a page: styles open across a row's
  // end, background-only rows, runs of blank rows, wide and combined
  // characters, leading and trailing spaces; links only in the first rows,
  // so some pages hold a link and the others none.
  auto t = terminal::test::makeTermByLines(80, 24, 20000);
  const char* kinds[] = {"plain {}",
                         "",
                         "\x1b[1;31mred\x1b[0m then {}",
                         "\x1b[32mgreen to the end {}",
                         "still green\x1b[0m",
                         "\x1b[44m\x1b[K\x1b[0m",
                         "",
                         "",
                         "    indented {}   ",
                         "\xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 {}",
                         "\x1b[45m  \x1b[0m   gap {}",
                         "",
                         "last {}"};
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    std::string row = kinds[i % std::size(kinds)];
    // Rows with a number can be told apart in a failure; kinds without the placeholder repeat
    // unchanged.
    if (auto at = row.find("{}"); at != std::string::npos) row.replace(at, 2, std::to_string(i));
    // Every seventh row against a cycle of 13 kinds, so over the first 400 rows a link lands on
    // each kind, blank rows included.
    if (i < 400 && i % 7 == 0) row += "\x1b]8;;http://example.com/\x1b\\link\x1b]8;;\x1b\\";
    text += row + "\r\n";
  }
  // Leaves blank rows at the bottom of the screen, which must be counted and joined like any
  // others.
  feed(*t, text + "\r\n\r\n\r\n");
  host_record::Client& c = addClient();
  auto* primary = t->screens.get(terminal::ScreenSet::Key::primary);
  std::size_t pages = 0;
  // These are the terminal's own storage pages, not reply pages. With three or more, the reading
  // has to cross from one to the next.
  for (const auto* n = primary->pages.first(); n; n = n->next) ++pages;
  ASSERT_GE(pages, 3u);
  // Whole pages, small ones, and (plain, the scrollback) a sweep of sizes so
  // that some page's last rows come within a line end of the reply's end.
  for (auto format : {history_page::Format::plain, history_page::Format::vt}) {
    // VT with the active rows ends with the trailer, checked elsewhere.
    for (bool include_active : {false, true}) {
      if (include_active && format == history_page::Format::vt) continue;
      const std::vector<std::string> rows = rowsOneByOne(*t, include_active, format);
      const bool sweep = format == history_page::Format::plain && !include_active;
      std::vector<std::uint32_t> sizes{65488, 3001};
      // Forty limits, 1,024 to 1,063, in steps of one byte, so that rows meet the end of a page at
      // many different distances.
      for (std::uint32_t max = 1024; sweep && max < 1064; ++max) sizes.push_back(max);
      for (std::uint32_t max : sizes) {
        // The largest size is read a second time after the cold pages were compressed. The
        // expected rows were rendered before that, so compression may not change a byte.
        for (int round = 0; round < (max == 65488 ? 2 : 1); ++round) {
          const bool compressed = round == 1;
          SCOPED_TRACE(::testing::Message() << "format " << static_cast<int>(format) << " max " << max
                                            << " active " << include_active << " compressed " << compressed);
          const RowByRow want = pagesOf(rows, format == history_page::Format::vt ? "\r\n" : "\n", max);
          if (compressed) {
            // Each call compresses a limited number of pages, so it is repeated until none is left
            // to do.
            while (primary->pages.compressColdPages(64) > 0) {
            }
          }
          history_page::Request req;
          req.format = format;
          req.max_bytes = max;
          req.include_active = include_active;
          Paged p = pageAll(*this, d, c, *t, req);
          EXPECT_EQ(p.last, history_page::Status::done);
          EXPECT_EQ(p.rows, want.rows);
          // Must hold before the loop below uses one index for both lists.
          ASSERT_EQ(p.bodies.size(), want.bodies.size());
          for (std::size_t i = 0; i < want.bodies.size(); ++i) {
            const std::string& a = p.bodies[i];
            const std::string& b = want.bodies[i];
            if (a == b) continue;
            // Finds the first differing byte, so a failure shows 60 bytes from there instead of
            // two whole pages.
            const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
            FAIL() << "page " << i << " of " << a.size() << " bytes, " << b.size() << " row by row, differs at "
                   << at << ": " << ::testing::PrintToString(a.substr(at, 60)) << " against "
                   << ::testing::PrintToString(b.substr(at, 60));
          }
        }
      }
    }
  }
}

TEST_F(HistoryFixture, PagesSurviveNewOutputButNotAReflow) {
  auto t = terminal::test::makeTermByLines(80, 24, 20000);
  feed(*t, numbered(1, 3000));
  host_record::Client& c = addClient();
  history_page::Request req;
  req.max_bytes = 1024;
  // New output between requests does not disturb the rows being read.
  Paged p = pageAll(*this, d, c, *t, req, [&] { feed(*t, "\r\nmore"); });
  EXPECT_EQ(p.last, history_page::Status::done);
  EXPECT_TRUE(p.body.starts_with("1\n2\n3\n"));
  // Of the 3,000 rows, 24 were on the screen at the start, so 2976 was the newest row in the
  // scrollback then.
  EXPECT_NE(p.body.find("\n2976"), std::string::npos);

  // A resize that reflows between two requests.
  int calls = 0;
  Paged q = pageAll(*this, d, c, *t, req, [&] {
    // Only after the first page: that page is good, and the cursor it returned belongs to the old
    // width.
    if (calls++ == 0) {
      ASSERT_TRUE(t->resize({std::nullopt, 60, 24}));
      // The resize goes straight to the terminal, so the test has to count the reflow on the
      // record itself.
      ++d.reflows;
    }
  });
  EXPECT_EQ(q.last, history_page::Status::width_changed);
}

TEST_F(HistoryFixture, PageRequestValidation) {
  auto t = terminal::test::makeTermByLines(80, 24);
  feed(*t, numbered(1, 100));
  host_record::Client& c = addClient();
  history_page::Request req;
  auto wire = req.encode();
  std::string bad(wire.data(), wire.size());
  bad[20] = 1;  // first page with a non-zero cursor byte
  auto tooBig = req;
  // One more than the largest size accepted, which is requested further down.
  tooBig.max_bytes = 65489;
  auto big = tooBig.encode();
  for (std::string w : {bad, std::string(big.data(), big.size())}) {
    ASSERT_TRUE(d.handleHistoryPage(c, *t, w));
    Frame f = takeFrame(c.write_buf);
    EXPECT_EQ(f.payload[1], static_cast<char>(history_page::Status::invalid_request));
    drain(c);
  }
  req.max_bytes = 65488;
  auto ok = req.encode();
  ASSERT_TRUE(d.handleHistoryPage(c, *t, {ok.data(), ok.size()}));
  // The few rows fit in one page, so the very first reply is already done.
  EXPECT_EQ(takeFrame(c.write_buf).payload[1], static_cast<char>(history_page::Status::done));
}

TEST_F(HistoryFixture, VtPagesEndWithTheTrailerAndHtmlPagesWithClosedBlocks) {
  auto t = terminal::test::makeTermByLines(80, 4);
  // The escape sequence at the end reports the shell's working directory. It prints nothing, so it
  // can reach the reader only through the trailer.
  feed(*t, numbered(1, 30) + "\x1b]7;file:///tmp/x\x1b\\");
  host_record::Client& c = addClient();
  history_page::Request req;
  req.include_active = true;
  req.format = history_page::Format::vt;
  Paged p = pageAll(*this, d, c, *t, req);
  EXPECT_EQ(p.last, history_page::Status::done);
  EXPECT_TRUE(p.body.ends_with("\x1b]7;file:///tmp/x\x1b\\"));
  // Rows in VT pages are joined with a carriage return and a line feed; plain and HTML pages use
  // the line feed alone.
  EXPECT_NE(p.body.find("29\r\n30"), std::string::npos);

  req.format = history_page::Format::html;
  Paged h = pageAll(*this, d, c, *t, req);
  EXPECT_EQ(h.last, history_page::Status::done);
  EXPECT_NE(h.body.find("<div style=\"font-family: monospace; white-space: pre;\">1\n2"), std::string::npos);
  EXPECT_TRUE(h.body.ends_with("</div>"));
}

// --- full history ----------------------------------------------------------

TEST_F(HistoryFixture, FullHistoryKeepsTheNewestRowsThatFitAndLogsTheDrop) {
  auto t = terminal::test::makeTermByLines(80, 24, 20000);
  std::string out;
  for (int i = 1; i <= 10024; ++i) {
    char row[16];
    std::snprintf(row, sizeof row, "%09d", i);
    out += (i > 1 ? "\r\n" : "") + std::string(row);
  }
  feed(*t, out);
  // Each scrollback row costs 10 bytes; size the cap so 3,000 of them fit.
  const std::size_t active = 24 * 9 + 23;
  // The 24 active rows take 239 bytes. The 5 spare bytes are less than a row's 10, so a 3,001st
  // scrollback row cannot fit.
  const std::size_t budget = 30000 + active + 5;
  // Chosen so that nine tenths of the cap is the budget again: 30,244 gives a cap of 33,605, and
  // nine tenths of that, rounded down, is 30,244.
  d.history_limits.legacy_reply_max = budget * 10 / 9 + 1;
  host_record::Client& c = addClient();
  test::StderrCapture cap;
  log_sink::Level saved = log_sink::stderrLevel();
  // The dropped rows are reported in the log, so the level is lowered for this one call and then
  // put back, since it is shared by the whole process.
  log_sink::setStderrLevel(log_sink::Level::debug);
  ASSERT_TRUE(d.handleHistory(c, *t, ""));
  log_sink::setStderrLevel(saved);
  Frame f = takeFrame(c.write_buf);
  EXPECT_EQ(f.tag, static_cast<std::uint8_t>(ipc::Tag::History));
  // Of 10,000 scrollback rows the newest 3,000 are kept, 7001 to 10000, followed by the active
  // rows up to 10024.
  EXPECT_TRUE(f.payload.starts_with("000007001\n"));
  EXPECT_TRUE(f.payload.ends_with("000010024"));
  EXPECT_NE(cap.text().find("history reply truncated rows_dropped=7000"), std::string::npos);
  EXPECT_EQ(c.history_reservation.kind, host_record::HistoryReservation::Kind::legacy);
  // The reservation counts the payload without its 8-byte header.
  EXPECT_EQ(c.history_reservation.bytes, f.payload.size());
  EXPECT_EQ(d.handleHistory(c, *t, "").error(), Error::ReplyQueued);
}

TEST_F(HistoryFixture, FullHistoryUnderAnExhaustedBudgetIsAnEmptyReply) {
  auto t = terminal::test::makeTermByLines(80, 24);
  feed(*t, numbered(1, 100));
  d.history_limits.legacy_bytes = 20 * 1024 * 1024;
  for (int i = 0; i < 2; ++i) {
    host_record::Client& busy = addClient();
    // Two clients with replies that never drain hold 16,000,000 of 20,971,520 bytes. The 4,971,520
    // left would hold a hundred short rows many times over, so the refusal does not rest on the
    // size of the text.
    busy.history_tail_queued_len = 8000000;
    busy.history_reservation = {host_record::HistoryReservation::Kind::legacy, 8000000};
  }
  host_record::Client& c = addClient();
  test::StderrCapture cap;
  ASSERT_TRUE(d.handleHistory(c, *t, "\x07"));  // an unknown format reads as plain
  Frame f = takeFrame(c.write_buf);
  EXPECT_EQ(f.tag, static_cast<std::uint8_t>(ipc::Tag::History));
  // The client still gets a frame, so a reader waiting for the reply is not left hanging.
  EXPECT_TRUE(f.payload.empty());
  EXPECT_NE(cap.text().find("history reply unavailable tag=8 err=BudgetExhausted"), std::string::npos);
  EXPECT_EQ(c.history_reservation.kind, host_record::HistoryReservation::Kind::none);
  // An empty reply counts as queued even though it reserved nothing, so a second request has to
  // wait for the drain as usual.
  EXPECT_EQ(d.handleHistory(c, *t, "").error(), Error::ReplyQueued);
}

}  // namespace
}  // namespace kel
