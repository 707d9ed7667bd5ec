/*
 * Drives the APC handler from raw bytes to executor calls and checks what comes out. apcString
 * starts a string, feeds it whole or in pieces and ends it through apcEnd, which passes the parsed
 * command to FakeTerminal and writes the reply back to it. Parse failures do not reach the fake;
 * they show up as log lines, which LogCapture routes into the global g_lines. A test that reads
 * g_lines therefore needs a LogCapture alive while it feeds.
 */
#include "terminal/protocols/apc/apc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/protocols/apc/glyph/execute.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/protocols/kitty/graphics_image.h"
#include "terminal/primitives/parser_log.h"

namespace apc = kel::terminal::apc;
namespace gc = kel::terminal::kitty::graphics_command;
namespace gx = kel::terminal::kitty::graphics_exec;
namespace gi = kel::terminal::kitty::graphics_image;

namespace apc_test {

// Global because captureSink is a plain function with no context argument to carry a destination.
std::vector<std::string> g_lines;
void captureSink(kel::terminal::parser_log::Level, std::string_view scope, std::string_view msg) {
  g_lines.push_back(std::string(scope) + ": " + std::string(msg));
}

// A stand-in for the terminal: glyphs go to a real glossary; kitty
// transmissions are checked, loaded and filtered by the quiet level without
// image storage; everything written or reported is recorded.
class FakeTerminal : public apc::Executor {
 public:
  bool write_pty = true;
  std::string written;
  std::vector<std::pair<std::string, bool>> unknown;
  // Filled before any check or forced answer, so an empty list proves that the handler never
  // passed a command on.
  std::vector<gc::Command> kitty_seen;
  kel::terminal::apc::glyph::Glossary glossary;
  int glyph_changes = 0;
  std::optional<gc::Response> kitty_answer;  // forced answer, when set

  // The order matters: the command is recorded first, then a forced answer wins over everything,
  // then an identifier conflict returns its own reply without going through the quiet filter. Only
  // what is left gets loaded.
  std::optional<gc::Response> kittyGraphics(const gc::Command& cmd) override {
    kitty_seen.push_back(cmd);
    if (kitty_answer) return kitty_answer;
    if (auto refusal = gx::checkIdentifiers(cmd)) return refusal->reply;
    // Commands that get this far must carry a transmission, because t is read without a check.
    const auto* t = cmd.transmission();
    gc::Response r{"OK", t->image_id, t->image_number, t->placement_id, 0};
    auto li = gi::LoadingImage::init(cmd, gi::Limits::directOnly());
    // Starts from "OK" and overwrites it on failure, either when loading begins or when complete()
    // checks the data. The finished image is discarded with this scope.
    if (!li) {
      gx::encodeError(r, li.error());
    } else if (auto img = li->complete(); !img) {
      gx::encodeError(r, img.error());
    }
    // In the cases below, q=1 silences "OK" but lets errors through, and q=2 silences errors too.
    return gx::filterResponse(r, cmd.quiet);
  }
  std::optional<kel::terminal::apc::glyph::response::Response> glyphProtocol(
      const kel::terminal::apc::glyph::request::Request& req) override {
    auto resp = kel::terminal::apc::glyph::execute::execute(glossary, req);
    // Counts by the kind of request, not by its outcome: a register that is refused still adds
    // one.
    if (kel::terminal::apc::glyph::execute::changesGlyphs(req)) ++glyph_changes;
    return resp;
  }
  bool hasWritePty() const override { return write_pty; }
  void writePty(std::string_view bytes) override { written += bytes; }
  void unknownSequence(std::string_view content, bool truncated) override {
    unknown.emplace_back(std::string(content), truncated);
  }
};

// Empties g_lines and redirects the parser log for its own lifetime, then puts the former sink
// back. The lines themselves outlive it, until the next LogCapture clears them.
struct LogCapture {
  kel::terminal::parser_log::Sink old;
  LogCapture() {
    g_lines.clear();
    old = kel::terminal::parser_log::setSink(captureSink);
  }
  ~LogCapture() { kel::terminal::parser_log::setSink(old); }
};

// One APC string: `payload` fed in pieces of `step` bytes (0: one run).
void apcString(apc::Handler& h, FakeTerminal& t, std::string_view payload, bool terminated = true,
               std::size_t step = 0) {
  h.start();
  if (step == 0) {
    h.feedSlice(payload);
  } else {
    // Single-byte pieces go through feed() and longer ones through feedSlice(), so both entry
    // points are covered. With step 3, a 7-byte payload is fed as 3, 3 and then one byte by
    // feed().
    for (std::size_t i = 0; i < payload.size(); i += step) {
      auto piece = payload.substr(i, step);
      if (piece.size() == 1) h.feed(static_cast<std::uint8_t>(piece[0]));
      else h.feedSlice(piece);
    }
  }
  apc::apcEnd(h, t, terminated);
  // The handler must be idle after every string, finished or cancelled, since several tests reuse
  // one handler.
  EXPECT_FALSE(h.active());
}

}  // namespace
using namespace apc_test;

