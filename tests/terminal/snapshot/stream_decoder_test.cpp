// Terminal and screen records and the stream decoder: golden layouts,
// lenient mappings, the order of records, continuations, the history step
// and a truncation sweep over a whole stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/continuation.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/screen.h"
#include "terminal/snapshot/snapshot.h"
#include "terminal/snapshot/terminal.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/terminal_test_util.h"

#include "snapshot_test_util.h"

namespace kel::terminal::snapshot {
namespace stream_decoder_test {

using Bytes = std::vector<std::uint8_t>;
using Term = ::kel::terminal::Terminal;
namespace tr = ::kel::terminal::snapshot::terminal;
using Key = ScreenSet::Key;

using ::kel::terminal::test::feed;
using ::kel::terminal::test::makeTermByLines;

// Built directly: the stream handler may not switch screens yet.
void enterAlternate(Term& t) {
  // ASSERT_TRUE returns from this helper alone, so a failed switch is reported but the calling
  // test carries on; tests that depend on the switch check the active key or the number of screens
  // themselves.
  ASSERT_TRUE(t.switchScreenMode(Term::SwitchScreenMode::mode_1049, true));
  // Switching the screen directly bypasses the stream handler, so the mode flag is set by hand. It
  // gives the writer an alternate-screen mode to clear, which the normalisation test then looks
  // for in current_modes.
  t.modes.set(modes::Mode::alt_screen_save_cursor_clear_enter, true);
}

// Stream pieces, so tests can splice damaged records in.
struct Pieces {
  Bytes head;      // envelope
  Bytes terminal;  // terminal record
  std::vector<Bytes> screens;  // per screen: screen record and its pages
  Bytes tail;      // continuation and ready checkpoint

