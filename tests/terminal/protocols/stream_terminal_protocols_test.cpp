// The protocol actions of the terminal handler, driven through a real
// terminal and stream: kitty graphics (replies, chunked loads, placement,
// deletion, erase display, scrolling regions), glyph registration, OSC 52,
// the kitty clipboard protocol and drag-and-drop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "terminal/log_capture.h"
#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/stream_terminal.h"

namespace kel::test {
namespace stream_terminal_protocols_test {

namespace clip = terminal::clipboard;
namespace gs = terminal::kitty::graphics_storage;
using terminal::Terminal;
using terminal::stream_terminal::Handler;
using terminal::stream_terminal::TerminalStream;

std::string b64(std::string_view s) {
  std::string out;
  clip::appendBase64(out, s);
  return out;
}

// A terminal of 20 x 12 cells of 10 x 20 pixels behind a stream whose
// write_pty records every call.
struct Term {
  // With `pty` false no write_pty is installed, so `writes` stays empty whatever the handler does.
  explicit Term(bool pty = true, std::uint16_t rows = 12) {
    Terminal::Options o;
    o.cols = 20;
    o.rows = rows;
    o.kitty_image_storage_limit = 10'000'000;
    auto made = Terminal::init(o);
    EXPECT_TRUE(made.has_value());
    t = std::move(*made);
    // The pixel size follows the cell size: 200 / 20 columns gives 10, and rows * 20 / rows gives
    // 20 for whatever row count is passed.
    t->width_px = 200;
    t->height_px = rows * 20u;
    s = std::make_unique<TerminalStream>(terminal::stream::Options{}, *t);
    // The callback captures `this`, so a Term has to stay where it was built; moving it would
    // leave the stream writing into the old object.
    if (pty) s->handler.effects.write_pty = [this](Handler&, std::string_view b) { writes.emplace_back(b); };
  }

  void feed(std::string_view bytes) { s->nextSlice(bytes); }
  // Joins the recorded writes and forgets them, so a test that cares how many calls carried the
  // reply has to look at `writes.size()` first.
  std::string take() {
    std::string all;
    for (const auto& w : writes) all += w;
    writes.clear();
    return all;
  }
  Handler& handler() { return s->handler; }
  gs::ImageStorage& images() { return *t->screen().kitty_images; }
  // The active-area row of the one placement of `image_id`.
  std::optional<std::size_t> placementRow(std::uint32_t image_id) {
    auto& pages = t->screen().pages;
    for (const auto& [k, p] : images().placements) {
      if (k.image_id != image_id || p.pin() == nullptr) continue;
      auto row = gs::screenRow(pages, *p.pin());
      if (!row) return std::nullopt;
      // screenRow counts from the top of the history, while the tests think in visible rows. With
      // 12 visible rows and one row of history totalRows() is 13, so screen row 3 becomes 3 - (13
      // - 12) = 2. This holds only for a pin in the active area, since the subtraction is
      // unsigned.
      return *row - (pages.totalRows() - pages.rows());
    }
    return std::nullopt;
  }
  // The pointer leads into the storage's own container, so use it before feeding anything that can
  // change the placements.
  const gs::Placement* placement(std::uint32_t image_id) {
    for (const auto& [k, p] : images().placements)
      if (k.image_id == image_id) return &p;
    return nullptr;
  }

