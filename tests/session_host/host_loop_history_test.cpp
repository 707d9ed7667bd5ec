// The attach history drain against real forked hosts: a client that declares
// the history transfer gets the active area first and then its scrollback as
// page sequences under one nonce; a budget, a width change and a shell with
// no scrollback end or skip the drain as a client can see; a client without
// the transfer attaching behind a full-screen program over a long primary
// screen gets that screen page by page. Also the pure pieces: the divider
// guard and what clients declare.
#include "session_host/host_loop_attach.h"
#include "session_host/host_loop_fixture.h"

namespace kel::host_loop {
namespace host_loop_history_test {

using namespace test_fixture;

std::string capsPayload(std::uint32_t flags, std::uint32_t budget, std::uint16_t version = 1) {
  std::string p(10, '\0');
  p[0] = static_cast<char>(version & 0xff);
  p[1] = static_cast<char>(version >> 8);
  for (int k = 0; k < 4; ++k) p[2 + k] = static_cast<char>((flags >> (8 * k)) & 0xff);
  for (int k = 0; k < 4; ++k) p[6 + k] = static_cast<char>((budget >> (8 * k)) & 0xff);
  return p;
}

// The history sequences among a client's Output frames, in order.
struct Records {
  std::string begin_nonce;
  std::uint64_t rows = 0;
  std::uint16_t cols = 0;
  std::size_t pages = 0;
  bool pages_share_nonce = true;
  std::optional<std::string> end_nonce;
  bool truncated = false;
  std::size_t begins = 0;

  static bool hex16(std::string_view s) {
    if (s.size() < 16) return false;
    for (char ch : s.substr(0, 16))
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
  }
  static Records of(const std::vector<std::string>& outputs) {
    Records r;
    for (const std::string& o : outputs) {
      std::string_view v = o;
      if (!v.starts_with("\x1b_KELH;") || !v.ends_with("\x1b\\") || v.size() < 27 || !hex16(v.substr(9))) continue;
      const char kind = v[7];
      std::string nonce(v.substr(9, 16));
      std::string_view rest = v.substr(25, v.size() - 27);
      if (kind == 'b') {
        auto semi = rest.find(';', 1);
        if (rest.empty() || rest[0] != ';' || semi == std::string_view::npos) continue;
        ++r.begins;
        r.begin_nonce = nonce;
        r.rows = std::stoull(std::string(rest.substr(1, semi - 1)));
        r.cols = static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(semi + 1))));
        r.pages = 0;
        r.end_nonce.reset();
      } else if (kind == 'p') {
        ++r.pages;
        r.pages_share_nonce = r.pages_share_nonce && nonce == r.begin_nonce;
      } else if (kind == 'e' && (rest.empty() || rest == ";truncated")) {
        r.end_nonce = nonce;
        r.truncated = !rest.empty();
      }
    }
    return r;
  }
};

class HistoryDrainTest : public HostLoopTest {
 protected:
  // A shell that has printed `lines` numbered lines, with no client left.
  void startWithLines(int lines) {
    start("s41.g1", {"/bin/sh"});
    auto c = attach();
    c->send(ipc::Tag::Input, "seq 1 " + std::to_string(lines) + "\r");
    const std::string last = "\n" + std::to_string(lines) + "\r\n";
    ASSERT_TRUE(c->readUntil([&] {
      auto at = c->output.find(last);
      return at != std::string::npos && c->output.find("P> ", at) != std::string::npos;
    })) << c->output;
    c.reset();
    ASSERT_TRUE(waitUntil([&] { return countIn(log(), "attach.client_close") == 1; })) << log();
  }
  bool logHas(std::string_view needle) {
    return waitUntil([&] { return log().find(needle) != std::string::npos; });
  }
};