  // Joins the pieces in the order the decoder expects, up to and including the ready checkpoint.
  // History and the finish record are not part of it; full() adds those. Joining works because
  // each record carries its own header and checksum and depends on no earlier bytes.
  Bytes ready() const {
    Bytes out = head;
    out.insert(out.end(), terminal.begin(), terminal.end());
    for (const auto& s : screens) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// Frames the payload afresh, so length and checksum match whatever a test has edited. Without
// that, an altered field would stop at InvalidChecksum and not reach the payload decoder under
// test. The tags used below are 1 terminal, 2 screen, 5 ready, 6 finish, 7 continuation, 8 image
// storage and 9 image payload. Inside this namespace record::Writer still finds the namespace,
// because lookup before :: ignores functions.
Bytes record(std::uint16_t tag, const Bytes& payload) { return test::framed(tag, payload); }

// The key is passed separately from the screen, so a test can write a primary screen under key 1
// and provoke a key error.
Bytes screenBytes(const Screen& s, std::uint16_t key) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer rw(w);
  EXPECT_TRUE(screen::encodeHeader(s, key, rw));
  // Starts at the first page that holds active rows and runs to the newest. Older pages are left
  // to historySequence, which begins at the node just before this one, so the two together cover
  // the list without overlap.
  for (auto* n = screen::activePages(s.pages).first; n; n = n->next) {
    EXPECT_TRUE(page::encode(n->page(), rw));
  }
  return out;
}

Pieces encodePieces(const Term& t) {
  Pieces p;
  io::VectorWriter hw(p.head);
  EXPECT_TRUE(envelope::encode(hw));
  {
    io::VectorWriter w(p.terminal);
    record::Writer rw(w);
    EXPECT_TRUE(tr::encodePrimaryWithAlternate(t, rw));
  }
  p.screens.push_back(screenBytes(*t.screens.get(Key::primary), 0));
  // The alternate screen is written when it is the active one. This has to agree with the screen
  // count in the terminal record, which is 2 in that case; a mismatch makes the decoder meet the
  // wrong record tag.
  if (t.screens.active_key == Key::alternate) p.screens.push_back(screenBytes(*t.screens.get(Key::alternate), 1));
  io::VectorWriter tw(p.tail);
  record::Writer rw(tw);
  // An empty continuation is still a record of its own, and it comes before the ready checkpoint.
  // Tests that replace the tail therefore build both records again.
  EXPECT_TRUE(continuation::encode(rw, {}));
  EXPECT_TRUE(checkpoint::encode(rw, checkpoint::Kind::ready));
  return p;
}

Bytes historySequence(const Screen& s, std::uint16_t key) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer rw(w);
  std::vector<PageList::Node*> hist;
  // Walks backwards from the page before the active ones, so the pages go out newest first. If
  // there are none the list is empty and the sequence is a lone history record with count 0.
  for (auto* n = screen::activePages(s.pages).first->prev; n; n = n->prev) hist.push_back(n);
  // The page count precedes the pages, which is why the nodes are collected before anything is
  // written.
  EXPECT_TRUE(history::encode(rw, {static_cast<std::uint32_t>(hist.size()), key}));
  for (auto* n : hist) EXPECT_TRUE(page::encode(n->page(), rw));
  return out;
}

Bytes finishRecord() {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer rw(w);
  EXPECT_TRUE(checkpoint::encode(rw, checkpoint::Kind::finish));
  return out;
}

snapshot::DecodeOptions opts() {
  snapshot::DecodeOptions o;
  // Well above the few bytes the continuation cases carry, so the limit is met just in the test
  // that lowers it to 4.
  o.max_continuation_bytes = 1024;
  return o;
}

// Decodes as far as the ready checkpoint and leaves later bytes unread, so a full stream with
// history may be passed too. The source and the decoder are gone when the caller gets the result,
// so the terminal in it must not depend on them.
Result<snapshot::Decoded> decodeReady(const Bytes& b, const snapshot::DecodeOptions& o = opts()) {
  io::MemorySource src(b);
  snapshot::Decoder d(src);
  return d.ready(o);
}

Result<tr::DecodedPayload> payloadOf(const Bytes& rec) {
  io::MemorySource src(rec);
  const auto h = KEL_TRY(record::nextHeader(src));
  return tr::decodePayload(src, h);
}

// Expects exactly one record. With several in the buffer, the headers and payloads of the later
// ones would end up in the result, so a screen piece has to be cut by its length field instead.
Bytes payloadBytes(const Bytes& rec) { return Bytes(rec.begin() + record::kHeaderLen, rec.end()); }

// ---- terminal record --------------------------------------------------------

TEST(SnapshotTerminalRecord, WriterNormalisesRegionScreenAndModes) {
  auto t = makeTermByLines();
  // Sets a scrolling region smaller than the screen, so that the full region expected below, rows
  // 0 to 23 and columns 0 to 79, can come from the writer's normalising and not from defaults.
  feed(*t, "\033[6;11r");
  enterAlternate(*t);
  t->modes.set(modes::Mode::bracketed_paste, true);
  feed(*t, "alt");
  ASSERT_EQ(t->screens.active_key, Key::alternate);
  const auto p = encodePieces(*t);
  const Bytes pay = payloadBytes(p.terminal);
  // Guards the fixed offsets below against reading past the end of the payload.
  ASSERT_GE(pay.size(), tr::kHeaderLen);
  // columns 80, rows 24, region 0, 23, 0, 79.
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[0]), 80);
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[2]), 24);
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[12]), 0);
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[14]), 23);
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[16]), 0);
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[18]), 79);
  // The one-byte status display at offset 20 puts the following 16-bit fields at odd offsets, so
  // they are read bytewise through getInt.
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[21]), 0);  // active key
  EXPECT_EQ(io::getInt<std::uint16_t>(&pay[23]), 2);  // screen count
  const auto d = payloadOf(p.terminal);
  ASSERT_TRUE(d) << errorName(d.error());
  EXPECT_EQ(d->header.current_modes & tr::kAltScreenModes, 0u);
  EXPECT_TRUE(modes::getPacked(d->header.current_modes, modes::Mode::bracketed_paste));
  auto r = decodeReady(p.ready());
  ASSERT_TRUE(r) << errorName(r.error());
  // The alternate screen was active when the stream was written, yet key 0 is stored as active.
  // The decoder therefore shows the primary screen and restores the alternate beside it, content
  // included.
  EXPECT_EQ(r->terminal->screens.active_key, Key::primary);
  EXPECT_NE(r->terminal->screens.get(Key::alternate), nullptr);
  EXPECT_EQ(test::rowText(*r->terminal->screens.get(Key::alternate), 0), "alt");
}