  // Declared before `s` because members are destroyed in reverse order: the stream, which was
  // built on a reference to this terminal, has to go first.
  std::unique_ptr<Terminal> t;
  std::unique_ptr<TerminalStream> s;
  std::vector<std::string> writes;
};

std::string apc(std::string_view body) { return "\033_" + std::string(body) + "\033\\"; }

// A 2 x 2 RGBA image (16 bytes) under id `id`, with extra keys.
std::string transmit(std::uint32_t id, std::string_view extra = "") {
  // `a=t` stores the image without showing it, so a separate `a=p` has to place it. The payload
  // has to match the declared size: 2 * 2 pixels * 4 bytes = 16.
  return apc("Ga=t,f=32,s=2,v=2,i=" + std::to_string(id) + std::string(extra) + ";" +
             b64(std::string(16, '\0')));
}

TEST(StreamProtocolsGraphics, RepliesWholeAndSplit) {
  // Decodes to the 16 bytes that a 2 x 2 RGBA image needs; the `AAAA` case below decodes to only 3
  // and is refused.
  const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAA==";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\033_Ga=t,f=32,s=2,v=2,i=5;" + zeros + "\033\\", "\033_Gi=5;OK\033\\"},
      {"\033_Ga=t,f=32,s=2,v=2,i=5,q=1;" + zeros + "\033\\", ""},
      {"\033_Ga=t,f=32,s=2,v=2,i=5;AAAA\033\\", "\033_Gi=5;EINVAL: invalid data\033\\"},
      {"\033_Ga=t,f=32,s=2,v=2,i=5,I=3;" + zeros + "\033\\",
       "\033_Gi=5,I=3;EINVAL: image ID and number are mutually exclusive\033\\"},
      {"\033_Ga=t,f=32,s=2,v=2;" + zeros + "\033\\", ""},
      // Cancelled by CAN: nothing runs.
      {"\033_Ga=t,f=32,s=2,v=2,i=5;" + zeros + "\x18", ""},
  };
  for (const auto& c : cases) {
    // Piece 0 stands for the whole input at once. Pieces of 1 cut inside every escape and key, and
    // pieces of 5 put cuts in the middle of keys and payload.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(c.in + " piece " + std::to_string(piece));
      Term term;
      LogCapture log;
      // Piece 0 has to be replaced by the full length here, or the loop below would never advance.
      const std::size_t n = piece == 0 ? c.in.size() : piece;
      for (std::size_t i = 0; i < c.in.size(); i += n) term.feed(std::string_view(c.in).substr(i, n));
      // A reply leaves in a single write even when its request arrived byte by byte; the cases
      // that expect no answer make no write at all.
      EXPECT_LE(term.writes.size(), 1u);
      EXPECT_EQ(term.take(), c.want);
      // A refused image is answered as a protocol error and does not count as a failed action.
      EXPECT_FALSE(term.handler().semantic_failure);
      if (c.want.find("invalid data") != std::string::npos) {
        EXPECT_EQ(log.count("kitty_gfx: erroneous kitty graphics response: EINVAL: invalid data"), 1u);
      }
    }
  }
}

TEST(StreamProtocolsGraphics, ChunkedLoadAnswersOnceAtTheEnd) {
  Term term;
  // Only the first chunk carries the format, size and id; later ones need just `m`. The three
  // payloads decode to 9 + 6 + 1 = 16 bytes, the full image.
  term.feed(apc("Ga=t,f=32,s=2,v=2,i=6,m=1;AAAAAAAAAAAA"));
  term.feed(apc("Gm=1;AAAAAAAA"));
  EXPECT_TRUE(term.writes.empty());
  // The partly received image lives in `loading` between commands, and it can be looked up by id
  // only after the chunk with `m=0`.
  EXPECT_NE(term.images().loading, nullptr);
  term.feed(apc("Gm=0;AA=="));
  ASSERT_EQ(term.writes.size(), 1u);
  EXPECT_EQ(term.take(), "\033_Gi=6;OK\033\\");
  EXPECT_EQ(term.images().loading, nullptr);
  ASSERT_NE(term.images().imageById(6), nullptr);
  EXPECT_EQ(term.images().imageById(6)->width, 2u);
}

