// Freezing, encoding, publishing, loading and restoring generations against
// real state directories, the round trip of a rich terminal, the damage and
// truncation sweeps of the files, publishes killed part-way, and publishes
// on a disk that runs out of room at every page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "terminal/format/formatter.h"
#include "terminal/format/formatter_writer.h"
#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/snapshot.h"
#include "terminal/snapshot/terminal.h"
#include "terminal/protocols/stream_terminal.h"
#include "termio/persisted_scrollback.h"
#include "terminal/terminal_test_util.h"

namespace kel::termio::persisted_scrollback {
namespace persisted_scrollback_store_test {

using test::TempDir;
using Key = terminal::ScreenSet::Key;
namespace snap = terminal::snapshot;
namespace style = terminal::style;

using ::kel::terminal::test::feed;
using ::kel::terminal::test::makeTermByLines;

// Prints code points through the engine directly, without the stream parser. A failed ASSERT
// leaves just this helper; the test goes on with the failure recorded.
void printText(Terminal& t, std::u32string_view text) {
  for (char32_t c : text) ASSERT_TRUE(t.print(static_cast<std::uint32_t>(c)));
}

// Both calls are needed: the line feed moves down and the carriage return brings the column back
// to 0.
void newline(Terminal& t) {
  t.carriageReturn();
  ASSERT_TRUE(t.linefeed());
}

// Ends each row with CR LF, so the cursor is left on an empty row below the last one: on a new
// terminal of 4 rows, 1500 lines leave 1497 to 1499 and a blank row visible and 1497 rows scrolled
// off. Numbers restart at 0 in each call, so a second call needs another prefix where rows must be
// told apart.
void lines(Terminal& t, int n, std::string_view prefix = "line ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + "\r\n";
  feed(t, out);
}

// Writes the style into the cursor first and then has the screen take it up, so text printed
// afterwards carries it. A default Style resets the pen.
void withPen(Terminal& t, const style::Style& s) {
  t.screen().cursor.style = s;
  ASSERT_TRUE(t.screen().manualStyleUpdate());
}

// The corpus: colours in every form, links, wide and combined characters,
// tabs, title and directory, scrollback, and a full-screen program with
// mouse reporting on the alternate screen. Built through the engine's own
// calls where the stream handler may not apply a sequence yet.
std::uint16_t tab_column = 0;

// Besides the terminal it returns, this sets tab_column, which the round trip reads afterwards; a
// second call overwrites it.
std::unique_ptr<Terminal> corpus(int scrollback_lines, bool alternate) {
  auto t = makeTermByLines(80, 24);
  lines(*t, scrollback_lines, "history ");
  style::Style s;
  s.setFg(style::Color::palette(196));
  withPen(*t, s);
  printText(*t, U"palette ");
  // The same Style is changed further, so the palette foreground is replaced and the other
  // attributes are added to it. The cell then mixes RGB and palette colours with a separate
  // underline colour.
  s.setFg(style::Color::rgb(10, 20, 30));
  s.setBg(style::Color::palette(4));
  s.setUnderlineColor(style::Color::rgb(1, 2, 3));
  s.setUnderline(style::Underline::curly);
  s.setFlag(style::kBold, true);
  s.setFlag(style::kItalic, true);
  withPen(*t, s);
  printText(*t, U"rgb");
  withPen(*t, style::Style{});
  newline(*t);
  // The two links use the two kinds of id, a string given by the program and a number for a link
  // without one. Each is ended before other text, so it covers just its own word.
  EXPECT_TRUE(t->screen().setHyperlink({std::string("doc"), "https://example.com/doc"}));
  printText(*t, U"link");
  t->screen().endHyperlink();
  EXPECT_TRUE(t->screen().setHyperlink({std::uint32_t{7}, "file:///tmp/x"}));
  printText(*t, U" implicit");
  t->screen().endHyperlink();
  newline(*t);
  // Wide characters, a base letter with a combining accent, and an emoji with a skin tone
  // modifier: cells that hold more than one code point or span two columns.
  printText(*t, U"漢字かな e\u0301 \U0001F44D\U0001F3FD");
  t->horizontalTab(1);
  printText(*t, U"tab");
  // Sets a stop at the column where the text ended. The round trip looks for this stop, so it
  // shows that changed tab stops are stored.
  t->tabSet();
  tab_column = t->screen().cursor.x;
  // A 2x2 RGBA image placed at the cursor through the kitty graphics protocol.
  feed(*t, "\033_Ga=T,f=32,s=2,v=2,i=5,q=2;AAAAAAAAAAAAAAAAAAAAAA==\033\\");
  // Makes sure that the image was really stored. Without this, the later check that a decoded
  // screen has no images would pass even if the image had been refused here.
  EXPECT_EQ(t->screen().kitty_images->images.size(), 1u);
  t->title = "the title";
  t->pwd = "file://host/home/u";
  if (alternate) {
    EXPECT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
    // The screen was switched by a direct call, not by an escape sequence, so the modes that a
    // program would have set are put in by hand.
    t->modes.set(terminal::modes::Mode::alt_screen_save_cursor_clear_enter, true);
    t->modes.set(terminal::modes::Mode::mouse_event_any, true);
    t->modes.set(terminal::modes::Mode::mouse_format_sgr, true);
    // Mouse event and format are small numbers packed into flags. OR is enough because a new
    // terminal has 0 in both fields; the restore test reads the event field back with the same
    // shift and the mask 7.
    t->flags |= (4u << Terminal::kMouseEventShift) | (2u << Terminal::kMouseFormatShift);
    t->setCursorPos(3, 5);
    printText(*t, U"full screen program");
    t->setCursorPos(24, 1);
    printText(*t, U"status");
  }
  return t;
}

// Writes the whole page list, scrollback included, with its escape sequences, so two screens
// compare equal when text and styling both agree.
std::string vtOf(const terminal::Screen& s) {
  std::string out;
  terminal::formatter::StringWriter w(out);
  EXPECT_TRUE(terminal::formatter::PageListFormatter::init(s.pages, terminal::formatter::kVt).format(w));
  return out;
}

// The same walk over the page list without styling, for tests that search for rows by their text.
std::string plainOf(const terminal::Screen& s) {
  std::string out;
  terminal::formatter::StringWriter w(out);
  EXPECT_TRUE(terminal::formatter::PageListFormatter::init(s.pages, terminal::formatter::kPlain).format(w));
  return out;
}

// Goes beyond vtOf: the extras add the state of the terminal outside the cells, so a difference
// there also makes two results unequal.
std::string terminalVt(const Terminal& t) {
  std::string out;
  terminal::formatter::StringWriter w(out);
  terminal::formatter::TerminalFormatter f;
  f.terminal = &t;
  f.opts = terminal::formatter::kVt;
  f.content = terminal::formatter::ScreenFormatter::Content::wholeList();
  f.extra = terminal::formatter::TerminalFormatter::kAll;
  EXPECT_TRUE(f.format(w));
  return out;
}

// The two encoded streams of one capture, before a manifest describes them. history also carries
// its page count, which toCapture copies into the manifest.
struct Generation {
  Bytes ready;
  EncodedHistory history;
};

// Takes the two steps of a save in order: freeze, then encode from the frozen copy. A smaller
// history_limit keeps fewer pages, the newest ones, and is no error.
Generation capture(const Terminal& t, std::size_t history_limit = kDataCap) {
  Generation g;
  auto frozen = freezeReadyWithLimit(t, kReadyLimit);
  EXPECT_TRUE(frozen) << errorName(frozen.error());
  VerifyFailure failure;
  auto ready = encodeFrozenReady(*frozen, &failure);
  EXPECT_TRUE(ready) << errorName(ready.error());
  g.ready = std::move(*ready);
  // History is taken from the primary screen by key, so the result is the same kind of capture
  // while a program runs on the alternate screen.
  const Screen& primary = *t.screens.get(Key::primary);
  auto pages = freezeNewestHistoryPages(newestHistoryPage(primary), countHistoryPages(primary));
  EXPECT_TRUE(pages);
  auto h = encodeFrozenHistoryUpToLimit(*pages, history_limit, &failure);
  EXPECT_TRUE(h);
  g.history = std::move(*h);
  return g;
}

// Fills in what the caller of a publish has to know: generation, time, size and the page count,
// which must agree with the history bytes or the load reports HistoryManifestMismatch. Slots and
// digests are not set here. Times follow the generation, 2 giving 1700000002.
Capture toCapture(const Terminal& t, Generation g, std::uint64_t generation) {
  Capture c;
  c.manifest.generation = generation;
  c.manifest.timestamp = 1700000000 + static_cast<std::int64_t>(generation);
  c.manifest.cols = t.cols;
  c.manifest.rows = t.rows;
  c.manifest.history_pages_primary = static_cast<std::uint32_t>(g.history.pages);
  c.ready = std::move(g.ready);
  c.history_primary = {HistoryWrite::Kind::replace, std::move(g.history.bytes)};
  return c;
}

std::set<std::string> names(const std::string& dir) {
  auto d = openSessionDir(dir);
  EXPECT_TRUE(d);
  std::set<std::string> out;
  auto it = d->iterate();
  while (auto e = it.next()) {
    if (!*e) break;
    out.insert((*e)->name);
  }
  return out;
}

Bytes fileBytes(const std::string& path) {
  const std::string s = test::readFile(path);
  return Bytes(s.begin(), s.end());
}

// Opening with wb cuts the file to nothing first, so a shorter content leaves no old tail. An
// empty vector skips the write and leaves an empty file, which the cut at 0 relies on.
void writeBytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  }
  std::fclose(f);
}

