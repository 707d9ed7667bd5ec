// The terminal's side of the protocols that act on its model: kitty graphics
// commands run against the active screen's image storage, glyph requests
// against the glossary, and shell-integration marks turned into the
// terminal's own prompt marks. Called by the stream handler on the thread
// that owns the terminal.
#pragma once

#include <optional>

#include "terminal/model/terminal.h"
#include "terminal/protocols/apc/glyph/request.h"
#include "terminal/protocols/apc/glyph/response.h"
#include "terminal/protocols/kitty/graphics_command.h"
#include "terminal/vt/osc/parsers/semantic_prompt.h"

namespace kel::terminal::terminal_protocols {

// Runs a kitty graphics command against the active screen's storage; the
// reply to send, if any.
std::optional<kitty::graphics_command::Response> kittyGraphics(
    Terminal& t, const kitty::graphics_command::Command& cmd);

// Runs a glyph request against the glossary (marking glyphs changed after
// register and clear requests); the reply to send, if any.
std::optional<apc::glyph::response::Response> glyphProtocol(Terminal& t,
                                                            const apc::glyph::request::Request& req);

// The mark an OSC 133 command asks for, with the options the terminal reads.
Terminal::PromptMark promptMark(const osc::parsers::semantic_prompt::Command& cmd);

}  // namespace kel::terminal::terminal_protocols