TEST(SnapshotTerminalRecord, LenientFieldsAndRepairs) {
  auto t = makeTermByLines();
  const auto p = encodePieces(*t);
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    std::function<void(const Term&)> check;
  } cases[] = {
      {"region bottom 30", 14, {30, 0},
       [](const Term& d) { EXPECT_EQ(d.scrolling_region.bottom, 23); EXPECT_EQ(d.scrolling_region.top, 0); }},
      {"mouse shape 200", 37, {200}, [](const Term& d) { EXPECT_EQ(d.mouse_shape, 8); }},
      {"mouse event 7", 34, {7},
       [](const Term& d) { EXPECT_EQ((d.flags >> Term::kMouseEventShift) & 7u, 0u); }},
      {"status 9", 20, {9}, [](const Term& d) { EXPECT_EQ(d.status_display, Term::StatusDisplay::main); }},
      {"cursor style 7", 30, {7},
       [](const Term& d) { EXPECT_EQ(d.cursor.default_style, Screen::CursorStyle::block); }},
      {"surrogate previous", 25, {0x00, 0xD8, 0, 0}, [](const Term& d) { EXPECT_FALSE(d.previous_char); }},
      {"byte limit FFFE", 87, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       [](const Term& d) {
         EXPECT_EQ(d.screens.get(Key::primary)->pages.limits().bytes.explicit_, 0xFFFFFFFFFFFFFFFEull);
       }},
  };
  // Each case overwrites bytes in place, so the payload keeps its length and later fields keep
  // their offsets. The decoder has to repair the field and not refuse the record: a region bottom
  // of 30 in a 24-row terminal comes back as 23, the last row.
  for (const auto& c : cases) {
    Bytes pay = payloadBytes(p.terminal);
    std::copy(c.bytes.begin(), c.bytes.end(), pay.begin() + static_cast<std::ptrdiff_t>(c.offset));
    Pieces q = p;
    q.terminal = record(1, pay);
    auto r = decodeReady(q.ready());
    ASSERT_TRUE(r) << c.what << ": " << errorName(r.error());
    c.check(*r->terminal);
  }
  // An untouched terminal carries kMaxUsize as its byte limit. The case ending in FFFE shows that
  // a huge explicit limit is kept as it is and not turned into that value.
  EXPECT_EQ(t->screens.get(Key::primary)->pages.limits().bytes.explicit_, PageList::kMaxUsize);
}

TEST(SnapshotTerminalRecord, TabStopsPaletteAndStrings) {
  auto t = makeTermByLines(1000, 5);
  t->tabstops.set(999);
  t->colors.palette.mask.set(1);
  t->colors.palette.mask.set(200);
  t->colors.palette.current[1] = {1, 2, 3};
  t->colors.palette.current[200] = {4, 5, 6};
  const auto p = encodePieces(*t);
  const Bytes pay = payloadBytes(p.terminal);
  // 125 tab-stop bytes, 768 palette bytes, the mask, 6 overrides, two empty strings.
  EXPECT_EQ(pay.size(), tr::kHeaderLen + 125 + 768 + 32 + 6 + 4 + 4);
  const std::size_t mask_at = tr::kHeaderLen + 125 + 768;
  // Mask bits are stored lowest first. Colour 1 is bit 1 of byte 0, which gives 0x02; colour 200
  // is 200 / 8 = byte 25, bit 0, which gives 0x01.
  EXPECT_EQ(pay[mask_at + 0], 0x02);
  EXPECT_EQ(pay[mask_at + 25], 0x01);
  auto r = decodeReady(p.ready());
  ASSERT_TRUE(r) << errorName(r.error());
  const Term& d = *r->terminal;
  EXPECT_TRUE(d.tabstops.get(999));
  // Column 8 was not set by the test: it is a default stop and must survive next to the added one
  // in the last column.
  EXPECT_TRUE(d.tabstops.get(8));
  EXPECT_TRUE(d.colors.palette.mask.test(200));
  EXPECT_EQ(d.colors.palette.current[200], (color::RGB{4, 5, 6}));
  EXPECT_TRUE(d.pwd.empty());
  EXPECT_TRUE(d.title.empty());

  // An unmarked change and a previous character that is no scalar are refused.
  auto bad = makeTermByLines();
  bad->colors.palette.current[3] = {9, 9, 9};
  bad->colors.palette.original = nullptr;
  Bytes out;
  io::VectorWriter w(out);
  record::Writer rw(w);
  // 0xD800 is the first surrogate, a value that fits the field but is not a Unicode scalar.
  bad->previous_char = 0xD800;
  EXPECT_EQ(tr::encodePrimaryWithAlternate(*bad, rw).error(), Error::InvalidPreviousCodepoint);
  // The record is buffered until it is finished, so a refusal part way leaves the destination
  // untouched.
  EXPECT_TRUE(out.empty());
}