// High half first and in lowercase, 0xAB giving ab, so the text compares directly with the output
// of b3sum.
std::string hex(const Digest& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

// ---- freezing and encoding --------------------------------------------------

TEST(PersistedScrollbackFreeze, PiecesFollowTheActiveScreens) {
  // Shows the order of the pieces as text: b for encoded bytes, p for a copied page.
  auto shape = [](const FrozenReady& f) {
    std::string s;
    for (const auto& p : f.pieces) s += std::holds_alternative<Bytes>(p) ? 'b' : 'p';
    return s;
  };
  auto t = makeTermByLines(80, 24);
  lines(*t, 700);  // the active area starts inside a page
  ASSERT_NE(t->screen().pages.activeTop().y, 0);
  const std::size_t active_pages = t->screen().pages.activeTop().node == t->screen().pages.last() ? 1 : 2;
  auto f = freezeReadyWithLimit(*t, kReadyLimit);
  ASSERT_TRUE(f);
  EXPECT_EQ(shape(*f), "b" + std::string(active_pages, 'p') + "b");
  EXPECT_EQ(f->pageBytes(), active_pages * terminal::PageList::std_size);

  // An alternate screen that exists but is not active is not captured.
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
  auto alt = freezeReadyWithLimit(*t, kReadyLimit);
  ASSERT_TRUE(alt);
  // The active alternate screen adds one page and one more run of bytes, so bpb becomes bpbpb.
  EXPECT_EQ(shape(*alt), "b" + std::string(active_pages, 'p') + "bpb");
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, false));
  auto back = freezeReadyWithLimit(*t, kReadyLimit);
  ASSERT_TRUE(back);
  EXPECT_EQ(shape(*back), shape(*f));

  // The same frozen capture encodes to the same bytes twice.
  VerifyFailure failure;
  // Encoding works on the frozen copy and does not use it up: f still encodes after the terminal
  // has switched screens twice.
  auto a = encodeFrozenReady(*f, &failure);
  auto b = encodeFrozenReady(*f, &failure);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // A record larger than the freezing limit.
  EXPECT_EQ(freezeReadyWithLimit(*t, 64).error(), Error::ReadyTooLarge);
  // The limit is checked in both phases. The 64 above already stops the freezing; here a finished
  // freeze meets a lower limit and is stopped while it is encoded.
  EXPECT_EQ(encodeFrozenReadyWithLimits(*f, Limits{0, 1000}, &failure).error(), Error::ReadyTooLarge);
}

