/*
 * Adapts protocol code to the Terminal model. A graphics command reaches its executor through a
 * short-lived adapter that forwards to the terminal, so the executor depends on an interface
 * rather than on Terminal. Glyph requests need no adapter because they run on the glossary
 * directly, with a flag raised on the terminal for those that change glyphs. Prompt marks are pure
 * translation: promptMark builds a value and touches no terminal state.
 */
#include "terminal/protocols/terminal_protocols.h"

#include "terminal/protocols/apc/glyph/execute.h"
#include "terminal/protocols/kitty/graphics_exec.h"

namespace kel::terminal::terminal_protocols {
namespace {

namespace gs = kitty::graphics_storage;

// The terminal as the graphics executor sees it: the active screen's
// storage and grid, and the two cursor moves a display makes.
class GraphicsEnvironment final : public gs::Environment {
 public:
  // Keeps a reference, so the terminal must outlive the adapter; kittyGraphics builds one on its
  // stack for each command.
  explicit GraphicsEnvironment(Terminal& t) : t_(t) {}
  // Looks the screen up on each call instead of caching it, and dereferences kitty_images, so the
  // active screen must have its image storage.
  gs::ImageStorage& activeStorage() override { return *t_.screen().kitty_images; }
  PageList& activePages() override { return t_.screen().pages; }
  gs::Geometry geometry() const override { return t_.kittyGeometry(); }
  std::uint16_t cursorX() const override { return t_.screen().cursor.x; }
  std::uint16_t cursorY() const override { return t_.screen().cursor.y; }
  Result<void> index() override { return t_.index(); }
  void cursorHorizontalAbsolute(std::uint16_t x) override {
    Screen& s = t_.screen();
    // A pending wrap belongs to the old cursor position; left set, it could wrap the next printed
    // character despite the move.
    s.cursor.pending_wrap = false;
    s.cursorHorizontalAbsolute(x);
  }

 private:
  Terminal& t_;
};

}  // namespace

std::optional<kitty::graphics_command::Response> kittyGraphics(
    Terminal& t, const kitty::graphics_command::Command& cmd) {
  GraphicsEnvironment host(t);
  return kitty::graphics_exec::execute(host, cmd);
}

std::optional<apc::glyph::response::Response> glyphProtocol(Terminal& t,
                                                            const apc::glyph::request::Request& req) {
  auto reply = apc::glyph::execute::execute(t.glyph_glossary, req);
  // Set from the kind of request, whatever the reply says.
  if (apc::glyph::execute::changesGlyphs(req)) t.flags |= Terminal::kGlyphsChanged;
  return reply;
}

Terminal::PromptMark promptMark(const osc::parsers::semantic_prompt::Command& cmd) {
  using Mark = Terminal::PromptMark;
  Mark mark;
  // Converted by number, so the two Action enums must keep matching values; the same holds for
  // Kind below.
  mark.action = static_cast<Mark::Action>(cmd.action);
  // Without a readable prompt kind, mark.kind keeps its default.
  if (auto k = cmd.readPromptKind()) mark.kind = static_cast<Mark::Kind>(*k);
  mark.redraw = cmd.readOption("redraw");
  mark.click_events = cmd.readOption("click_events");
  mark.cl = cmd.readOption("cl");
  return mark;
}

}  // namespace kel::terminal::terminal_protocols