TEST_F(HistoryDrainTest, ViewportFirstThenPagedScrollbackUnderOneNonce) {
  startWithLines(500);
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, capsPayload(1, 0));
  c.init(24, 80);
  ASSERT_TRUE(c.readUntil([&] { return Records::of(c.outputs).end_nonce.has_value(); })) << log();
  EXPECT_TRUE(c.first_output.starts_with("\x1b[3J")) << c.first_output.substr(0, 40);
  // The first screen holds the active area only; the scrollback comes apart.
  EXPECT_EQ(c.first_output.find("\r\n100\r\n"), std::string::npos);
  EXPECT_NE(c.first_output.find("500"), std::string::npos);
  Records r = Records::of(c.outputs);
  EXPECT_EQ(r.begins, 1u);
  EXPECT_EQ(r.cols, 80u);
  EXPECT_GE(r.rows, 478u);
  EXPECT_GE(r.pages, r.rows / 8);
  EXPECT_TRUE(r.pages_share_nonce);
  EXPECT_EQ(*r.end_nonce, r.begin_nonce);
  EXPECT_FALSE(r.truncated);
  ASSERT_TRUE(logHas("reason=complete")) << log();
  std::string l = log();
  EXPECT_NE(l.find("attach.viewport_first session=s41.g1 fd="), std::string::npos) << l;
  EXPECT_NE(l.find(" reason=complete pages=" + std::to_string(r.pages) + " bytes="), std::string::npos) << l;
  EXPECT_NE(l.find(" rows=" + std::to_string(r.rows) + " elapsed_ms="), std::string::npos) << l;
  EXPECT_NE(l.find("attach.history_end session=s41.g1 fd="), std::string::npos) << l;
  // Live output follows the drain as usual.
  c.send(ipc::Tag::Input, "echo after-drain\r");
  EXPECT_TRUE(c.readOutput("after-drain\r\n")) << c.output.substr(c.output.size() - 200);
}

TEST_F(HistoryDrainTest, ABudgetBelowOnePageEndsTruncatedAtOnce) {
  startWithLines(200);
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, capsPayload(1, 16));
  c.init(24, 80);
  ASSERT_TRUE(c.readUntil([&] { return Records::of(c.outputs).end_nonce.has_value(); })) << log();
  Records r = Records::of(c.outputs);
  EXPECT_EQ(r.pages, 0u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(*r.end_nonce, r.begin_nonce);
  EXPECT_TRUE(logHas("reason=budget pages=0 bytes=0")) << log();
}

TEST_F(HistoryDrainTest, NoScrollbackSendsNoHistory) {
  start("s41.g1", {"/bin/sh"});
  {
    auto first = attach();
    first->send(ipc::Tag::Input, "echo one\r");
    ASSERT_TRUE(first->readOutput("one\r\n"));
  }
  ASSERT_TRUE(waitUntil([&] { return countIn(log(), "attach.client_close") == 1; })) << log();
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, capsPayload(1, 0));
  c.init(24, 80);
  ASSERT_TRUE(logHas("attach.viewport_first session=s41.g1")) << log();
  EXPECT_NE(log().find("history_rows=0 history_budget_bytes=0"), std::string::npos) << log();
  c.send(ipc::Tag::Input, "echo two\r");
  ASSERT_TRUE(c.readOutput("two\r\n"));
  EXPECT_EQ(c.output.find("\x1b_KELH"), std::string::npos);
}