TEST(PersistedScrollbackFreeze, OwnOutputThatDoesNotDecodeIsRefused) {
  auto t = makeTermByLines(20, 5);
  auto f = freezeReadyWithLimit(*t, kReadyLimit);
  ASSERT_TRUE(f);
  // Drop the last piece (continuation and checkpoint).
  f->pieces.pop_back();
  VerifyFailure failure;
  // The encoder decodes its own result before it returns it. The outer error says that the stream
  // cannot be restored, and failure tells where and why: the ready stage ran out of bytes.
  auto r = encodeFrozenReady(*f, &failure);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::UnrestorableSnapshot);
  EXPECT_EQ(failure.stage, VerifyFailure::Stage::ready);
  EXPECT_EQ(failure.cause, Error::EndOfStream);
}

TEST(PersistedScrollbackFreeze, HistoryKeepsTheNewestPagesThatFit) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 3000);
  const Screen& s = t->screen();
  const std::size_t n = countHistoryPages(s);
  ASSERT_GE(n, 4u);
  // The frozen pages are ordered newest first, which is why first(1) and first(2) below mean the
  // newest page and the two newest.
  auto pages = freezeNewestHistoryPages(newestHistoryPage(s), n);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), n);
  EXPECT_EQ(frozenPageBytes(*pages), n * terminal::PageList::std_size);
  VerifyFailure failure;
  auto whole = encodeFrozenHistoryUpToLimit(*pages, kDataCap, &failure);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pages, n);
  auto one = encodeFrozenHistoryUpToLimit(std::span(*pages).first(1), kDataCap, &failure);
  auto two = encodeFrozenHistoryUpToLimit(std::span(*pages).first(2), kDataCap, &failure);
  ASSERT_TRUE(one && two);
  // Room for exactly two: the two newest.
  auto limited = encodeFrozenHistoryUpToLimit(*pages, two->bytes.size(), &failure);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->pages, 2u);
  EXPECT_EQ(limited->bytes, two->bytes);
  // Less than the first page record and the 16-byte history record: empty.
  auto none = encodeFrozenHistoryUpToLimit(*pages, one->bytes.size() - 1, &failure);
  // One byte less than a single page needs gives success with 0 pages and no bytes at all, not a
  // history record that announces nothing.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pages, 0u);
  EXPECT_TRUE(none->bytes.empty());
  EXPECT_EQ(encodeFrozenHistoryUpToLimit(*pages, 15, &failure)->pages, 0u);

  // Without an earlier serial all n pages count as pending. The newest serial leaves 0 pending. A
  // serial that no page has gives n again, and previous_found tells this case from a match.
  const auto all = inspectHistoryPagesSince(s, std::nullopt);
  EXPECT_EQ(all.pending_pages, n);
  EXPECT_FALSE(all.previous_found);
  EXPECT_EQ(all.newest_serial, newestHistoryPage(s)->serial);
  const auto none_new = inspectHistoryPagesSince(s, newestHistoryPage(s)->serial);
  EXPECT_EQ(none_new.pending_pages, 0u);
  EXPECT_TRUE(none_new.previous_found);
  const auto unknown = inspectHistoryPagesSince(s, 1u << 30);
  EXPECT_EQ(unknown.pending_pages, n);
  EXPECT_FALSE(unknown.previous_found);
}

// ---- round trip ---------------------------------------------------------------

