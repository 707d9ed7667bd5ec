/*
 * Feeds Kitty drag-and-drop commands through the real OSC parser into the drop-target handler and
 * checks what comes out: reply bytes, events and the stored state. Most tests work through a
 * fixture whose state pointer is null until a registration creates it and null again after t=A.
 * Chunked commands build up in that state, so the order of sends within a test matters. Two tests
 * skip the parser and call the state and the reply encoder directly.
 */
#include "terminal/protocols/kitty/dnd_drop.h"
#include "terminal/protocols/kitty/dnd_response.h"

#include <gtest/gtest.h>

#include "fake_embedder.h"
#include "terminal/log_capture.h"

namespace clip = kel::terminal::clipboard;
namespace dnd = kel::terminal::kitty::dnd_drop;
namespace dc = kel::terminal::kitty::dnd_command;
namespace osc = kel::terminal::osc;
using kel::test::FakeEmbedder;

namespace dnd_test {

// The effects table is built from fake and its callbacks keep a pointer to it, so fake must be
// declared first and a Fixture must not be copied or moved.
struct Fixture {
  std::unique_ptr<dnd::State> state;  // the terminal's drop-target state
  FakeEmbedder fake;
  clip::Effects effects = fake.effects();

  // The parser lives for one call, so whatever carries over between sends is held in state. A
  // failed ASSERT here leaves send alone; the calling test goes on.
  void send(const std::string& body, bool bel = true) {
    osc::Parser p;
    auto* cmd = kel::test::parseOsc(p, "72;" + body, bel);
    ASSERT_NE(cmd, nullptr) << body;
    auto* k = cmd->get<osc::KittyDndProtocol>();
    ASSERT_NE(k, nullptr) << body;
    dnd::kittyDnd(state, effects, *k);
  }
};

constexpr int kRegistration = static_cast<int>(dnd::Event::registration);
constexpr int kAcceptance = static_cast<int>(dnd::Event::acceptance);

TEST(KittyDnd, Answers) {
  struct Case {
    const char* body;
    bool bel;
    const char* want;
  };
  // An empty want means that nothing is written. The reply ends with the terminator the request
  // used, BEL or ESC backslash. 4294967296 is one more than a 32-bit id can hold, so that command
  // is void.
  const Case cases[] = {
      {"t=q:i=3", false, "\x1b]72;t=q:i=3\x1b\\"},
      {"t=q", true, "\x1b]72;t=q\x07"},
      {"t=P:i=5", true, "\x1b]72;t=E:i=5:m=0;EPERM:drag out is not supported by this terminal\x07"},
      {"t=p", true, "\x1b]72;t=E:m=0;EPERM:drag out is not supported by this terminal\x07"},
      {"t=o", true, "\x1b]72;t=E:m=0;EPERM:drag out is not supported by this terminal\x07"},
      {"t=o:x=1", true, ""},
      {"t=M", true, ""},
      {"t=r:x=1", true, "\x1b]72;t=R:x=1:m=0;ENOENT:no drop data available\x07"},
      {"t=r:x=2:y=3", true, "\x1b]72;t=R:x=2:y=3:m=0;EINVAL:remote drop data is not supported\x07"},
      {"t=r:x=-2:Y=4:y=9", true, "\x1b]72;t=R:x=-2:Y=4:m=0;EINVAL:remote drop data is not supported\x07"},
      {"t=r", true, ""},
      // Void commands.
      {"t=PP", true, ""},
      {"t=P:i=5a", true, ""},
      {"t=P:i=-5", true, ""},
      {"t=P:z=1", true, ""},
      {"t=P:i=", true, ""},
      {"t=P:", true, ""},
      {"t=P:i=4294967296", true, ""},
      {"t=P:i=12345678901", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.send(c.body, c.bel);
    EXPECT_EQ(f.fake.all(), c.want);
    // all() joins the writes, so the count is checked as well: a reply split over two write_pty
    // calls would otherwise go unnoticed.
    EXPECT_LE(f.fake.writes.size(), 1u);
    EXPECT_TRUE(f.fake.events.empty());
    EXPECT_EQ(f.state, nullptr);
  }
}

TEST(KittyDnd, ChunkedRegistrationGivesOneEvent) {
  Fixture f;
  // The trailing space is part of the list. Chunks are joined as they come, so without it the two
  // types would run together.
  f.send("t=a:i=7:m=1;text/plain ");
  EXPECT_TRUE(f.fake.events.empty());
  f.send("t=q:m=0;text/uri-list");  // a continuation chunk, whatever its type
  ASSERT_NE(f.state, nullptr);
  EXPECT_EQ(f.state->drop.registered_mimes, "text/plain text/uri-list");
  EXPECT_EQ(f.state->drop.client_id, 7u);
  EXPECT_EQ(f.fake.events, std::vector<int>{kRegistration});
  EXPECT_TRUE(f.fake.writes.empty());
  // A later request answers with the registered client id.
  f.send("t=r:x=1");
  EXPECT_EQ(f.fake.all(), "\x1b]72;t=R:x=1:i=7:m=0;ENOENT:no drop data available\x07");
  // A new registration replaces the text.
  f.send("t=a:i=8;image/png");
  EXPECT_EQ(f.state->drop.registered_mimes, "image/png");
  EXPECT_EQ(f.state->drop.client_id, 8u);
  // Adding x=1 keeps this command from being taken as a registration, so the earlier text stays.
  f.send("t=a:x=1;ignored");
  EXPECT_EQ(f.state->drop.registered_mimes, "image/png");
  f.send("t=A");
  EXPECT_EQ(f.state, nullptr);
  f.send("t=A");
  // The five commands sent after the first event add just two more; the second t=A finds no state
  // left.
  EXPECT_EQ(f.fake.events, (std::vector<int>{kRegistration, kRegistration, kRegistration}));
}

TEST(KittyDnd, AcceptanceAndConclusion) {
  Fixture f;
  f.send("t=m:o=2;text/plain");  // no registration: nothing
  EXPECT_EQ(f.state, nullptr);
  f.send("t=a;text/plain text/html");
  f.send("t=m:o=2:m=1;text/plain text/html");
  f.send("t=m:m=0; x");
  // The space that opens the second chunk ends text/html. Each type is stored with a closing NUL,
  // 11 + 10 + 2 = 23 bytes, and the explicit length stops the literal from being cut at its first
  // NUL.
  EXPECT_EQ(f.state->drop.accepted_mimes, std::string("text/plain\0text/html\0x\0", 23));
  EXPECT_EQ(f.state->drop.accepted, dc::Operation::move);
  EXPECT_EQ(f.fake.events, (std::vector<int>{kRegistration, kAcceptance}));
  f.send("t=r");  // concludes without a drop: no event, acceptance reset
  EXPECT_TRUE(f.state->drop.accepted_mimes.empty());
  EXPECT_FALSE(f.state->drop.accepted);
  EXPECT_EQ(f.state->drop.registered_mimes, "text/plain text/html");
  EXPECT_EQ(f.fake.events.size(), 2u);
  EXPECT_TRUE(f.fake.writes.empty());
}

TEST(KittyDnd, ListsAreBounded) {
  dnd::State s;
  // Two such halves come to 2 bytes over the limit, while one alone fits.
  const std::string half(dnd::kMaxListBytes / 2 + 1, 'a');
  EXPECT_FALSE(s.registerMimes(half, false, true));
  EXPECT_FALSE(s.registerMimes(half, true, false));  // would pass 1 MiB: dropped, no event
  EXPECT_EQ(s.drop.registered_mimes, half);
  dc::Metadata m;
  m.more = true;
  EXPECT_FALSE(s.acceptStatus(m, half));
  m.more = false;
  EXPECT_FALSE(s.acceptStatus(m, half));  // dropped; the acceptance stays in progress
  EXPECT_TRUE(s.drop.accept_in_progress);
  // An empty last chunk fits, so it completes the acceptance that the oversized chunk left open.
  EXPECT_EQ(s.acceptStatus(m, ""), dnd::Event::acceptance);
}

TEST(KittyDnd, PieceEncoding) {
  std::string out;
  // 3073 bytes are one more than a piece holds. 3072 divides by 3, so the first piece becomes 4096
  // base64 characters without padding, and the last byte travels alone with m=0.
  kel::terminal::kitty::dnd_response::encode(out, "t=r:x=1", 2, std::string(3073, 'z'),
                                             kel::terminal::kitty::dnd_response::Encoding::base64,
                                             osc::Terminator::bel);
  std::string first = "\x1b]72;t=r:x=1:i=2:m=1;", second = "\x1b]72;t=r:x=1:i=2:m=0;";
  clip::appendBase64(first, std::string(3072, 'z'));
  clip::appendBase64(second, "z");
  EXPECT_EQ(out, first + "\x07" + second + "\x07");
}

TEST(KittyDnd, NothingWithoutCallbacks) {
  kel::test::LogCapture log;
  Fixture f;
  f.effects = f.fake.effects(false, false, false, false);
  // t=a comes before t=m because an acceptance without a registration does nothing.
  for (auto body : {"t=q:i=1", "t=P", "t=r:x=1", "t=a;text/plain", "t=m:o=1;text/plain", "t=A"}) f.send(body);
  EXPECT_TRUE(f.fake.writes.empty());
  EXPECT_TRUE(f.fake.events.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