TEST_F(HistoryDrainTest, AWidthChangeEndsTheDrainAndRestartsItOnceSettled) {
  startWithLines(2000);
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, capsPayload(1, 0));
  // Init and a narrower window in one write: the drain has begun when the
  // width changes, so its next step ends it.
  std::string both;
  auto init = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
  auto narrow = ipc::encodeResize(ipc::Resize{24, 60, 0, 0});
  ASSERT_TRUE(ipc::appendMessage(both, ipc::Tag::Init, std::string_view(init.data(), init.size())));
  ASSERT_TRUE(ipc::appendMessage(both, ipc::Tag::Resize, std::string_view(narrow.data(), narrow.size())));
  ASSERT_EQ(::write(c.fd(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ASSERT_TRUE(c.readUntil([&] { return Records::of(c.outputs).begins == 2 && Records::of(c.outputs).end_nonce; }))
      << log();
  ASSERT_TRUE(logHas("reason=width_changed")) << log();
  ASSERT_TRUE(logHas("reason=complete")) << log();
  std::string l = log();
  EXPECT_NE(l.find("attach.history_restart session=s41.g1 fd="), std::string::npos) << l;
  EXPECT_NE(l.find(" cols=60 restarts=1 settle_ms=250"), std::string::npos) << l;
  // The repaint of the active area comes between the two drains.
  bool repaint = false;
  for (const auto& o : c.outputs) repaint = repaint || o.starts_with("\x1b[H\x1b[2J\x1b[3J");
  EXPECT_TRUE(repaint);
  Records r = Records::of(c.outputs);
  EXPECT_EQ(r.cols, 60u);
  EXPECT_FALSE(r.truncated);
}

// A client's window one column wide, a shell that prints many short lines
// into it, and the client's next window thousands of columns wide: each of
// those lines then takes a row of 32 KB, and the host keeps only what its
// scrollback limit (10 MB) holds instead of a history of 5,000 such rows
// (160 MB, copied whole by every later resize). The last lines stay on the
// screen.
TEST_F(HistoryDrainTest, AResizeFromOneColumnToThousandsKeepsTheHistoryWithinItsLimit) {
  start("s41.g1", {"/bin/sh"});
  {
    auto narrow = attach(24, 1);
    narrow->send(ipc::Tag::Input, "seq 1 5000; echo do''ne\r");
    ASSERT_TRUE(narrow->readOutput("\ndone\r\n", std::chrono::seconds(30))) << log();
    narrow->resize(100, 4000);
    ASSERT_TRUE(logHas("daemon Resize cols=4000 rows=100")) << log();
  }
  ASSERT_TRUE(waitUntil([&] { return countIn(log(), "attach.client_close") == 1; })) << log();
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, capsPayload(1, 0));
  c.init(100, 4000);
  ASSERT_TRUE(c.readUntil([&] { return Records::of(c.outputs).end_nonce.has_value(); }, std::chrono::seconds(30)))
      << log();
  Records r = Records::of(c.outputs);
  EXPECT_EQ(r.cols, 4000u);
  EXPECT_GT(r.rows, 0u);
  EXPECT_LE(r.rows, 10'000'000u / (4000u * 8u));
  EXPECT_NE(c.first_output.find("\r\n5000\r\n"), std::string::npos);
  EXPECT_FALSE(r.truncated);
}

TEST_F(HistoryDrainTest, LongPrimaryBehindAFullScreenProgramIsReplayedInPages) {
  start("s41.g1", {"/bin/sh"});
  {
    auto first = attach();
    first->send(ipc::Tag::Input, "seq 1 300; printf '\\033[?1049hFULL%s' SCREEN; read x\r");
    ASSERT_TRUE(first->readOutput("FULLSCREEN"));
  }
  ASSERT_TRUE(waitUntil([&] { return countIn(log(), "attach.client_close") == 1; })) << log();
  Conn c(path());
  c.init(24, 80);
  ASSERT_TRUE(c.readOutput("FULLSCREEN")) << c.output;
  // A prefix frame, then the rows a few at a time, then the tail with the
  // full-screen program's own screen.
  EXPECT_TRUE(c.first_output.ends_with("\x1b[?69l\x1b[r\x1b[H\x1b[0m")) << c.first_output;
  std::size_t row_frames = 0;
  for (const auto& o : c.outputs) row_frames += o.find("\r\n") != std::string::npos;
  EXPECT_GE(row_frames, 300u / 8);
  EXPECT_NE(c.output.find("\r\n150\r\n"), std::string::npos);
  EXPECT_LT(c.output.find("\n300"), c.output.find("FULLSCREEN"));
  // Output the program writes meanwhile is not lost.
  c.send(ipc::Tag::Input, "x\r");
  c.send(ipc::Tag::Input, "echo back\r");
  EXPECT_TRUE(c.readOutput("back\r\n"));
}

TEST(DividerGuard, PutsALineBreakBetweenTheDividerAndALaterCursorMove) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain\x1b[5;1Htext", "plain\x1b[5;1Htext"},
      {"[Shell restarted at x]\x1b[5;1H$ ", "[Shell restarted at x]\r\n\x1b[5;1H$ "},
      {"[Host restarted at x]\x1b[12;1H", "[Host restarted at x]\r\n\x1b[12;1H"},
      {"[Shell restarted at x]\r\n\x1b[12;1H", "[Shell restarted at x]\r\n\x1b[12;1H"},
      {"[Shell restarted at x]\x1b[H", "[Shell restarted at x]\x1b[H"},
      {"\x1b[5;1H[Shell restarted at x]", "\x1b[5;1H[Shell restarted at x]"},
      {"[Shell restarted]\x1b[1;2;3;4;5;6;7;8;9;10H", "[Shell restarted]\x1b[1;2;3;4;5;6;7;8;9;10H"},
      // The last divider counts, whichever it is and however many came first.
      {"[Shell restarted a]\r\n[Shell restarted b]\x1b[5;1H", "[Shell restarted a]\r\n[Shell restarted b]\r\n\x1b[5;1H"},
      {"[Shell restarted a]\r\n[Host restarted b]\x1b[5;1H", "[Shell restarted a]\r\n[Host restarted b]\r\n\x1b[5;1H"},
      {"[Host restarted a]\r\n[Shell restarted b]\x1b[5;1H", "[Host restarted a]\r\n[Shell restarted b]\r\n\x1b[5;1H"},
      {"[Host restarted a]\x1b[5;1H[Shell restarted b]\r\n", "[Host restarted a]\x1b[5;1H[Shell restarted b]\r\n"},
  };
  for (const auto& k : cases) {
    auto st = postProcessTerminalState(k.in);
    EXPECT_EQ(st.bytes, k.out) << k.in;
    EXPECT_FALSE(st.guard_error);
  }
}

TEST(AttachDeclarations, CapabilitiesNoticeAndPresentationBinding) {
  EXPECT_EQ(AttachCaps::decode(capsPayload(1, 5).substr(0, 9)).error(), Error::InvalidLength);
  EXPECT_EQ(AttachCaps::decode(capsPayload(1, 5) + "x").error(), Error::InvalidLength);
  EXPECT_EQ(AttachCaps::decode(capsPayload(1, 5, 2)).error(), Error::UnknownVersion);
  auto all = AttachCaps::decode(capsPayload(0xffffffffu, 4096));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (AttachCaps{4096, true, true}));

  for (std::string bad : {std::string(), std::string(241, 'a'), std::string("a\x7f"), std::string("a\nb")}) {
    EXPECT_FALSE(AttachNotice::of(bad)) << bad.size();
  }
  auto n = AttachNotice::of(std::string(240, 'n'));
  ASSERT_TRUE(n);
  EXPECT_EQ(attachNoticeOverlay(*n, 24, 80),
            "\x1b" "7\x1b[24;1H\x1b[0m\x1b[2K" + std::string(79, 'n') + "\x1b" "8");
  EXPECT_EQ(attachNoticeOverlay(*n, 24, 1), "");

  const std::string v1 = std::string(32, 'a'), v2 = std::string(32, 'b');
  auto bind = [](std::string_view view, std::string_view extra = "", int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"view_id\":\"" + std::string(view) + "\"" +
           std::string(extra) + "}";
  };
  using K = PresentationBinding::Kind;
  struct Step {
    std::string payload;
    K kind;
  };
  const std::vector<std::vector<Step>> runs = {
      {{bind(v1), K::bound}, {bind(v1), K::bound}, {bind(v2), K::invalid}, {bind(v1), K::invalid}},
      {{bind(v1, ",\"x\":1"), K::invalid}},
      {{bind(v1, "", 2), K::invalid}},
      {{bind(std::string(32, 'A')), K::invalid}},
      {{"not json", K::invalid}},
  };
  for (const auto& run : runs) {
    PresentationBinding b;
    for (const auto& s : run) {
      b.offer(s.payload);
      EXPECT_EQ(b.kind, s.kind) << s.payload;
    }
  }
}

}  // namespace
}  // namespace kel::host_loop