TEST(PersistedScrollbackRoundTrip, CorpusThroughTheStoreShowsTheSameScreens) {
  // 5000 rows give the primary screen a history of several pages, while the alternate screen is
  // the active one during the capture.
  auto t = corpus(5000, true);
  Generation g = capture(*t);
  ASSERT_GT(g.history.pages, 0u);

  // The ready stream and history decoded as they stand: both screens equal.
  {
    Bytes all = g.ready;
    snap::io::MemorySource src(all);
    snap::snapshot::Decoder dec(src);
    snap::snapshot::DecodeOptions o;
    auto d = dec.ready(o);
    ASSERT_TRUE(d) << errorName(d.error());
    Terminal& r = *d->terminal;
    Screen& primary = *r.screens.get(Key::primary);
    snap::io::MemorySource hs(g.history.bytes);
    const auto hh = snap::record::nextHeader(hs);
    ASSERT_TRUE(hh);
    snap::history::Decoder hd;
    ASSERT_TRUE(hd.init(hs, *hh));
    // The ready stream holds the active area; the history pages are added to the primary screen
    // afterwards. They come newest first, so each one goes above those already there, and a wrong
    // order would show in the comparison of vtOf below.
    for (std::uint32_t i = 0; i < hd.header().page_count; ++i) {
      const auto ph = snap::record::nextHeader(hs);
      ASSERT_TRUE(ph);
      ASSERT_TRUE(snap::history::decodePage(hs, *ph, primary.pages));
    }
    EXPECT_EQ(vtOf(primary), vtOf(*t->screens.get(Key::primary)));
    EXPECT_EQ(vtOf(*r.screens.get(Key::alternate)), vtOf(*t->screens.get(Key::alternate)));
    // The writer's documented normalisation: the primary screen is active.
    EXPECT_EQ(r.screens.active_key, Key::primary);
    // The writer emits no kitty records: images are not carried over.
    EXPECT_TRUE(r.screens.get(Key::primary)->kitty_images->images.empty());
    EXPECT_EQ(r.title, t->title);
    EXPECT_EQ(r.pwd, t->pwd);
    EXPECT_EQ(r.flags & 0x7FFu, t->flags & 0x7FFu);
    // The modes that go with the alternate screen are masked out of the expected value, because
    // the decoded terminal has the primary screen active.
    EXPECT_EQ(r.modes.values, t->modes.values & ~snap::terminal::kAltScreenModes);
    for (Key k : {Key::primary, Key::alternate}) {
      const auto& a = r.screens.get(k)->cursor;
      const auto& b = t->screens.get(k)->cursor;
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
      EXPECT_EQ(a.style, b.style);
    }
    // The stop that corpus added by hand has to be there, not just the default ones.
    EXPECT_TRUE(r.tabstops.get(tab_column));
    primary.assertIntegrity();

    // The whole terminal as the terminal formatter writes it, once the
    // original is normalised the way the writer documents: primary screen
    // active, no alternate-screen modes, the whole screen as region.
    t->screens.switchTo(Key::primary);
    t->modes.values &= ~snap::terminal::kAltScreenModes;
    // The saved copy of the modes is changed too; the terminal formatter writes from the whole
    // state, so a leftover there could make the two texts differ.
    t->modes.saved &= ~snap::terminal::kAltScreenModes;
    t->scrolling_region = {0, 23, 0, 79};
    const std::string whole = terminalVt(r);
    EXPECT_NE(whole.find("tab"), std::string::npos) << whole.substr(whole.size() - 600);
    EXPECT_EQ(whole, terminalVt(*t));
    t->screens.switchTo(Key::alternate);
  }

  // Through the store: the restored terminal is the primary content with
  // the program's last screen below it, modes and mouse reporting reset.
  TempDir dir;
  PublishProgress progress;
  // Taken by key, so it is the primary content although the alternate screen is active; it is
  // compared below with the start of the restored text.
  const std::string primary_vt = vtOf(*t->screens.get(Key::primary));
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, std::move(g), 1), progress));
  EXPECT_TRUE(progress.manifest_committed);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  auto restored = restore(*loaded);
  ASSERT_TRUE(restored) << errorName(restored.error());
  Terminal& r = *restored->terminal;
  // The alternate screen is gone, not just inactive: its text was moved into the primary screen,
  // where the two searches below find it.
  EXPECT_EQ(r.screens.get(Key::alternate), nullptr);
  EXPECT_EQ(r.screens.active_key, Key::primary);
  EXPECT_EQ((r.flags >> Terminal::kMouseEventShift) & 7u, 0u);
  EXPECT_FALSE(r.modes.get(terminal::modes::Mode::mouse_event_any));
  EXPECT_EQ(r.scrolling_region.bottom, 23);
  EXPECT_EQ(r.screen().cursor.x, 0);
  // The cursor stands at the start of the last row, below the program's old screen, and the
  // scrolling region reaches to the bottom again.
  EXPECT_EQ(r.screen().cursor.y, 23);
  EXPECT_EQ(r.title, "the title");
  const std::string got = vtOf(r.screen());
  // The primary content comes first, then the program's screen.
  EXPECT_EQ(got.substr(0, 200), primary_vt.substr(0, 200));
  EXPECT_NE(got.find("full screen program"), std::string::npos);
  EXPECT_NE(got.find("status"), std::string::npos);
  // Says which history page is the newest one already on disk; inspectHistoryPagesSince takes such
  // a serial to count what is new.
  EXPECT_TRUE(restored->persisted_newest_history_page_serial);
  r.screen().assertIntegrity();
  r.screen().pages.assertIntegrity();
}

// ---- publishing ------------------------------------------------------------------

TEST(PersistedScrollbackPublish, SlotsManifestDigestsAndDeletions) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 1500);
  TempDir dir;
  PublishProgress p1;
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 1), p1));
  // The first publish into an empty directory uses slot 0 for both files.
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"manifest", "ready.0.gsnp", "history.0"}));
  lines(*t, 10);
  PublishProgress p2;
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 2), p2));
  // The second publish writes to the other slot, 1, and the files of slot 0 are deleted. The
  // committed files are thus never overwritten by a replacement.
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"manifest", "ready.1.gsnp", "history.1"}));
  EXPECT_TRUE(p2.ready_written && p2.history_primary_written && p2.manifest_committed);

  auto d = openSessionDir(dir.path());
  ASSERT_TRUE(d);
  auto m = readManifest(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 2u);
  EXPECT_EQ(m->ready_slot, Slot::one);
  // The digest in the manifest is the file's BLAKE3 as b3sum computes it.
  FILE* b3 = ::popen(("b3sum --no-names --num-threads 1 " + dir.file("ready.1.gsnp")).c_str(), "r");
  ASSERT_NE(b3, nullptr);
  char line[128] = {};
  // Needs the b3sum program; without it the pipe gives no line and the test stops here.
  ASSERT_NE(std::fgets(line, sizeof line, b3), nullptr);
  ::pclose(b3);
  // A digest is 32 bytes, so its text is the first 64 characters of the line.
  EXPECT_EQ(std::string(line).substr(0, 64), hex(m->ready_digest));

  // Append over the committed history: the file grows in place, leftovers
  // past the committed end are cut first, the ready slot is kept.
  Bytes extra(100, 0xAB);
  Bytes h = fileBytes(dir.file("history.1"));
  Bytes with_junk = h;
  with_junk.insert(with_junk.end(), extra.begin(), extra.end());
  writeBytes(dir.file("history.1"), with_junk);
  // A limit of 20000 bytes keeps the appended part small, as the newest pages that fit.
  const EncodedHistory appended = capture(*t, 20'000).history;
  const Bytes& more = appended.bytes;
  ASSERT_FALSE(more.empty());
  // The fingerprint describes the file as it will be after the append, committed bytes followed by
  // new ones. The 100 extra bytes are not part of it, so it matches just when they were cut off
  // first.
  Bytes after = h;
  after.insert(after.end(), more.begin(), more.end());
  Capture c;
  c.manifest = *m;
  c.manifest.generation = 3;
  // The count covers the whole file, the pages committed before and the appended ones.
  c.manifest.history_pages_primary = m->history_pages_primary + static_cast<std::uint32_t>(appended.pages);
  c.history_primary = {HistoryWrite::Kind::append, more};
  c.history_fingerprint = FileFingerprint{after.size() + 1, digestBytes(after)};
  PublishProgress p3;
  // A size that is one too large is refused before the file is opened for change: the 100 extra
  // bytes are still there afterwards. With the size corrected the same capture goes through.
  EXPECT_EQ(publishImpl(dir.path(), c, p3).error(), Error::InvalidHistoryFingerprint);
  EXPECT_EQ(fileBytes(dir.file("history.1")), with_junk);
  c.history_fingerprint->size = after.size();
  ASSERT_TRUE(publishImpl(dir.path(), c, p3));
  EXPECT_EQ(fileBytes(dir.file("history.1")), after);
  // The capture has no ready bytes, so ready.1.gsnp stays and the history keeps its slot as well;
  // an append changes no file name.
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"manifest", "ready.1.gsnp", "history.1"}));
  auto reloaded = load(dir.path());
  ASSERT_TRUE(reloaded) << errorName(reloaded.error());
}