TEST(StreamProtocolsGraphics, PlaceDeleteAndEraseDisplay) {
  Term term;
  // Image 8 is never placed. It serves further down to show what each kind of erase does to an
  // image without a placement.
  term.feed(transmit(7) + transmit(8));
  term.take();
  term.feed("\033[3;4H" + apc("Ga=p,i=7,c=2,r=2"));
  EXPECT_EQ(term.take(), "\033_Gi=7;OK\033\\");
  EXPECT_EQ(term.placementRow(7), 2u);
  // The display moved the cursor past the image.
  EXPECT_EQ(term.t->screen().cursor.x, 5);

  // Delete by id keeps the image (lower case) or frees it (upper case).
  term.feed(apc("Ga=d,d=i,i=7"));
  EXPECT_TRUE(term.images().placements.empty());
  EXPECT_NE(term.images().imageById(7), nullptr);
  term.feed(apc("Ga=p,i=7,c=2,r=2") + apc("Ga=d,d=I,i=7"));
  EXPECT_TRUE(term.images().placements.empty());
  EXPECT_EQ(term.images().imageById(7), nullptr);
  // The writes were last taken after the first display, so this count also shows that neither
  // delete sent a reply.
  EXPECT_TRUE(term.writes.size() == 1u);  // only the display answered

  // Clearing the scrollback leaves unplaced images; clearing the screen
  // drops placements and every image left without one.
  term.feed(transmit(7) + apc("Ga=p,i=7,c=1,r=1"));
  const auto dirty = term.images().dirty;
  term.feed("\033[3J");
  EXPECT_NE(term.images().imageById(8), nullptr);
  EXPECT_GT(term.images().dirty, dirty);
  term.feed("\033[2J");
  EXPECT_TRUE(term.images().placements.empty());
  EXPECT_TRUE(term.images().images.empty());
  // The byte count has to fall back to zero with the images, since it is what gets held against
  // the storage limit.
  EXPECT_EQ(term.images().total_bytes, 0u);
}

TEST(StreamProtocolsGraphics, ScreensKeepTheirOwnStorage) {
  Term term;
  term.feed(transmit(1));
  ASSERT_TRUE(term.t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
  term.feed(transmit(2));
  // images() looks at the active screen, so after the switch it returns the alternate screen's
  // storage, where id 1 was never sent.
  EXPECT_EQ(term.images().imageById(1), nullptr);
  EXPECT_NE(term.images().imageById(2), nullptr);
  EXPECT_EQ(term.images().total_limit, 10'000'000u);
  const auto alt_dirty = term.images().dirty;
  ASSERT_TRUE(term.t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, false));
  // The change counter has to rise across a switch of screens as well. Someone who remembers only
  // the last number seen would otherwise miss that a different set of images is now showing.
  EXPECT_GT(term.images().dirty, alt_dirty);
  EXPECT_NE(term.images().imageById(1), nullptr);
  const auto dirty = term.images().dirty;
  term.feed("\033c");
  EXPECT_TRUE(term.images().images.empty());
  EXPECT_GT(term.images().dirty, dirty);
  // A full reset empties the storage but keeps the configured limit, so images can still be loaded
  // afterwards.
  EXPECT_EQ(term.images().total_limit, 10'000'000u);
}

