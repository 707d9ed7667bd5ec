// libFuzzer target for the VT stream over the terminal handler and a real
// terminal. The input is cut into chunks whose sizes come from the input
// itself. After every chunk it checks the cursor is inside the screen and its
// cached pointers match its pin; every kPagesEvery-th chunk and at the end it
// also checks the page list and every page keep their invariants (with the
// pen and the hyperlink reset first: the cursor holds references of its
// own). The page walk is the costly part, so it is not run on every chunk.
// A recording write_pty, a prompt mark sink and report flags make the reply
// and mark paths run too. At the end the active area is written as HTML,
// which reads each link's address as UTF-8: it is ASCII throughout, every
// other character a reference. (The whole page list written so took a
// third of the run.)
//
// Run it on its corpus: scripts/fuzz stream_terminal --seconds 60
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datastruct/allocator.h"
#include "base/log_sink.h"
#include "terminal/format/formatter.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace {

using kel::terminal::Terminal;
using kel::terminal::stream_terminal::Handler;
using kel::terminal::stream_terminal::TerminalStream;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr std::size_t kPagesEvery = 16;

void checkCursor(Terminal& t) {
  const auto& c = t.screen().cursor;
  check(c.x < t.cols && c.y < t.rows, "cursor outside the screen");
  check(t.screen().cols() == t.cols && t.screen().rows() == t.rows, "screen size differs from terminal");
  t.screen().assertIntegrity();
}

void checkPages(TerminalStream& s, Terminal& t) {
  // Only between whole sequences: the reset must not land inside one.
  if (s.parser.state() == kel::terminal::Parser::State::ground) {
    s.nextSlice(std::string_view("\033[m\033]8;;\033\\"));
    checkCursor(t);
    t.screen().pages.assertIntegrity();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  // A terminal kept open across inputs, as a session host keeps its own:
  // the thread's reserve of freed page mappings lives on from one input to
  // the next, so its reuse is driven too and each input's terminal does not
  // fault in fresh mappings only to unmap them when it closes.
  static auto keeper = [] {
    Terminal::Options k;
    k.cols = 1;
    k.rows = 1;
    return Terminal::init(k);
  }();
  Terminal::Options o;
  o.cols = 12;
  o.rows = 5;
  o.max_scrollback_bytes = 200'000;
  auto t = Terminal::init(o);
  check(t.has_value(), "terminal init");
  kel::terminal::stream::Options so;
  so.allocator = &kel::datastruct::heapAllocator();
  TerminalStream s(so, **t);
  std::string replies;
  s.handler.effects.write_pty = [&](Handler&, std::string_view b) {
    if (replies.size() < 65536) replies += b;
  };
  // Taking prompt marks makes the handler read their options (a command
  // line, an exit status); only an output start carries a command.
  s.handler.effects.semantic_prompt = [](Handler&, const Handler::SemanticPrompt& sp) {
    check(sp.command.empty() || sp.kind == Handler::SemanticPrompt::Kind::output_start, "a command on an output start");
  };
  s.handler.xt_checksum_report = true;
  s.handler.title_report = true;
  s.handler.terminfo_name = "kel";

  const std::span<const std::uint8_t> in(data, size);
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < in.size()) {
    const std::size_t piece = 1 + (in[k++ % in.size()] % 61);
    const std::size_t n = piece < in.size() - i ? piece : in.size() - i;
    s.nextSlice(in.subspan(i, n));
    i += n;
    checkCursor(**t);
    if (k % kPagesEvery == 0) checkPages(s, **t);
  }
  // CAN ends any sequence left open, so the final walk always runs.
  s.nextSlice(std::string_view("\x18"));
  checkCursor(**t);
  checkPages(s, **t);
  namespace fmt = kel::terminal::formatter;
  const auto& pages = (**t).screen().pages;
  auto html_form = fmt::PageListFormatter::init(pages, fmt::kHtml);
  html_form.top_left = pages.getTopLeft(kel::terminal::point::Tag::active);
  html_form.bottom_right = pages.getBottomRight(kel::terminal::point::Tag::active);
  std::string html;
  fmt::StringWriter w(html);
  check(html_form.format(w).has_value(), "the HTML form is written");
  for (char c : html) check(static_cast<unsigned char>(c) < 0x80, "the HTML form is ASCII");
  return 0;
}