TEST(PersistedScrollbackPublish, Refusals) {
  auto t = makeTermByLines(20, 4);
  TempDir dir;
  PublishProgress p;
  Capture c = toCapture(*t, capture(*t), 1);
  // The flag says that the capture builds on a generation on disk. The directory is empty, so the
  // publish is refused although the capture is complete in itself.
  c.requires_committed_manifest = true;
  EXPECT_EQ(publishImpl(dir.path(), c, p).error(), Error::CommittedManifestUnavailable);
  // With no committed generation there is no ready file to keep, so a capture without one has
  // nothing to show on restore.
  Capture no_ready;
  EXPECT_EQ(publishImpl(dir.path(), no_ready, p).error(), Error::MissingReadyCheckpoint);
  Capture append = toCapture(*t, capture(*t), 1);
  append.history_primary.kind = HistoryWrite::Kind::append;
  EXPECT_EQ(publishImpl(dir.path(), append, p).error(), Error::AppendWithoutCommittedHistory);
  Capture big;
  // One byte over the cap. The size is judged before the directory is made, so the absent path is
  // still absent after the refusal.
  big.ready = Bytes(kDataCap + 1, 0);
  TempDir untouched;
  const std::string absent = untouched.file("not-yet");
  EXPECT_EQ(publishImpl(absent, big, p).error(), Error::ReadyTooLarge);
  EXPECT_TRUE(names(untouched.path()).empty());

  // A damaged manifest is replaced as if the directory were empty; one of a
  // newer store version is left alone with every file.
  writeBytes(dir.file("manifest"), Bytes(112, 0));
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 5), p));
  auto d = openSessionDir(dir.path());
  // The zeroed manifest has the right length but does not decode, so the publish starts over at
  // slot 0 as in a new directory.
  EXPECT_EQ(readManifest(*d)->ready_slot, Slot::zero);
  Bytes newer = fileBytes(dir.file("manifest"));
  // Byte 4 is the version. Unlike damage, a version of 2 stops the publish, and neither the names
  // nor the manifest may change.
  newer[4] = 2;
  writeBytes(dir.file("manifest"), newer);
  const auto before = names(dir.path());
  EXPECT_EQ(publishImpl(dir.path(), toCapture(*t, capture(*t), 6), p).error(),
            Error::UnsupportedStoreVersion);
  EXPECT_EQ(names(dir.path()), before);
  EXPECT_EQ(fileBytes(dir.file("manifest")), newer);
}

TEST(PersistedScrollbackPublish, FinishFormHistoryIsNotDroppedSilently) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 1500);
  Generation g = capture(*t);
  ASSERT_GT(g.history.pages, 0u);
  // A finish-form ready file: the stream carries its own history.
  Bytes finish = g.ready;
  // The order matters: ready stream, then history, then the closing checkpoint, which the writer
  // below adds at the end of the same vector.
  finish.insert(finish.end(), g.history.bytes.begin(), g.history.bytes.end());
  {
    snap::io::VectorWriter w(finish);
    snap::record::Writer rw(w);
    ASSERT_TRUE(snap::checkpoint::encode(rw, snap::checkpoint::Kind::finish));
  }
  ASSERT_TRUE(readySlotIsFinishSnapshot(finish));
  TempDir dir;
  PublishProgress p;
  // No history write is set, since the pages are inside the ready file. The manifest's page count
  // for the history file stays at its default.
  Capture first;
  first.manifest.generation = 1;
  first.manifest.cols = 80;
  first.manifest.rows = 4;
  first.ready = finish;
  ASSERT_TRUE(publishImpl(dir.path(), first, p));
  // The finish form restores with its history and no history file.
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  auto restored = restore(*loaded);
  ASSERT_TRUE(restored) << errorName(restored.error());
  EXPECT_EQ(vtOf(restored->terminal->screen()), vtOf(t->screen()));
  // A ready-form successor without history would lose it.
  Capture next;
  next.manifest = first.manifest;
  next.manifest.generation = 2;
  // g.ready holds the active area without the pages, so committing it would leave no copy of the
  // scrollback. The refusal keeps generation 1 in place.
  next.ready = g.ready;
  EXPECT_EQ(publishImpl(dir.path(), next, p).error(), Error::FinishHistoryDropped);
  EXPECT_EQ(load(dir.path())->manifest.generation, 1u);
}

// ---- loading -----------------------------------------------------------------