TEST(ApcFramework, KittyTransmissionReplies) {
  struct Case {
    std::string payload;
    std::string reply;
  };
  // 24 base64 characters that decode to 16 bytes, just what a 2 by 2 image at 4 bytes a pixel
  // needs. The "AAAA" rows decode to 3 bytes and fail the length check.
  const std::string data = ";AAAAAAAAAAAAAAAAAAAAAA==";
  const Case cases[] = {
      {"Ga=t,f=32,s=2,v=2,i=5" + data, "\033_Gi=5;OK\033\\"},
      {"Ga=t,f=32,s=2,v=2,i=5,q=1" + data, ""},
      {"Ga=t,f=32,s=2,v=2,i=5,q=2;AAAA", ""},
      {"Ga=t,f=32,s=2,v=2,i=5;AAAA", "\033_Gi=5;EINVAL: invalid data\033\\"},
      {"Ga=t,f=32,s=2,v=2,i=5,q=1;AAAA", "\033_Gi=5;EINVAL: invalid data\033\\"},
      {"Ga=t,f=32,s=2,v=2,i=5,I=3" + data,
       "\033_Gi=5,I=3;EINVAL: image ID and number are mutually exclusive\033\\"},
      {"Ga=t,f=32,s=2,v=2" + data, ""},  // neither i nor I: no reply
      {"Ga=t,f=100,i=9;AAAA", "\033_Gi=9;EINVAL: unsupported format\033\\"},
      {"Ga=t,t=f,i=9;L2V0Yy9wYXNzd2Q=", "\033_Gi=9;EINVAL: unsupported medium\033\\"},
  };
  for (const auto& c : cases) {
    // The reply must not depend on where the input was split.
    for (std::size_t step : {0u, 1u, 3u}) {
      apc::Handler h;
      FakeTerminal t;
      LogCapture log;
      apcString(h, t, c.payload, true, step);
      EXPECT_EQ(t.written, c.reply) << c.payload << " step " << step;
    }
  }
  // The failed length check has its warning line.
  apc::Handler h;
  FakeTerminal t;
  LogCapture log;
  apcString(h, t, "Ga=t,f=32,s=2,v=2,i=5;AAAA");
  // Loading logs the length mismatch first, then encoding the error response logs the second line.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0],
            "libkel: unexpected length image id=5 width=2 height=2 bpp=4 expected_len=16 actual_len=3");
  EXPECT_EQ(g_lines[1], "kitty_gfx: erroneous kitty graphics response: EINVAL: invalid data");
}

TEST(ApcFramework, CancelledStringsAndSilentReplies) {
  apc::Handler h;
  FakeTerminal t;
  apcString(h, t, "Ga=t,f=32,s=1,v=1,i=5;AAAAAA==", false);  // cancelled by CAN
  // With terminated false the command is dropped before the executor sees it, and the same handler
  // then takes the next string normally.
  EXPECT_TRUE(t.kitty_seen.empty());
  EXPECT_EQ(t.written, "");
  apcString(h, t, "Ga=t,f=32,s=1,v=1,i=5;AAAAAA==", true);
  EXPECT_EQ(t.written, "\033_Gi=5;OK\033\\");

  // A response that encodes to nothing is not written.
  t.written.clear();
  // With no image ID, number or placement there is nothing to address a reply to, so even "OK"
  // encodes to nothing.
  t.kitty_answer = gc::Response{"OK", 0, 0, 0, 0};
  apcString(h, t, "Gi=1");
  EXPECT_EQ(t.written, "");
  // A reply longer than the reply buffer is dropped.
  static const std::string long_text(1100, 'x');
  t.kitty_answer = gc::Response{long_text, 1, 0, 0, 0};
  apcString(h, t, "Gi=1");
  EXPECT_EQ(t.written, "");
  t.kitty_answer.reset();

  // Without a pty writer requests still apply but nothing is answered.
  t.write_pty = false;
  // A register would normally be answered, so the empty output below comes from write_pty alone.
  apcString(h, t, "25a1;r;cp=e000;AAAAAAAAAAAAAA==");
  EXPECT_TRUE(t.glossary.contains(0xE000));
  EXPECT_EQ(t.glyph_changes, 1);
  EXPECT_EQ(t.written, "");
}