// ---- screen record ----------------------------------------------------------

TEST(SnapshotScreenRecord, CursorClampsWrapHyperlinkAndCharset) {
  auto t = makeTermByLines(10, 4);
  feed(*t, "\033[1;10Hx");  // pending wrap in the last column
  ASSERT_TRUE(t->screen().cursor.pending_wrap);
  {
    auto r = decodeReady(encodePieces(*t).ready());
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_TRUE(r->terminal->screen().cursor.pending_wrap);
    // The cursor was in the tenth and last column, x = 9. The pending wrap has meaning there
    // alone, so position and flag must come back together.
    EXPECT_EQ(r->terminal->screen().cursor.x, 9);
    EXPECT_FALSE(r->terminal->screen().saved_cursor);
    r->terminal->screen().assertIntegrity();
  }
  auto p = encodePieces(*t);
  const Bytes& sb = p.screens[0];
  // The piece holds the screen record followed by its page records. The length at offset 2 of the
  // 10-byte header tells where the payload ends and the pages start.
  const std::uint32_t len = io::getInt<std::uint32_t>(&sb[2]);
  Bytes pay(sb.begin() + 10, sb.begin() + 10 + len);
  const Bytes pages(sb.begin() + 10 + len, sb.end());
  // No saved cursor: field 16 is 0 and the hyperlink byte follows at once.
  ASSERT_EQ(pay.size(), 54u);
  EXPECT_EQ(pay[52], 0);
  EXPECT_EQ(pay[53], 0);
  // Edits a copy of the payload, frames it again and puts the unchanged page records back behind
  // it; without them the decoder would fail for lack of pages before the edited field could be
  // judged.
  auto with = [&](std::function<void(Bytes&)> edit) {
    Bytes q = pay;
    edit(q);
    Pieces pp = p;
    pp.screens[0] = record(2, q);
    pp.screens[0].insert(pp.screens[0].end(), pages.begin(), pages.end());
    return decodeReady(pp.ready());
  };
  {
    // 0xF4, 0x01 is 500 with the low byte first, and y is clamped to 3, the last of four rows. The
    // wrap flag is still set in the payload but is dropped, because x = 3 is not the last column.
    auto r = with([](Bytes& q) { q[12] = 3; q[14] = 0xF4; q[15] = 0x01; });  // x 3, y 500
    ASSERT_TRUE(r);
    EXPECT_EQ(r->terminal->screen().cursor.x, 3);
    EXPECT_EQ(r->terminal->screen().cursor.y, 3);
    EXPECT_FALSE(r->terminal->screen().cursor.pending_wrap);
  }
  {
    // Puts 0x9000 in the charset field. The record still decodes, with the single shift falling
    // back to G0.
    auto r = with([](Bytes& q) { q[38] = 0x00; q[39] = 0x90; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->terminal->screen().charset.single_shift, Screen::Slot::G0);
  }
  {
    // A link with an empty URI: dropped, the record still decodes.
    auto r = with([](Bytes& q) {
      // The last payload byte is the 0 that means no hyperlink. It is removed so that the leading
      // 1 of the link takes its place.
      q.pop_back();
      const Bytes link = {1, 7, 0, 0, 0, 0, 0, 0, 0};
      q.insert(q.end(), link.begin(), link.end());
    });
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->terminal->screen().cursor.hyperlink, nullptr);
  }
  // Unlike the cursor fields, the key and the page count are not repaired: 2 names no screen, and
  // a screen without pages cannot be built.
  EXPECT_EQ(with([](Bytes& q) { q[0] = 2; }).error(), Error::InvalidKey);
  EXPECT_EQ(with([](Bytes& q) { q[2] = 0; }).error(), Error::InvalidPageCount);
}

