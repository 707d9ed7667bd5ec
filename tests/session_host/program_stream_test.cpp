// What the host's stream takes out of the shell's output before the
// terminal sees it, and what it leaves to the terminal.
#include "session_host/program_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastruct/allocator.h"
#include "session_host/resurrect_seed.h"

namespace kel::program_stream {
namespace program_stream_test {

// Implements both capture interfaces in one object, so their calls land in a single list and a
// test can check order across them, as with a reset that must log "reset" before "scheme:off".
struct Seen : ProgramCapture, Appearance {
  std::vector<std::string> events;
  void report(const terminal::osc::parsers::program_status::Report& r) override {
    events.push_back("report:" + std::string(r.data));
  }
  void query(terminal::osc::Terminator) override { events.push_back("query"); }
  void newPrompt() override { events.push_back("prompt"); }
  void fullReset() override { events.push_back("reset"); }
  void observe(const terminal::stream::Action&, terminal::stream::Span span) override {
    // Logs the span's length, not its position: the seven bytes of ESC ] 10 ; ? BEL give
    // "observe:7".
    events.push_back("observe:" + std::to_string(span.end - span.start));
  }
  void subscription(bool on) override { events.push_back(on ? "scheme:on" : "scheme:off"); }
};

class ProgramStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = terminal::Terminal::init(resurrect_seed::standardOptions(80, 24));
    // A fatal failure here leaves SetUp before the dereference below, and gtest then skips the
    // test body.
    ASSERT_TRUE(t);
    term_ = std::move(*t);
    terminal::stream::Options so;
    so.allocator = &datastruct::heapAllocator();
    s_ = std::make_unique<NotifyingStream>(so, *term_);
  }
  // Declared before the stream, which is built on *term_, so the stream is destroyed first.
  std::unique_ptr<terminal::Terminal> term_;
  std::unique_ptr<NotifyingStream> s_;
  Seen seen_;
};

TEST_F(ProgramStreamTest, CapturesGoFirstAndTheTerminalKeepsTheRest) {
  int changed = 0;
  s_->screen_changed = [&] { ++changed; };
  // Even an empty slice fires the callback once.
  s_->nextSlice("");
  EXPECT_EQ(changed, 1);

  // Without captures everything reaches the terminal alone.
  s_->nextSlice("\x1b]7501;?\x07\x1b[?2031h");
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_TRUE(term_->modes.get(terminal::modes::Mode::report_color_scheme));

  s_->program = &seen_;
  s_->appearance = &seen_;
  // The cases share one stream and terminal, so order matters: mode 2031 is still set from the
  // slice above when they start. An empty list means no capture is called.
  struct {
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"\x1b]7501;?\x07", {"query"}},
      {"\x1b]133;A\x07", {"prompt"}},
      {"\x1b]133;B\x07", {}},
      {"\x1b[?2004h", {"scheme:on"}},
      {"\x1b[?2031l", {"scheme:off"}},
      {"\x1b" "c", {"reset", "scheme:off"}},
      {"\x1b]10;?\x07", {"observe:7"}},
      {"\x1b[?996n", {"observe:7"}},
      {"\x1b[6n", {}},
  };
  for (const auto& c : cases) {
    seen_.events.clear();
    s_->nextSlice(c.bytes);
    // substr(1) drops the leading ESC from the failure message.
    EXPECT_EQ(seen_.events, c.events) << c.bytes.substr(1);
  }
  // A sequence split across slices is dispatched when it completes.
  seen_.events.clear();
  s_->nextSlice("\x1b]133");
  EXPECT_TRUE(seen_.events.empty());
  s_->nextSlice(";A\x07");
  EXPECT_EQ(seen_.events, std::vector<std::string>{"prompt"});
  // One call per slice, finished sequence or not: the empty one, the uncaptured one, nine cases
  // and two halves make 13.
  EXPECT_EQ(changed, 13);
}

TEST_F(ProgramStreamTest, ResumeReportsReachTheCaptureAndNeverTheTerminal) {
  struct Bodies : ResumeCapture {
    std::vector<std::string> got;
    void offer(std::string_view body) override { got.emplace_back(body); }
  } bodies;
  // Without a capture the report is consumed; with one, a report split
  // across slices arrives whole when it ends.
  s_->nextSlice("\x1b]7577;pid=1:mac=x\x07");
  s_->resume_reports = &bodies;
  s_->nextSlice("\x1b]7577;pid=2");
  s_->nextSlice(":mac=y\x1b\\ab");
  // The pid=1 report is absent, so it was not held back for a later capture.
  EXPECT_EQ(bodies.got, (std::vector<std::string>{"pid=2:mac=y"}));
  // Only "ab", after the terminator, moves the cursor: column 0 plus two cells.
  EXPECT_EQ(term_->screen().cursor.x, 2u);
}

}  // namespace
}  // namespace kel::program_stream