TEST(PersistedScrollbackLoad, EveryByteIsCheckedAgainstTheManifest) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 1500);
  TempDir dir;
  PublishProgress p;
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 1), p));
  const Bytes ready = fileBytes(dir.file("ready.0.gsnp"));
  const Bytes history = fileBytes(dir.file("history.0"));
  const Bytes manifest = fileBytes(dir.file("manifest"));
  // Puts the three committed files back, so each damage below is tried on its own and does not add
  // to the one before.
  auto reset = [&] {
    writeBytes(dir.file("ready.0.gsnp"), ready);
    writeBytes(dir.file("history.0"), history);
    writeBytes(dir.file("manifest"), manifest);
  };
  const std::string whole = plainOf(restore(*load(dir.path()))->terminal->screen());
  ASSERT_NE(whole.find("line 1499"), std::string::npos);
  // Bytes after the committed history are ignored.
  Bytes longer = history;
  // A longer file is normal after a broken append; the manifest's size says where the committed
  // part ends.
  longer.push_back(7);
  writeBytes(dir.file("history.0"), longer);
  ASSERT_TRUE(load(dir.path()));
  reset();

  // A fixed seed, so a failing position comes up again on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    Bytes r = ready;
    // XOR with a bit that is set changes the byte for certain, so no round tests an undamaged
    // file.
    r[rng() % r.size()] ^= 0x10;
    writeBytes(dir.file("ready.0.gsnp"), r);
    // Ready and history are treated differently: a ready file with one wrong bit fails the load,
    // while a history with one is loaded with a mark. In both cases the file on disk stays as it
    // was found.
    EXPECT_EQ(load(dir.path()).error(), Error::ReadyManifestMismatch);
    EXPECT_EQ(fileBytes(dir.file("ready.0.gsnp")), r);
    reset();
    // A damaged history still loads, marked damaged, and is left as it is;
    // what it restores are rows that were there, the line that stands where
    // a damaged page was, and the screen.
    Bytes h = history;
    h[rng() % h.size()] ^= 0x01;
    writeBytes(dir.file("history.0"), h);
    auto damaged = load(dir.path());
    ASSERT_TRUE(damaged) << errorName(damaged.error());
    EXPECT_TRUE(damaged->history_damaged);
    EXPECT_EQ(fileBytes(dir.file("history.0")), h);
    auto revived = restore(*damaged);
    ASSERT_TRUE(revived) << errorName(revived.error());
    const std::string text = plainOf(revived->terminal->screen());
    std::istringstream kept(text);
    // Each row that comes back must occur in the undamaged text or be the line for a lost page, so
    // damaged cells can never show up as content.
    for (std::string row; std::getline(kept, row);) {
      if (!row.empty() && row != kLostPageLine) {
        EXPECT_NE(whole.find(row), std::string::npos) << row;
      }
    }
    // The last lines are in the ready file, which is whole here, so they survive whichever history
    // page was hit.
    EXPECT_NE(text.find("line 1499"), std::string::npos);
    reset();
  }
  Bytes m = manifest;
  // One byte short and one byte long are different errors: the first fails to decode, the second
  // is over the cap on reading.
  m.pop_back();
  writeBytes(dir.file("manifest"), m);
  EXPECT_EQ(load(dir.path()).error(), Error::InvalidManifest);
  m = manifest;
  m.push_back(0);
  writeBytes(dir.file("manifest"), m);
  EXPECT_EQ(load(dir.path()).error(), Error::FileTooLarge);
  reset();
  // One page more in the manifest than in the history.
  auto mm = Manifest::decode(manifest);
  ASSERT_TRUE(mm);
  // The manifest is encoded again after the change, so it is valid by itself and the history bytes
  // still match it. The one thing wrong is the count, and that is an error, not damage to be
  // worked around.
  mm->history_pages_primary += 1;
  const auto enc = mm->encode();
  writeBytes(dir.file("manifest"), Bytes(enc.begin(), enc.end()));
  EXPECT_EQ(load(dir.path()).error(), Error::HistoryManifestMismatch);
  reset();
  ::unlink(dir.file("history.0").c_str());
  // A missing history file is not treated as a damaged one: the load fails. A missing directory
  // gives the same error.
  EXPECT_EQ(load(dir.path()).error(), Error::FileNotFound);
  EXPECT_EQ(load(dir.file("missing")).error(), Error::FileNotFound);
}

TEST(PersistedScrollbackLoad, CutReadyFilesAreNamedErrorsAndStayAsTheyAre) {
  auto t = makeTermByLines(20, 4);
  lines(*t, 30);
  Generation g = capture(*t);
  // Every cut of a ready stream decodes to a named error.
  for (std::size_t cut = 0; cut < g.ready.size(); ++cut) {
    // Built by hand and given straight to restore, without the comparison that load makes against
    // the manifest, so it is the decoder that has to notice the missing end.
    Loaded l;
    l.ready_bytes.assign(g.ready.begin(), g.ready.begin() + static_cast<std::ptrdiff_t>(cut));
    l.manifest.cols = 20;
    l.manifest.rows = 4;
    ASSERT_FALSE(restore(l)) << cut;
  }
  // Every cut of the committed file on disk fails the load and is left alone.
  TempDir dir;
  PublishProgress p;
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, std::move(g), 1), p));
  const Bytes ready = fileBytes(dir.file("ready.0.gsnp"));
  // Steps of 7 keep the number of file writes down. The cut at 0 is included, so an empty ready
  // file is tried as well.
  for (std::size_t cut = 0; cut < ready.size(); cut += 7) {
    const Bytes part(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(cut));
    writeBytes(dir.file("ready.0.gsnp"), part);
    EXPECT_EQ(load(dir.path()).error(), Error::ReadyManifestMismatch);
    EXPECT_EQ(fileBytes(dir.file("ready.0.gsnp")), part);
  }
}

// A history whose last byte is flipped: only the record it damaged is
// dropped, with one warning; every page that still verifies comes back.
TEST(PersistedScrollbackRestore, DamagedHistoryKeepsTheRecordsThatVerify) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 1500);
  TempDir dir;
  PublishProgress p;
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 1), p));
  Bytes history = fileBytes(dir.file("history.0"));
  ASSERT_FALSE(history.empty());
  // Records are stored newest first, so the last byte belongs to the oldest page.
  history.back() ^= 0x01;
  writeBytes(dir.file("history.0"), history);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << errorName(loaded.error());
  ASSERT_TRUE(loaded->history_damaged);
  auto revived = restore(*loaded);
  ASSERT_TRUE(revived) << errorName(revived.error());
  const std::string kept = plainOf(revived->terminal->screen());
  EXPECT_NE(kept.find("line 1400\n"), std::string::npos) << kept.substr(0, 300);
  EXPECT_NE(kept.find("line 1499"), std::string::npos);
  // Only the damaged record is missing: the oldest page, which held line 0.
  EXPECT_EQ(kept.find("line 0\n"), std::string::npos);
  EXPECT_NE(kept.find("line 1000\n"), std::string::npos);
}