TEST(SnapshotScreenRecord, PageRowsAboveTheActiveAreaAreScrollbackAndTooFewFail) {
  auto t = makeTermByLines(10, 4);
  for (int i = 0; i < 3; ++i) feed(*t, "line\r\n");
  auto p = encodePieces(*t);
  // Decoding into a taller screen: 4 rows of pages for 5 rows.
  auto tall = p;
  Bytes pay = payloadBytes(p.terminal);
  // Changes the row count alone, from 4 to 5, while the pages still hold 4 rows.
  pay[2] = 5;
  tall.terminal = record(1, pay);
  EXPECT_EQ(decodeReady(tall.ready()).error(), Error::InsufficientRows);
  // With three rows, the oldest of the four becomes scrollback and the other three are active.
  // Both row 0 of the whole screen and row 0 of the active area then read "line", being the first
  // and second lines of output. The region bottom still stored as 3 is now out of range and gets
  // repaired.
  pay[2] = 3;
  tall.terminal = record(1, pay);
  auto r = decodeReady(tall.ready());
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->terminal->screen().pages.totalRows(), 4u);
  EXPECT_EQ(test::rowText(r->terminal->screen(), 0, point::Tag::screen), "line");
  EXPECT_EQ(test::rowText(r->terminal->screen(), 0), "line");
}

// ---- the stream -------------------------------------------------------------

TEST(SnapshotStream, RecordOrderRefusals) {
  auto t = makeTermByLines(10, 4);
  // The alternate screen has to be active so that the stream holds two screen records; several
  // cases below remove or replace the second one.
  enterAlternate(*t);
  feed(*t, "x");
  const auto p = encodePieces(*t);
  ASSERT_EQ(p.screens.size(), 2u);
  auto tagged = [](std::uint16_t tag) { return record(tag, {}); };
  struct Case {
    const char* what;
    std::function<void(Pieces&)> edit;
    Error want;
  } cases[] = {
      {"one screen of two", [](Pieces& q) { q.screens.pop_back(); }, Error::UnexpectedRecordTag},
      {"key 0 twice", [&](Pieces& q) { q.screens[1] = q.screens[0]; }, Error::DuplicateScreen},
      {"no terminal record", [](Pieces& q) { q.terminal.clear(); }, Error::UnexpectedRecordTag},
      {"bad magic", [](Pieces& q) { q.head[0] = 'X'; }, Error::InvalidMagic},
      {"version 2", [](Pieces& q) { q.head[8] = 2; }, Error::UnsupportedVersion},
      {"ready with a byte",
       [](Pieces& q) {
         q.tail = record(7, {});
         const Bytes one = record(5, {0});
         q.tail.insert(q.tail.end(), one.begin(), one.end());
       },
       Error::PayloadNotExhausted},
      {"finish in place of ready",
       [&](Pieces& q) {
         q.tail = record(7, {});
         const Bytes f = tagged(6);
         q.tail.insert(q.tail.end(), f.begin(), f.end());
       },
       Error::UnexpectedRecordTag},
      {"storage record of the other key",
       [](Pieces& q) {
         // The payload has key 1 but stands after screen 0. The rest of the record is missing as
         // well, so the expected error shows that the key is checked before the remaining fields
         // are needed.
         const Bytes k = record(8, {1, 0, 0, 0});
         q.screens[0].insert(q.screens[0].end(), k.begin(), k.end());
       },
       Error::UnexpectedKittyKey},
      {"cut short", [](Pieces& q) { q.tail.pop_back(); }, Error::EndOfStream},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit does not leak into the next.
    Pieces q = p;
    c.edit(q);
    auto r = decodeReady(q.ready());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << errorName(r.error());
  }
  // Key 1 in a one-screen terminal.
  auto single = makeTermByLines(10, 4);
  Pieces q = encodePieces(*single);
  q.screens[0] = screenBytes(*single->screens.get(Key::primary), 1);
  EXPECT_EQ(decodeReady(q.ready()).error(), Error::UnexpectedScreenKey);

  // An unknown record before the checkpoint is skipped; a storage record of
  // the right key is accepted; counts are zero and history_rows only for key 0.
  q = encodePieces(*single);
  const Bytes unknown = record(42, {1, 2, 3});
  // The ready checkpoint has an empty payload, so it takes up exactly the last kHeaderLen bytes of
  // the tail. Inserting there puts the unknown record between the continuation and the checkpoint.
  q.tail.insert(q.tail.end() - record::kHeaderLen, unknown.begin(), unknown.end());
  Bytes empty_store(19, 0);  // key 0, no images, no placements, no transmission
  empty_store[2] = 9;
  const Bytes storage = record(8, empty_store);
  q.screens[0].insert(q.screens[0].end(), storage.begin(), storage.end());
  auto r = decodeReady(q.ready());
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(r->history_rows[0]);
  EXPECT_FALSE(r->history_rows[1]);
  EXPECT_EQ(r->kitty[0].images, 0u);
  EXPECT_EQ(r->kitty[0].pending_bytes, 0u);
}

