// Running kitty graphics commands: the checks every command passes before it
// is executed, the rule that decides from the quiet level whether a reply is
// sent, the error texts of replies, and the animation handlers (frame
// transmission, animation control, frame composition).
//
// The executor keeps no state of its own: it works on the active screen's
// image storage, reached through the small Storage interface that the
// storage implements (declared with the storage). Runs on the thread that feeds the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "terminal/model/kitty/graphics_animation.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/protocols/kitty/graphics_command.h"
#include "terminal/protocols/kitty/graphics_image.h"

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

// The image transmission handler, for chunks of a plain image load that
// arrive as frame commands.
using TransmitFn = std::function<Response(const Command&)>;

// A frame transmission, or a further chunk of the load in progress.
Response transmitAnimationFrame(Storage& storage, const Command& cmd, const TransmitFn& transmit);
// Turns a finished frame load into a new or edited frame.
Response completeAnimationFrame(Storage& storage, graphics_image::LoadingImage& loading);
// The image's animation, created when it has none.
Result<graphics_animation::Animation*> ensureAnimation(graphics_image::Image& image);
// Gaps, current frame, play state and loops; a success is never answered.
Response controlAnimation(Storage& storage, const graphics_command::AnimationControl& c);
// Copies a rectangle from one frame to another.
Response composeAnimation(Storage& storage, const graphics_command::AnimationFrameComposition& c);

// ---- running commands against the active screen's storage ----------------
// The entry of the APC framework: checks the identifiers, runs the command's
// handler and filters its response by the effective quiet level. Nothing
// when the storage is disabled or the reply is suppressed.
std::optional<Response> execute(graphics_storage::Environment& host, const Command& cmd);
// transmit and transmit_and_display, and further chunks of a load in progress.
Response transmit(graphics_storage::Environment& host, const Command& cmd);
// Checks that a transmission would load, storing nothing.
Response query(graphics_storage::Environment& host, const Command& cmd);
// Places a stored image (a display command or the display half of "T").
Response display(graphics_storage::Environment& host, const graphics_command::Display& d);
// Drops a load in progress and runs the delete selector; never answered.
Response del(graphics_storage::Environment& host, const graphics_command::Delete& d);

}  // namespace kel::terminal::kitty::graphics_exec
