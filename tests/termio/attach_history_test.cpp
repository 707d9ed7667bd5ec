// Attach history streaming and the legacy replay on real terminals: the
// sequences and Output payloads a client receives, read back and decoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/protocols/apc/kel_history.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"
#include "terminal/terminal_test_util.h"
#include "termio/attach_history.h"
#include "termio/legacy_replay.h"

namespace kel::termio {
namespace attach_history_test {

namespace ah = attach_history;
using terminal::test::feed;

// Joins the rows with CR LF and puts none after the last, so the cursor stays on the last row:
// lines(1, 4) on a terminal of 2 rows leaves 2 rows in the scrollback. An empty range gives an
// empty string.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? "\r\n" : "") + std::string("row") + std::to_string(i);
  return s;
}

// Keeps each payload as a frame of its own, so tests can check chunking as well as content. The
// callback holds this, so the Sink must outlive it and stay in place.
struct Sink {
  std::vector<std::string> frames;
  ah::Out out() {
    return [this](std::string_view p) -> Result<void> {
      frames.emplace_back(p);
      return {};
    };
  }
};

// The rows of the page record a page sequence carries.
int pageRows(const std::string& seq) {
  EXPECT_TRUE(seq.starts_with("\x1b_KELH;p;"));
  // Cuts the 7 characters before the p and the 2 of the closing ESC backslash, 9 in all, because
  // the parser takes the bare command.
  auto cmd = terminal::apc::kel_history::parse(std::string_view(seq).substr(7, seq.size() - 9));
  EXPECT_TRUE(cmd.has_value());
  auto* page = std::get_if<terminal::apc::kel_history::Command::Page>(&cmd->v);
  EXPECT_NE(page, nullptr);
  // EXPECT_NE does not stop the function, so a null page must leave here; -1 equals no real row
  // count.
  if (!page) return -1;
  terminal::snapshot::io::MemorySource src(page->record);
  auto h = terminal::snapshot::record::nextHeader(src);
  EXPECT_TRUE(h);
  terminal::snapshot::page::Decoder dec;
  EXPECT_TRUE(dec.init(src, *h));
  return dec.header().rows;
}

// A terminal whose first page holds exactly 16 rows and whose active area
// starts 4 rows into the second page: 20 scrollback rows.
std::unique_ptr<terminal::Terminal> twentyRowScrollback() {
  std::uint16_t cols = 0;
  // Looks for the first width at which a standard page holds 16 rows, so that 22 short rows are
  // enough to reach a second page.
  for (std::uint16_t c = 1000; c < 8000 && cols == 0; ++c)
    if (auto cap = terminal::page::kStdCapacity.adjust(c); cap && cap->rows == 16) cols = c;
  EXPECT_NE(cols, 0);
  auto t = terminal::test::makeTermByLines(cols, 2);
  // Of the 22 rows, 1 to 16 fill the first page and 17 to 22 go to the second. Rows 21 and 22 are
  // visible, so the active area starts at y 4 there.
  feed(*t, lines(1, 22));
  return t;
}

TEST(AttachHistory, BeginSequenceText) {
  EXPECT_EQ(ah::writeBegin(0x1F, 2, 80), "\x1b_KELH;b;000000000000001f;2;80\x1b\\");
  EXPECT_EQ(ah::writeEnd(0x1F, true), "\x1b_KELH;e;000000000000001f;truncated\x1b\\");
  auto t = terminal::test::makeTermByLines(80, 2);
  feed(*t, lines(1, 4));
  Sink s;
  auto st = ah::Drain::start(*t, 0, 0x1F, 0, 0, s.out());
  ASSERT_TRUE(st);
  ASSERT_FALSE(s.frames.empty());
  EXPECT_EQ(s.frames[0], "\x1b_KELH;b;000000000000001f;2;80\x1b\\");
}

TEST(AttachHistory, PagesGoOutNewestFirstInChunksOfEight) {
  auto t = twentyRowScrollback();
  const auto& pages = t->screens.get(terminal::ScreenSet::Key::primary)->pages;
  ASSERT_EQ(pages.activeTop().y, 4);
  ASSERT_EQ(pages.activeTop().node->prev->rows(), 16);
  Sink s;
  auto st = ah::Drain::start(*t, 0, 7, 0, 0, s.out());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->kind, ah::Drain::Started::Kind::draining);
  EXPECT_EQ(st->drain.history_rows, 20u);
  ah::Drain d = st->drain;
  for (;;) {
    auto r = d.step(*t, 0, s.out());
    ASSERT_TRUE(r);
    if (r->step == ah::Drain::Step::ended) {
      EXPECT_EQ(r->reason, ah::EndReason::complete);
      break;
    }
  }
  ASSERT_EQ(s.frames.size(), 5u);  // begin, 4, 8, 8, end
  // Rows 17 to 20, the part of the second page above the active area, come first; the 16 rows of
  // the older page follow as 8 and 8.
  EXPECT_EQ(pageRows(s.frames[1]), 4);
  EXPECT_EQ(pageRows(s.frames[2]), 8);
  EXPECT_EQ(pageRows(s.frames[3]), 8);
  EXPECT_EQ(s.frames[4], ah::writeEnd(7, false));
}