TEST(SnapshotStream, Continuations) {
  auto t = makeTermByLines(10, 4);
  const auto p = encodePieces(*t);
  struct Case {
    Bytes bytes;
    // No value means that the bytes must be accepted.
    std::optional<Error> want;
  } cases[] = {
      {{0x1B, '[', '3'}, std::nullopt},
      {{'A', 0x1B, '[', '3'}, Error::NonCanonicalContinuation},
      {{0x1B, '[', '3', 'm'}, Error::NoPendingState},
      {{0xE2}, std::nullopt},
      {{0xE2, 0x82}, std::nullopt},
      {{'x', 0xE2}, Error::NonCanonicalContinuation},
      {{0x1B, ']', '0', ';', 't'}, std::nullopt},
      {{0x9B, '3'}, Error::NoPendingState},  // a lone C1 byte in ground is printed
      {{0x1B, 0x9B, '3'}, Error::NonCanonicalContinuation},
      {{0x1B, '[', '3', 0x0A}, Error::ReplayWouldCommit},
      {{0x1B, 'P', 'q', 'a'}, std::nullopt},
      {{0x1B, '_', 'G', 'a'}, std::nullopt},
  };
  // A continuation must be exactly one unfinished sequence. ESC [ 3 waits for its final byte and
  // is accepted. A leading 'A' is not part of the sequence, so the form is not canonical. ESC [ 3
  // m is complete and leaves nothing pending. A line feed inside ESC [ 3 would be executed on
  // replay, which would change the terminal.
  for (const auto& c : cases) {
    Pieces q = p;
    q.tail = record(7, c.bytes);
    const Bytes ready = record(5, {});
    q.tail.insert(q.tail.end(), ready.begin(), ready.end());
    auto r = decodeReady(q.ready());
    if (c.want) {
      ASSERT_FALSE(r) << testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error(), *c.want) << testing::PrintToString(c.bytes) << " " << errorName(r.error());
    } else {
      ASSERT_TRUE(r) << testing::PrintToString(c.bytes) << " " << errorName(r.error());
      // Accepted bytes are handed back unchanged, for the caller to go on from.
      EXPECT_EQ(r->continuation.bytes, c.bytes);
    }
  }
  Pieces q = p;
  // Five bytes against a limit of four. The limit is reported, not the form of the bytes.
  q.tail = record(7, Bytes(5, 0x1B));
  snapshot::DecodeOptions small = opts();
  small.max_continuation_bytes = 4;
  EXPECT_EQ(decodeReady(q.ready(), small).error(), Error::ContinuationLimitExceeded);
}

// The pieces and the history are encoded copies, not views of t. A test that changes t afterwards
// must encode the pieces again.
struct WithHistory {
  std::unique_ptr<Term> t;
  Pieces pieces;
  Bytes history;
};

// A terminal with `lines` lines of output (several history pages at 10 cols).
WithHistory withHistory(int lines) {
  WithHistory w{makeTermByLines(80, 4), {}, {}};
  std::string out;
  for (int i = 0; i < lines; ++i) out += "l" + std::to_string(i) + "\r\n";
  feed(*w.t, out);
  w.pieces = encodePieces(*w.t);
  w.history = historySequence(*w.t->screens.get(Key::primary), 0);
  return w;
}

