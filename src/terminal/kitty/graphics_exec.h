// Running kitty graphics commands: the checks every command passes before it
// is executed, the rule that decides from the quiet level whether a reply is
// sent, the error texts of replies, and the animation handlers (frame
// transmission, animation control, frame composition).
//
// The executor keeps no state of its own: it works on the active screen's
// image storage, reached here through the small Storage interface that the
// storage implements. Runs on the thread that feeds the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "terminal/kitty/graphics_command.h"

namespace kel::terminal::kitty::graphics_exec {

using graphics_command::Command;
using graphics_command::Quiet;
using graphics_command::Response;

// The reply text of an error of loading or execution; every lack of memory
// is "ENOMEM: out of memory".
std::string_view errorText(Error e);
// Replaces the response's message with the error's text; ids stay.
void encodeError(Response& r, Error e);

// The first check of every command: an image id and an image number together
// are refused (logged always; answered unless the quiet level is failures).
// Nothing when the command may run; otherwise the optional reply to send and
// the command must not run.
struct Refusal {
  std::optional<Response> reply;
};
std::optional<Refusal> checkIdentifiers(const Command& cmd);

// Filters a handler's response by the effective quiet level: a non-OK
// message is logged whatever the level; `no` sends everything that names an
// image, `ok` only failures, `failures` nothing.
std::optional<Response> filterResponse(const Response& r, Quiet quiet);

}  // namespace kel::terminal::kitty::graphics_exec