TEST(PersistedScrollbackRestore, HistoryOrderLimitsAndDimensions) {
  auto t = makeTermByLines(80, 4);
  lines(*t, 3000);
  const Screen& live = t->screen();
  Generation g = capture(*t);
  // Split the history into three sequences, oldest pages in the first.
  const Screen& s = t->screen();
  auto pages = freezeNewestHistoryPages(newestHistoryPage(s), countHistoryPages(s));
  ASSERT_TRUE(pages);
  ASSERT_GE(pages->size(), 4u);
  VerifyFailure f;
  // The pages are newest first, so the first one is the newest, the next two the middle part, and
  // the rest the oldest.
  std::span<const FrozenPage> all(*pages);
  auto newest = encodeFrozenHistoryUpToLimit(all.first(1), kDataCap, &f);
  auto middle = encodeFrozenHistoryUpToLimit(all.subspan(1, 2), kDataCap, &f);
  auto oldest = encodeFrozenHistoryUpToLimit(all.subspan(3), kDataCap, &f);
  Loaded l;
  l.manifest.cols = 80;
  l.manifest.rows = 4;
  l.ready_bytes = g.ready;
  // The sequences go in oldest first, while the pages inside each one are newest first. This is
  // the layout that appends leave in the file, and restore has to bring both orders together.
  for (const auto* part : {&*oldest, &*middle, &*newest}) {
    l.history_primary.insert(l.history_primary.end(), part->bytes.begin(), part->bytes.end());
  }
  auto r = restore(l);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(vtOf(r->terminal->screen()), vtOf(live));
  EXPECT_EQ(r->persisted_newest_history_page_serial.has_value(), true);

  // A scrollback limit keeps the newest pages and is no error.
  auto small = makeTermByLines(80, 4, 700);
  lines(*small, 3000);
  Generation sg = capture(*small);
  Loaded ls;
  ls.manifest.cols = 80;
  ls.manifest.rows = 4;
  ls.ready_bytes = sg.ready;
  // The longer history of the first terminal is paired with the ready stream of the small one. Its
  // limit decides how many pages fit, and the older ones are dropped.
  ls.history_primary = l.history_primary;
  auto rs = restore(ls);
  ASSERT_TRUE(rs) << errorName(rs.error());
  EXPECT_LT(rs->terminal->screen().pages.totalRows(), live.pages.totalRows());
  const std::string tail = vtOf(rs->terminal->screen());
  EXPECT_NE(tail.find("line 2999"), std::string::npos);

  // The ready stream was made at 80 columns, so a manifest that says 100 contradicts it.
  ls.manifest.cols = 100;
  EXPECT_EQ(restore(ls).error(), Error::ManifestDimensionsMismatch);
}

// ---- crashes -----------------------------------------------------------------

TEST(PersistedScrollbackCrash, KilledPublishesLeaveOneWholeGeneration) {
  auto t = makeTermByLines(40, 4);
  TempDir dir;
  PublishProgress p;
  lines(*t, 20, "gen 0 ");
  // Generation 0 is published without interruption, so from the first round on there is a whole
  // generation to fall back to.
  ASSERT_TRUE(publishImpl(dir.path(), toCapture(*t, capture(*t), 0), p));
  std::mt19937 rng(20261217);
  std::uint64_t committed = 0;
  for (std::uint64_t round = 1; round <= 200; ++round) {
    lines(*t, 3, "gen " + std::to_string(round) + " ");
    // The capture is made before the fork, so the child spends its short life on the publish
    // alone.
    Capture c = toCapture(*t, capture(*t), round);
    // 0 to 5000 microseconds, so the kill may come before the publish begins, at some point within
    // it, or after its end.
    const auto delay_us = static_cast<useconds_t>(rng() % 5001);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: a normal return would run the destructor of dir and
    // delete the directory that the parent goes on to read.
    if (pid == 0) {
      PublishProgress cp;
      const bool ok = publishImpl(dir.path(), c, cp).has_value();
      ::_exit(ok ? 0 : 1);
    }
    ::usleep(delay_us);
    ::kill(pid, SIGKILL);
    int status = 0;
    // The status is not looked at, because a killed child and a finished one are both fine; the
    // wait makes sure that it no longer writes when the load starts.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << errorName(loaded.error());
    const std::uint64_t gen = loaded->manifest.generation;
    // Either the generation before the kill or the new one is allowed, never a mixture; the digest
    // and the restore confirm that its files belong together. If the new one was not reached,
    // committed keeps its value for the next round.
    ASSERT_TRUE(gen == committed || gen == round) << "round " << round << " gen " << gen;
    EXPECT_EQ(digestBytes(loaded->ready_bytes), loaded->manifest.ready_digest);
    ASSERT_TRUE(restore(*loaded)) << "round " << round;
    committed = gen;
    // A kill may fall between the creation of a temporary and its rename, yet none may be left
    // once the directory has been loaded.
    for (const auto& n : names(dir.path())) {
      EXPECT_FALSE(TempFileName::matches(n)) << n;
    }
  }
}

// ---- a full disk -----------------------------------------------------------