// Builds a whole stream: the ready part, then `between`, then one history sequence per screen with
// key 0 first, then the finish record. The alternate's sequence is taken from the live terminal at
// the time of the call.
Bytes full(const WithHistory& w, const Bytes& between = {}) {
  Bytes out = w.pieces.ready();
  out.insert(out.end(), between.begin(), between.end());
  out.insert(out.end(), w.history.begin(), w.history.end());
  if (w.pieces.screens.size() == 2) {
    const Bytes alt = historySequence(*w.t->screens.get(Key::alternate), 1);
    out.insert(out.end(), alt.begin(), alt.end());
  }
  const Bytes f = finishRecord();
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(SnapshotStream, HistoryStepRestoresScrollbackAndChecksItsGrammar) {
  auto w = withHistory(3000);
  const Screen& live = *w.t->screens.get(Key::primary);
  // Makes sure there are several pages, so that the stream really carries history records to
  // restore.
  ASSERT_GT(live.pages.pageCount(), 2u);
  {
    Bytes payload(18, 0);  // key 0, image 1, frame 1, no bytes
    // No storage record was written, so image 1 does not exist in the restored screen. Its payload
    // is nevertheless consumed and the decode goes on.
    payload[2] = payload[6] = 1;
    const Bytes b = full(w, record(9, payload));
    io::MemorySource src(b);
    auto r = snapshot::decodeExact(src, opts());
    ASSERT_TRUE(r) << errorName(r.error());
    const Screen& got = *r->terminal->screens.get(Key::primary);
    EXPECT_EQ(got.pages.totalRows(), live.pages.totalRows());
    // Row 0 of the whole screen is the oldest line. It matches just when the pages, which arrive
    // newest first, have been put back in front of one another.
    EXPECT_EQ(test::rowText(got, 0, point::Tag::screen), test::rowText(live, 0, point::Tag::screen));
    got.pages.assertIntegrity();
    Bytes more = b;
    // One byte behind the finish record is enough for decodeExact to refuse the stream.
    more.push_back(0);
    io::MemorySource src2(more);
    EXPECT_EQ(snapshot::decodeExact(src2, opts()).error(), Error::TrailingData);
  }
  {
    // A line limit that holds only some pages keeps the newest and goes on.
    auto small = withHistory(3000);
    Bytes pay = payloadBytes(small.pieces.terminal);
    const std::uint64_t limit = 300;
    // The line limit is the 64-bit field right after the byte limit, which starts at payload
    // offset 87.
    io::putInt(&pay[95], limit);
    small.pieces.terminal = record(1, pay);
    const Bytes b = full(small);
    io::MemorySource src(b);
    auto r = snapshot::decode(src, opts());
    ASSERT_TRUE(r) << errorName(r.error());
    const Screen& got = *r->terminal->screens.get(Key::primary);
    EXPECT_LT(got.pages.totalRows(), live.pages.totalRows());
    EXPECT_EQ(test::rowText(got, 3), test::rowText(live, 3));
  }
  struct Case {
    const char* what;
    Bytes between;
    Error want;
  } cases[] = {
      {"a second sequence where the finish is due", w.history, Error::UnexpectedRecordTag},
      {"payload of a screen not restored", record(9, {1, 0}), Error::UnexpectedKittyKey},
  };
  for (const auto& c : cases) {
    // In the first case the extra sequence comes before the regular one. The extra one satisfies
    // the single screen, and the regular one then stands where the finish record is due.
    const Bytes b = full(w, c.between);
    io::MemorySource src(b);
    auto r = snapshot::decode(src, opts());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  {
    Bytes b = w.pieces.ready();
    Bytes seq;
    io::VectorWriter vw(seq);
    record::Writer rw(vw);
    // A sequence with no pages is enough here: the stream has one screen, so key 1 is refused from
    // the history record itself.
    ASSERT_TRUE(history::encode(rw, {0, 1}));
    b.insert(b.end(), seq.begin(), seq.end());
    io::MemorySource src(b);
    EXPECT_EQ(snapshot::decode(src, opts()).error(), Error::UnexpectedHistoryKey);
  }
  {
    // Two screens, two sequences for key 0.
    auto two = withHistory(10);
    enterAlternate(*two.t);
    // The pieces are encoded again to include the alternate screen, while the history bytes for
    // key 0 from before the switch are reused.
    two.pieces = encodePieces(*two.t);
    Bytes b = two.pieces.ready();
    // With two screens a second sequence is due, so its tag is accepted and the repeated key is
    // what fails. In a one-screen stream the same repetition gives UnexpectedRecordTag.
    for (int i = 0; i < 2; ++i) b.insert(b.end(), two.history.begin(), two.history.end());
    io::MemorySource src(b);
    EXPECT_EQ(snapshot::decode(src, opts()).error(), Error::DuplicateHistory);
  }
  {
    const Bytes b = w.pieces.ready();
    io::MemorySource src(b);
    snapshot::Decoder d(src);
    // Asking for history too early is refused without harming the decoder, since ready() still
    // succeeds afterwards.
    EXPECT_EQ(d.next().error(), Error::DecoderNotReady);
    ASSERT_TRUE(d.ready(opts()));
    EXPECT_EQ(d.next().error(), Error::EndOfStream);
    // A failure while reading sticks: the first call reports its cause, and a later call reports
    // that the decoder has failed.
    EXPECT_EQ(d.next().error(), Error::DecoderFailed);
  }
}

TEST(SnapshotStream, KittyRecordsReachTheScreensImageStorage) {
  auto w = withHistory(10);
  // Storage record: image 5, rgb 1x1 (3 bytes pending), one virtual placement.
  Bytes store = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  const Bytes entry = {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  store.insert(store.end(), entry.begin(), entry.end());
  // The placement begins with image number 5, the same as the entry above, so it refers to an
  // image that the record itself declares.
  Bytes placement = {5, 0, 0, 0, 1, 7, 0, 0, 0, 1};
  placement.resize(placement.size() + 9 * 4, 0);
  store.insert(store.end(), placement.begin(), placement.end());
  const Bytes rec = record(8, store);
  // Storage belongs to the screen before it, so the record goes after the pages of screen 0 and
  // ahead of the tail.
  w.pieces.screens[0].insert(w.pieces.screens[0].end(), rec.begin(), rec.end());
  // Key 0, image 5, frame 1 and a 64-bit length of 3 make 18 bytes, followed by the three bytes of
  // data. The length equals what the storage entry left pending, one pixel of three bytes.
  Bytes payload = {0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7};
  const Bytes b = full(w, record(9, payload));
  {
    auto r = decodeReady(b);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->kitty[0].images, 1u);
    // At the ready checkpoint the image is known but its bytes are still to come, because the
    // payload record follows later in the stream.
    EXPECT_EQ(r->kitty[0].pending_bytes, 3u);
    EXPECT_EQ(r->terminal->screen().kitty_images->placements.size(), 1u);
  }
  io::MemorySource src(b);
  auto r = snapshot::decodeExact(src, opts());
  ASSERT_TRUE(r) << errorName(r.error());
  const auto& im = r->terminal->screen().kitty_images->images.at(5);
  ASSERT_FALSE(im.isPending());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(im.data), (Bytes{9, 8, 7}));
}

TEST(SnapshotStream, TruncationAndBitFlipSweep) {
  auto w = withHistory(60);
  // Adds a hyperlink and styled text to the primary screen, and below underlined text to the
  // alternate, so that the sweep also damages records carrying links and styles.
  feed(*w.t, "\033]8;;http://a\033\\\033[1;31mred");
  enterAlternate(*w.t);
  feed(*w.t, "\033[4mx");
  w.pieces = encodePieces(*w.t);
  const Bytes b = full(w);
  {
    io::MemorySource src(b);
    // The undamaged stream must decode first; otherwise the failures expected below would prove
    // nothing.
    ASSERT_TRUE(snapshot::decodeExact(src, opts()));
  }
  for (std::size_t cut = 0; cut < b.size(); ++cut) {
    const Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    io::MemorySource src(part);
    auto r = snapshot::decode(src, opts());
    // A cut at a record boundary must fail as well, since decode requires the finish record at the
    // end.
    ASSERT_FALSE(r) << cut;
  }
  // Every byte flipped (one bit each, stepping through the bits).
  for (std::size_t i = 0; i < b.size(); ++i) {
    Bytes bad = b;
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    io::MemorySource src(bad);
    auto r = snapshot::decodeExact(src, opts());
    // No particular outcome is demanded of a flipped bit. If the stream still decodes, the active
    // screen must at least be consistent.
    if (r) r->terminal->screen().assertIntegrity();
  }
}

}  // namespace
}  // namespace kel::terminal::snapshot
