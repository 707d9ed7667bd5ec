// The terminal handler's protocol actions: APC strings (kitty graphics
// against the active screen's image storage, glyph registration against the
// terminal's glossary, unknown strings to the unknown-sequence callback),
// OSC 52, the kitty clipboard protocol and kitty drag-and-drop. Replies go
// out through `write_pty` in one call each; without the matching effect
// slots nothing is written and no clipboard is touched.
#include "terminal/protocols/stream_terminal.h"
#include "terminal/protocols/terminal_protocols.h"

namespace kel::terminal::stream_terminal {
namespace {

class ApcExecutor final : public apc::Executor {
 public:
  explicit ApcExecutor(Handler& h) : h_(h) {}
  std::optional<kitty::graphics_command::Response> kittyGraphics(
      const kitty::graphics_command::Command& cmd) override {
    return terminal_protocols::kittyGraphics(*h_.terminal, cmd);
  }
  std::optional<apc::glyph::response::Response> glyphProtocol(
      const apc::glyph::request::Request& req) override {
    return terminal_protocols::glyphProtocol(*h_.terminal, req);
  }
  bool hasWritePty() const override { return static_cast<bool>(h_.effects.write_pty); }
  void writePty(std::string_view bytes) override { h_.writePty(bytes); }
  void unknownSequence(std::string_view content, bool truncated) override {
    h_.unknownSequence(Handler::UnknownSequence{Handler::UnknownSequence::String{content, truncated}});
  }

 private:
  Handler& h_;
};

}  // namespace

void Handler::apcPutSlice(std::span<const std::uint8_t> bytes) {
  apc_handler.feedSlice(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Handler::apcEnd(bool terminated) {
  ApcExecutor executor(*this);
  apc::apcEnd(apc_handler, executor, terminated);
}

clipboard::Effects Handler::clipboardEffects() {
  // The protocol code calls the handler's own slots, the handler first.
  clipboard::Effects e;
  if (effects.write_pty) e.write_pty = [this](std::string_view b) { writePty(b); };
  if (effects.clipboard_read) e.clipboard_read = [this](const clipboard::Read& r) { effects.clipboard_read(*this, r); };
  if (effects.clipboard_write)
    e.clipboard_write = [this](const clipboard::Write& w) { effects.clipboard_write(*this, w); };
  if (effects.drag_and_drop)
    e.drag_and_drop = [this](kitty::dnd_drop::Event ev) { effects.drag_and_drop(*this, ev); };
  return e;
}

void Handler::clipboardContents(const stream::Action& a) {
  if (a.osc == nullptr) return;
  if (const auto* v = a.osc->get<osc::ClipboardContents>()) clipboard::clipboardContents(clipboardEffects(), *v);
}

void Handler::kittyClipboard(const stream::Action& a) {
  if (a.osc == nullptr) return;
  const auto* v = a.osc->get<osc::KittyClipboardProtocol>();
  if (v == nullptr) return;
  kitty::clipboard_protocol::State state{kitty_clipboard_write, kitty_clipboard_grants,
                                         kitty_clipboard_write_max_bytes};
  kitty::clipboard_protocol::kittyClipboard(state, clipboardEffects(), *v);
}

void Handler::kittyDnd(const stream::Action& a) {
  if (a.osc == nullptr) return;
  if (const auto* v = a.osc->get<osc::KittyDndProtocol>())
    kitty::dnd_drop::kittyDnd(kitty_dnd, clipboardEffects(), *v);
}

}  // namespace kel::terminal::stream_terminal