TEST(StreamProtocolsGraphics, ScrollRegionsMoveClipOrKeepImages) {
  // Region rows 2-10 (0-based) of 12; a 3-row image at rows 2-4.
  const std::string region = "\033[3;11r";
  // `C=1` leaves the cursor where it is and `q=2` silences the replies of the placement. The
  // cursor address is 1-based, so `3;1` puts the image's top at row 2.
  const std::string image = transmit(1) + "\033[3;1H" + apc("Ga=p,i=1,c=2,r=3,C=1,q=2");
  {
    Term term;
    term.feed(region + image + "\033[S");
    // Moving up by one would put the top at row 1, outside the region. The placement therefore
    // stays at row 2 and loses a row of height instead, going from 3 to 2.
    EXPECT_EQ(term.placementRow(1), 2u);
    ASSERT_NE(term.placement(1), nullptr);
    EXPECT_EQ(term.placement(1)->rows, 2u);  // one row clipped off its top
  }
  {
    Term term;
    term.feed(region + image + "\033[3S");
    // Scrolling by three pushes all of rows 2-4 out of the region, so nothing is left to clip and
    // the placement is removed.
    EXPECT_TRUE(term.images().placements.empty());
  }
  {
    Term term;
    term.feed(region + image + "\033[2T");
    // Two rows down the image covers rows 4-6, still inside the region, so it moves without losing
    // height.
    EXPECT_EQ(term.placementRow(1), 4u);
    EXPECT_EQ(term.placement(1)->rows, 3u);
  }
  {
    // Rows 0-10 scroll into history: an image inside moves up with its
    // rows, one straddling the bottom edge stays where it is on screen.
    Term term;
    // Image 1 covers rows 3-4, inside the region. Image 2 covers rows 9-11 and so reaches past the
    // region's last row, 10.
    term.feed("\033[1;11r" + transmit(1) + "\033[4;1H" + apc("Ga=p,i=1,c=2,r=2,C=1,q=2") + transmit(2) +
              "\033[10;1H" + apc("Ga=p,i=2,c=2,r=3,C=1,q=2"));
    term.feed("\033[S");
    EXPECT_EQ(term.placementRow(1), 2u);
    EXPECT_EQ(term.placementRow(2), 9u);
    // A line feed at the region's bottom does the same.
    term.feed("\033[11;1H\n");
    EXPECT_EQ(term.placementRow(1), 1u);
    EXPECT_EQ(term.placementRow(2), 9u);
  }
  {
    // The whole screen as region: no bookkeeping, placements follow rows.
    Term term;
    term.feed(image);
    EXPECT_FALSE(term.t->kittyScrollMarginsBegin(-1, true).has_value());
    term.feed("\033[S");
    EXPECT_EQ(term.placementRow(1), 1u);
    EXPECT_EQ(term.placement(1)->rows, 3u);
  }
}

TEST(StreamProtocolsGlyph, RequestsThroughTheStream) {
  Term term;
  const std::string empty_outline = b64(std::string(10, '\0'));
  term.feed(apc("25a1;s"));
  EXPECT_EQ(term.take(), "\033_25a1;s;fmt=glyf\033\\");
  // Cleared first, so that finding the flag set below proves that the registration raised it.
  term.t->flags &= ~Terminal::kGlyphsChanged;
  term.feed(apc("25a1;r;cp=e000;" + empty_outline));
  EXPECT_EQ(term.take(), "\033_25a1;r;cp=e000;status=0\033\\");
  EXPECT_NE(term.t->flags & Terminal::kGlyphsChanged, 0u);
  term.feed(apc("25a1;q;cp=e000"));
  EXPECT_EQ(term.take(), "\033_25a1;q;cp=e000;status=glossary\033\\");
  // The code point is hexadecimal: 41 is the letter A, while e000 opens Unicode's private use
  // area. Ordinary characters can't be given a new glyph.
  term.feed(apc("25a1;r;cp=41;" + empty_outline));
  EXPECT_EQ(term.take(), "\033_25a1;r;cp=41;status=1;reason=out_of_namespace\033\\");
  // A full reset forgets registered glyphs.
  term.feed("\033c" + apc("25a1;q;cp=e000"));
  EXPECT_EQ(term.take(), "\033_25a1;q;cp=e000;status=\033\\");
}