TEST(ApcFramework, Identification) {
  struct Case {
    // Zero turns reporting off. Otherwise it caps the bytes kept: with 16, the 19-byte payload is
    // reported as its first 16 with the truncated flag set.
    std::size_t unknown_max;
    std::string payload;
    std::string reply;
    std::vector<std::pair<std::string, bool>> reported;
  };
  // KELH;e is silent in these rows because the history protocol is off until a test enables it.
  const Case cases[] = {
      {0, "", "", {}},
      {0, "25a1", "", {}},
      {0, "25a1;s", "\033_25a1;s;fmt=glyf\033\\", {}},
      {0, "KELH;e;0123456789abcdef", "", {}},
      {0, "XYZ", "", {}},
      {0, "25a1x;s", "", {}},
      {16, "", "", {}},
      {16, "XYZ", "", {{"XYZ", false}}},
      {16, "2Gabc", "", {{"2Gabc", false}}},
      {16, "KELHx", "", {{"KELHx", false}}},
      {16, ";abc", "", {{";abc", false}}},
      {16, "25a", "", {}},  // stopped inside an identifier
      {16, "0123456789abcdefXYZ", "", {{"0123456789abcdef", true}}},
      {16, "25a1;s", "\033_25a1;s;fmt=glyf\033\\", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0u, 1u, 2u}) {
      apc::Handler h;
      h.unknown_max_bytes = c.unknown_max;
      FakeTerminal t;
      LogCapture log;
      apcString(h, t, c.payload, true, step);
      EXPECT_EQ(t.written, c.reply) << c.payload;
      EXPECT_EQ(t.unknown, c.reported) << c.payload << " step " << step;
      EXPECT_TRUE(g_lines.empty()) << c.payload << ": " << (g_lines.empty() ? "" : g_lines[0]);
    }
  }
}

TEST(ApcFramework, GlyphBodyLimit) {
  // The limit counts what follows "25a1;": "s;" is 2 bytes and the filler is the limit less 2, so
  // this body fits exactly and one more byte is too many.
  const std::string body = "25a1;s;" + std::string(apc::kGlyphDefaultMaxBytes - 2, 'x');
  for (std::size_t step : {0u, 1u, 4096u}) {
    apc::Handler h;
    FakeTerminal t;
    LogCapture log;
    apcString(h, t, body, true, step);
    EXPECT_EQ(t.written, "\033_25a1;s;fmt=glyf\033\\");
    EXPECT_TRUE(g_lines.empty());
    apcString(h, t, body + "x", true, step);
    EXPECT_EQ(t.written, "\033_25a1;s;fmt=glyf\033\\");  // nothing more
    // One line for the whole string, even when it is fed byte by byte.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "terminal_apc: glyph protocol error: error.OutOfMemory");
  }
  apc::Handler h;
  FakeTerminal t;
  LogCapture log;
  apcString(h, t, "25a1;x");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "terminal_apc: glyph protocol error: error.InvalidFormat");
}

TEST(ApcFramework, KittyErrorsAndLimit) {
  apc::Handler h;
  // Index 0 is the kitty limit here: the nine data characters of the third string alone exceed 8.
  h.max_bytes[0] = 8;
  FakeTerminal t;
  LogCapture log;
  apcString(h, t, "Gi=x1");
  apcString(h, t, "Ga=t,");
  apcString(h, t, "Gi=1;AAAAAAAAA");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "terminal_apc: kitty graphics protocol error: error.InvalidCharacter");
  EXPECT_EQ(g_lines[1], "terminal_apc: kitty graphics protocol error: error.InvalidFormat");
  EXPECT_EQ(g_lines[2], "terminal_apc: kitty graphics protocol error: error.OutOfMemory");
  EXPECT_TRUE(t.kitty_seen.empty());

  // Plain assignment replaces the whole mask, leaving glyph as the only protocol. A disabled
  // protocol is ignored quietly, so the log count stays at 3.
  h.enabled = 1u << static_cast<unsigned>(apc::Protocol::glyph);  // kitty off
  apcString(h, t, "Gi=1;AAAA");
  EXPECT_TRUE(t.kitty_seen.empty());
  EXPECT_EQ(g_lines.size(), 3u);
}

TEST(ApcFramework, HistoryCommandsWhenEnabled) {
  apc::Handler h;
  // Adds to the default mask, so the other protocols stay on.
  h.enabled |= 1u << static_cast<unsigned>(apc::Protocol::kel_history);
  h.start();
  h.feedSlice("KELH;b;0123456789abcdef;100;80");
  // Calls end() directly to inspect the parsed command, which apcEnd would consume.
  auto cmd = h.end();
  ASSERT_TRUE(cmd);
  const auto& hc = std::get<kel::terminal::apc::kel_history::Command>(cmd->v);
  EXPECT_EQ(std::get<kel::terminal::apc::kel_history::Command::Begin>(hc.v).cols, 80);

  // The terminal handler parses and discards them.
  FakeTerminal t;
  LogCapture log;
  apcString(h, t, "KELH;e;0123456789abcdef");
  // The same digits in upper case are refused, which gives the single log line; the lower-case
  // string before it logs nothing.
  apcString(h, t, "KELH;e;0123456789ABCDEF");
  EXPECT_EQ(t.written, "");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "terminal_apc: kel history protocol error: error.InvalidFormat");
}

TEST(ApcFramework, RestartDropsTheStringInProgress) {
  apc::Handler h;
  FakeTerminal t;
  h.start();
  h.feedSlice("Ga=t,f=32,s=1,v=1,i=5;AAAA");
  h.start();  // a second apc_start
  h.feedSlice("25a1;s");
  apc::apcEnd(h, t, true);
  EXPECT_TRUE(t.kitty_seen.empty());
  EXPECT_EQ(t.written, "\033_25a1;s;fmt=glyf\033\\");
}
