// The terminal's side of the APC protocols: kitty graphics commands run
// against the active screen's image storage, glyph requests against the
// glossary.
#include "terminal/protocols/apc/glyph/execute.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/terminal.h"

namespace kel::terminal {
namespace {

namespace gs = kitty::graphics_storage;

// The terminal as the graphics executor sees it: the active screen's
// storage and grid, and the two cursor moves a display makes.
class GraphicsHost final : public gs::Host {
 public:
  explicit GraphicsHost(Terminal& t) : t_(t) {}
  gs::ImageStorage& activeStorage() override { return *t_.screen().kitty_images; }
  PageList& activePages() override { return t_.screen().pages; }
  gs::Geometry geometry() const override { return t_.kittyGeometry(); }
  std::uint16_t cursorX() const override { return t_.screen().cursor.x; }
  std::uint16_t cursorY() const override { return t_.screen().cursor.y; }
  Result<void> index() override { return t_.index(); }
  void cursorHorizontalAbsolute(std::uint16_t x) override {
    Screen& s = t_.screen();
    s.cursor.pending_wrap = false;
    s.cursorHorizontalAbsolute(x);
  }

 private:
  Terminal& t_;
};

}  // namespace

std::optional<kitty::graphics_command::Response> Terminal::kittyGraphics(
    const kitty::graphics_command::Command& cmd) {
  GraphicsHost host(*this);
  return kitty::graphics_exec::execute(host, cmd);
}

std::optional<apc::glyph::response::Response> Terminal::glyphProtocol(
    const apc::glyph::request::Request& req) {
  auto reply = apc::glyph::execute::execute(glyph_glossary, req);
  if (apc::glyph::execute::changesGlyphs(req)) flags |= kGlyphsChanged;
  return reply;
}

}  // namespace kel::terminal