TEST(StreamProtocolsApc, UnknownStringsReachTheCallback) {
  Term term;
  std::vector<std::string> seen;
  // With a limit of 4 bytes `Xab` arrives whole, while `Yabcdef` is cut to `Yabc` and marked as
  // truncated. `KELH;x` is not reported as unknown.
  term.handler().apc_handler.unknown_max_bytes = 4;
  term.handler().unknown_sequence = [&](Handler&, const Handler::UnknownSequence& u) {
    const auto* s = std::get_if<Handler::UnknownSequence::String>(&u.value);
    ASSERT_NE(s, nullptr);
    seen.push_back(std::string(s->content) + (s->truncated ? "+" : ""));
  };
  term.feed(apc("Xab") + apc("Yabcdef") + apc("KELH;x"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Xab", "Yabc+"}));
  EXPECT_TRUE(term.writes.empty());
}

TEST(StreamProtocolsClipboard, Osc52ReadAndWrite) {
  Term term;
  term.feed("\033]52;p;?\007");
  EXPECT_TRUE(term.writes.empty());  // no read callback: no answer
  std::vector<std::string> written;
  term.handler().effects.clipboard_read = [](Handler&, const clip::Read& r) {
    const clip::Content c[] = {{"text/plain", "hi"}};
    clip::Read::Result res;
    res.tag = clip::Read::Result::Tag::success;
    res.contents = c;
    // The reply is sent from inside the callback, while the local array behind `contents` still
    // exists.
    r.reply(res);
  };
  term.handler().effects.clipboard_write = [&](Handler&, const clip::Write& w) {
    for (const auto& c : w.contents) written.emplace_back(c.data);
  };
  term.feed("\033]52;p;?\007");
  // The answer repeats the selection `p` and the BEL terminator of the request.
  EXPECT_EQ(term.take(), "\033]52;p;aGk=\007");
  term.feed("\033]52;c;aGk=\033\\");
  EXPECT_EQ(written, std::vector<std::string>{"hi"});
}

// An empty payload also drops its semicolon, so the bare `type=wdata` used below has neither type
// nor data, which is how a write is finished.
std::string osc5522(const std::string& meta, std::string_view payload = {}) {
  return "\033]5522;" + meta + (payload.empty() ? "" : ";" + std::string(payload)) + "\007";
}

TEST(StreamProtocolsClipboard, KittyReadWriteAndGrants) {
  Term term;
  // Longer than the 4096 bytes one DATA packet carries, so the reply splits it into 4096 + 904.
  // Each part is encoded on its own, and the first already ends in padding because 4096 is not a
  // multiple of 3.
  const std::string big(5000, 'x');
  term.handler().effects.clipboard_read = [&](Handler&, const clip::Read& r) {
    const clip::Content c[] = {{"text/plain", big}};
    clip::Read::Result res;
    res.tag = clip::Read::Result::Tag::success;
    res.contents = c;
    r.reply(res);
  };
  term.feed(osc5522("type=read:id=r", b64("text/plain")));
  // All four packets, from OK to DONE, go out in one write.
  ASSERT_EQ(term.writes.size(), 1u);
  const std::string mime = ":mime=" + b64("text/plain");
  EXPECT_EQ(term.take(), osc5522("type=read:status=OK:id=r") +
                             osc5522("type=read:status=DATA:id=r" + mime, b64(big.substr(0, 4096))) +
                             osc5522("type=read:status=DATA:id=r" + mime, b64(big.substr(4096))) +
                             osc5522("type=read:status=DONE:id=r"));

  std::vector<std::vector<std::pair<std::string, std::string>>> committed;
  term.handler().effects.clipboard_write = [&](Handler&, const clip::Write& w) {
    committed.emplace_back();
    for (const auto& c : w.contents) committed.back().emplace_back(c.mime, c.data);
    clip::Write::Result res;
    res.tag = clip::Write::Result::Tag::success;
    // Asks for the permission to be remembered; whether a grant is stored still depends on the
    // request carrying both a password and a name.
    res.remember = true;
    w.reply(res);
  };
  const std::string text = b64("hello world");
  term.feed(osc5522("type=write:id=w"));
  // Six characters are one and a half base64 groups, so the data decodes properly only if the rest
  // of the group is carried over to the next packet.
  term.feed(osc5522("type=wdata:mime=" + b64("text/plain"), text.substr(0, 6)));
  EXPECT_NE(term.handler().kitty_clipboard_write, nullptr);
  term.feed(osc5522("type=wdata:mime=" + b64("text/plain"), text.substr(6)));
  term.feed(osc5522("type=wdata"));
  EXPECT_EQ(term.handler().kitty_clipboard_write, nullptr);
  // Both packets name the same type and reach the host as one entry in one commit, after the
  // closing packet.
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], (std::vector<std::pair<std::string, std::string>>{{"text/plain", "hello world"}}));
  EXPECT_EQ(term.take(), osc5522("type=write:status=DONE:id=w"));

  // A password without a name grants nothing; with one the grant is kept
  // until a full reset.
  const std::string pw = ":pw=" + b64("secret");
  term.feed(osc5522("type=write" + pw) + osc5522("type=wdata"));
  EXPECT_TRUE(term.handler().kitty_clipboard_grants.entries().empty());
  term.feed(osc5522("type=write" + pw + ":name=" + b64("app")) + osc5522("type=wdata"));
  EXPECT_EQ(term.handler().kitty_clipboard_grants.entries().size(), 1u);
  // Leaves a write open when the reset arrives; the check that none remains comes after the
  // explicit abort.
  term.feed(osc5522("type=write:id=open"));
  term.feed("\033c");
  EXPECT_TRUE(term.handler().kitty_clipboard_grants.entries().empty());
  term.handler().kittyClipboardAbort();
  EXPECT_EQ(term.handler().kitty_clipboard_write, nullptr);
}