// A small tmpfs of its own (root only), which a filler file can take to the
// last page and then give back a given number of pages of.
class SmallDisk {
 public:
  // The error text is kept at once, because errno may change before the test reads it. A failed
  // mount is reported by mounted and not by an exception.
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  // Runs before dir_ is destroyed, so the mount is gone when TempDir removes the directory.
  // MNT_DETACH lets the unmount succeed even while a descriptor on it is open.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Takes every page but `pages`: whole 4 KiB writes until the disk refuses
  // one, then as many pages cut off again.
  bool leaveFree(std::size_t pages) {
    // O_TRUNC gives back what an earlier filler held, so the count starts from the current files.
    const int fd = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string page(4096, 'f');
    off_t size = 0;
    while (::pwrite(fd, page.data(), page.size(), size) == static_cast<ssize_t>(page.size())) size += 4096;
    // The loop must have ended because the disk was full; another error makes the result false.
    const bool full = errno == ENOSPC;
    // With pages at 3 the filler is cut by 12288 bytes. If more is asked for than was filled, kept
    // is negative and the call reports failure.
    const off_t kept = size - static_cast<off_t>(pages * 4096);
    const bool cut = kept >= 0 && ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return full && cut;
  }
  // leaveFree has closed the file, so removing its name frees the pages at once.
  void release() { ::unlink(path("filler").c_str()); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A publish that runs out of room, wherever it does (a data file, the
// manifest's temporary, an append part-way), leaves the generation
// committed before it whole, the same bytes, and no temporary; with room
// again the same capture commits. Each publish of the table is tried with
// 0, 1, 2 ... free pages until one has room enough.
TEST(PersistedScrollbackFullDisk, EveryShortfallKeepsTheLastWholeGeneration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const std::string state = disk.path("state");
  enum class Next { replace, append, ready_only };
  for (Next next : {Next::replace, Next::append, Next::ready_only}) {
    SCOPED_TRACE(static_cast<int>(next));
    bool committed = false;
    // Runs until a publish succeeds, so the shortage is moved through the points where a write can
    // fail, one page at a time. The bound of 200 ends the test if no amount of space is enough.
    for (std::size_t free_pages = 0; !committed; ++free_pages) {
      SCOPED_TRACE(free_pages);
      ASSERT_LT(free_pages, 200u);
      // The filler of the last round has to go first, or the setup for generation 1 would itself
      // run out of room.
      disk.release();
      std::filesystem::remove_all(state);
      auto t = makeTermByLines(80, 4);
      lines(*t, 1500, "old ");
      PublishProgress p1;
      ASSERT_TRUE(publishImpl(state, toCapture(*t, capture(*t), 1), p1));
      auto before = load(state);
      ASSERT_TRUE(before) << errorName(before.error());
      ASSERT_FALSE(before->history_primary.empty());

      lines(*t, 500, "new ");
      Capture c = toCapture(*t, capture(*t), 2);
      if (next == Next::append) {
        // New pages after the committed history, the ready file kept.
        Bytes more = capture(*t, 20'000).history.bytes;
        Bytes after = before->history_primary;
        after.insert(after.end(), more.begin(), more.end());
        // The manifest needs the count for the whole file, so it is taken from the joined bytes,
        // old and new.
        auto counted = countHistoryPageRecords(after);
        ASSERT_TRUE(counted);
        // Without ready bytes the publish keeps the committed ready file; the check near the end
        // expects exactly those old bytes.
        c.ready.reset();
        c.manifest.history_pages_primary = *counted;
        c.history_fingerprint = FileFingerprint{after.size(), digestBytes(after)};
        c.history_primary = {HistoryWrite::Kind::append, std::move(more)};
        c.requires_committed_manifest = true;
      } else if (next == Next::ready_only) {
        c.history_primary = {HistoryWrite::Kind::none, {}};
        // Nothing is written to the history, so the manifest must go on stating the committed page
        // count and not that of the new capture.
        c.manifest.history_pages_primary = before->manifest.history_pages_primary;
        c.requires_committed_manifest = true;
      }

      // The disk is filled last, after the capture and the load of generation 1, so the shortage
      // hits the publish alone.
      ASSERT_TRUE(disk.leaveFree(free_pages));
      PublishProgress p2;
      auto published = publishImpl(state, c, p2);
      committed = published.has_value();
      auto loaded = load(state);
      ASSERT_TRUE(loaded) << errorName(loaded.error());
      // A failed publish must also remove what it had begun to write, for both forms of temporary
      // name.
      for (const auto& n : names(state)) EXPECT_FALSE(TempFileName::matches(n) || n.starts_with(".kel-tmp-")) << n;
      // Asks the progress and not the result, since the manifest is the point of no return. If it
      // was committed and a later step failed, generation 2 is expected already, and the loop
      // still tries once more with another page.
      if (!p2.manifest_committed) {
        ASSERT_FALSE(committed);
        EXPECT_EQ(published.error(), Error::NoSpaceLeft);
        EXPECT_EQ(loaded->manifest.generation, 1u);
        // The comparison is by content, so a history that was cut or half appended would show here
        // even though the manifest still names generation 1.
        EXPECT_EQ(loaded->ready_bytes, before->ready_bytes);
        EXPECT_EQ(loaded->history_primary, before->history_primary);
        EXPECT_FALSE(loaded->history_damaged);
        ASSERT_TRUE(restore(*loaded));
        disk.release();
        PublishProgress p3;
        // The capture was not used up or changed by the failed attempt, so the same one is
        // published again once there is room.
        ASSERT_TRUE(publishImpl(state, c, p3));
        loaded = load(state);
        ASSERT_TRUE(loaded) << errorName(loaded.error());
      }
      EXPECT_EQ(loaded->manifest.generation, 2u);
      EXPECT_EQ(loaded->ready_bytes, c.ready ? *c.ready : before->ready_bytes);
      Bytes history = c.history_primary.bytes;
      // After an append the file is the committed history followed by the new pages; for a
      // ready_only publish it is the committed history alone.
      if (next == Next::append) history.insert(history.begin(), before->history_primary.begin(), before->history_primary.end());
      if (next == Next::ready_only) history = before->history_primary;
      EXPECT_EQ(loaded->history_primary, history);
      EXPECT_TRUE(restore(*loaded));
    }
  }
}

}  // namespace
}  // namespace kel::termio::persisted_scrollback