TEST(AttachHistory, BudgetAndReflowEndTruncatedAndARestartFollowsTheSettleWait) {
  auto t = twentyRowScrollback();
  Sink s;
  // The fourth argument is 1 where the other starts pass 0. The drain then ends inside start, with
  // a begin and a truncated end and no page between them.
  auto st = ah::Drain::start(*t, 0, 9, 1, 0, s.out());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, ah::Drain::Started::Kind::ended);
  EXPECT_EQ(st->reason, ah::EndReason::budget);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[1], ah::writeEnd(9, true));

  Sink r;
  st = ah::Drain::start(*t, 0, 10, 0, 0, r.out());
  ASSERT_TRUE(st);
  ah::Drain d = st->drain;
  auto step = d.step(*t, 1, r.out());  // the host reflowed since begin
  ASSERT_TRUE(step);
  EXPECT_EQ(step->reason, ah::EndReason::width_changed);
  EXPECT_EQ(r.frames.back(), ah::writeEnd(10, true));

  // Counted from 1000, the wait before the first restart is 250: 1249 is too early and 1250 is
  // enough. Later waits grow, to 500 after one restart and 5000 after nine.
  ah::Settling settle = ah::Settling::init(d, 1, 1000);
  EXPECT_FALSE(settle.settled(1249, 1));
  EXPECT_TRUE(settle.settled(1250, 1));
  Sink again;
  auto re = settle.ended.restart(*t, 1, 11, "VIEWPORT", 1250, again.out());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->drain.restarts, 1u);
  ASSERT_GE(again.frames.size(), 2u);
  // Screen and scrollback are cleared ahead of the viewport, so rows sent at the old width do not
  // stay above the new history. The id 11 shows as 0b in the begin sequence.
  EXPECT_EQ(again.frames[0], std::string("\x1b[H\x1b[2J\x1b[3J") + "VIEWPORT");
  EXPECT_EQ(std::string("\x1b[H\x1b[2J\x1b[3J").size(), 11u);
  EXPECT_TRUE(again.frames[1].starts_with("\x1b_KELH;b;000000000000000b;"));
  EXPECT_EQ(ah::widthSettleMs(1), 500u);
  EXPECT_EQ(ah::widthSettleMs(9), 5000u);
}

TEST(LegacyReplay, RowsInFramesOfEightThenTheTailThenHeldOutput) {
  auto t = terminal::test::makeTermByLines(80, 4);
  feed(*t, lines(1, 20));  // 20 rows in all: 16 scrollback + 4 visible
  auto pages = legacy_replay::copyPrimaryPages(*t);
  ASSERT_TRUE(pages);
  auto rep = legacy_replay::Replay::create(*t, 0, std::move(*pages), "TAIL");
  ASSERT_TRUE(rep);
  auto& r = **rep;
  ASSERT_TRUE(r.deferOutput("live1"));
  ASSERT_TRUE(r.deferOutput("live2"));
  Sink s;
  std::vector<bool> finished;
  // 20 rows make frames of 8, 8 and 4; the tail and the two held outputs bring the count to six.
  // Four steps are enough, so one step may send several frames.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(r.needsRefresh(*t, 0));
    auto f = r.step(s.out());
    ASSERT_TRUE(f) << errorName(f.error());
    finished.push_back(*f);
  }
  EXPECT_EQ(finished, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(s.frames.size(), 6u);
  auto rowsIn = [](const std::string& f) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = f.find("row", p)) != std::string::npos; p += 3) ++n;
    return n;
  };
  EXPECT_EQ(rowsIn(s.frames[0]), 8u);
  EXPECT_EQ(rowsIn(s.frames[1]), 8u);
  EXPECT_EQ(rowsIn(s.frames[2]), 4u);
  EXPECT_NE(s.frames[0].find("row1"), std::string::npos);
  EXPECT_NE(s.frames[2].find("row20"), std::string::npos);
  EXPECT_TRUE(s.frames[3].ends_with("TAIL"));
  EXPECT_EQ(s.frames[4], "live1");
  EXPECT_EQ(s.frames[5], "live2");
}

TEST(LegacyReplay, LimitsAndRefreshAfterAChange) {
  auto t = terminal::test::makeTermByLines(80, 4);
  feed(*t, lines(1, 6));
  auto pages = legacy_replay::copyPrimaryPages(*t);
  // A tail of 1048576 bytes is the longest that create takes; one byte more is refused. The pages
  // were moved into the refused call, so the next one needs a new copy.
  EXPECT_EQ(legacy_replay::Replay::create(*t, 0, std::move(*pages), std::string(1048577, 't')).error(),
            Error::ReplayPaintTooLarge);
  pages = legacy_replay::copyPrimaryPages(*t);
  auto rep = legacy_replay::Replay::create(*t, 0, std::move(*pages), std::string(1048576, 't'));
  ASSERT_TRUE(rep);
  auto& r = **rep;
  // One string of 15728624 bytes is taken and a single byte after it refused, so the limit is on
  // the sum held and not on one call.
  ASSERT_TRUE(r.deferOutput(std::string(15728632 - 8, 'x')));
  EXPECT_FALSE(r.deferOutput("y"));
  Sink s;
  ASSERT_TRUE(r.step(s.out()));
  ASSERT_TRUE(t->resize({std::nullopt, 60, 4}));
  EXPECT_TRUE(r.needsRefresh(*t, 1));
}

}  // namespace
}  // namespace kel::termio