TEST(StreamProtocolsDnd, QueryRegistrationAndRefusal) {
  Term term;
  std::vector<terminal::kitty::dnd_drop::Event> events;
  term.handler().effects.drag_and_drop = [&](Handler&, const terminal::kitty::dnd_drop::Event& e) { events.push_back(e); };
  term.feed("\033]72;t=q\007");
  EXPECT_EQ(term.take(), "\033]72;t=q\007");
  term.feed("\033]72;t=a:i=7:m=1;text/plain \007");
  // While a chunked registration is open, a packet continues it even though its own type says `q`.
  // The space ending the first chunk separates the two types in the joined list.
  term.feed("\033]72;t=q:m=0;text/uri-list\007");
  // The host hears of the registration once, after the last chunk, not once for each packet.
  EXPECT_EQ(events, std::vector{terminal::kitty::dnd_drop::Event::registration});
  ASSERT_NE(term.handler().kitty_dnd, nullptr);
  EXPECT_EQ(term.handler().kitty_dnd->drop.registered_mimes, "text/plain text/uri-list");
  term.take();
  term.feed("\033]72;t=P:i=5\007");
  // The refusal carries the request's id, so the program can tell which drag it belongs to.
  EXPECT_EQ(term.take(), "\033]72;t=E:i=5:m=0;EPERM:drag out is not supported by this terminal\007");
}

TEST(StreamProtocols, NothingWithoutEffects) {
  // The session host's handler: no reply, clipboard or drop effects.
  Term term(false);
  LogCapture log;
  // Runs each protocol through requests that would normally be answered or handed to the host,
  // including a clipboard write from start to finish, to show that missing callbacks are no error.
  term.feed(transmit(3) + apc("25a1;s") + "\033]52;c;?\007\033]52;c;aGk=\007" + osc5522("type=read", b64("text/plain")) +
            osc5522("type=write:id=w") + osc5522("type=wdata:mime=" + b64("text/plain"), b64("x")) +
            osc5522("type=wdata") + "\033]72;t=q\007\033]72;t=P\007");
  EXPECT_FALSE(term.handler().semantic_failure);
  // The write was closed by its final packet even though no callback was there to receive it.
  EXPECT_EQ(term.handler().kitty_clipboard_write, nullptr);
  EXPECT_TRUE(term.handler().kitty_clipboard_grants.entries().empty());
  EXPECT_NE(term.images().imageById(3), nullptr);  // the screen still holds the image
}

}  // namespace
}  // namespace kel::test
