/*
 * Maps errors to reply texts and decides whether a reply is sent at all. checkIdentifiers runs
 * ahead of a command's handler and filterResponse after it, so a refused command never reaches the
 * filter and has to apply the quiet level itself. Both write their warning before they look at the
 * quiet level, so a silenced failure still shows in the log.
 */
#include "terminal/protocols/kitty/graphics_exec.h"

#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_exec {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::string_view kMutuallyExclusive = "EINVAL: image ID and number are mutually exclusive";

}  // namespace

std::string_view errorText(Error e) {
  switch (e) {
    case Error::OutOfMemory: return "ENOMEM: out of memory";
    case Error::UnsupportedFormat: return "EINVAL: unsupported format";
    case Error::InvalidData: return "EINVAL: invalid data";
    case Error::UnsupportedMedium: return "EINVAL: unsupported medium";
    case Error::TemporaryFileNotInTempDir: return "EINVAL: temporary file not in temp dir";
    case Error::TemporaryFileNotNamedCorrectly: return "EINVAL: temporary file not named correctly";
    case Error::DimensionsTooLarge: return "EINVAL: dimensions too large";
    case Error::DecompressionFailed: return "EINVAL: decompression failed";
    case Error::DimensionsRequired: return "EINVAL: dimensions required";
    case Error::InsufficientData: return "ENODATA: insufficient data";
    // Errors without a text of their own share the one for invalid data, so a failure never goes
    // out with an empty message.
    default: return "EINVAL: invalid data";
  }
}

void encodeError(Response& r, Error e) { r.message = errorText(e); }

std::optional<Refusal> checkIdentifiers(const Command& cmd) {
  const auto ids = cmd.identifiers();
  // One identifier or none passes here. The handlers decide what a missing one means: transmit
  // assigns an id, display refuses.
  if (ids.image_id == 0 || ids.image_number == 0) return std::nullopt;
  parser_log::warn(kLogScope, "erroneous kitty graphics response: {}", kMutuallyExclusive);
  Refusal refusal;
  // A Refusal without a reply still stops the command, since the caller tests the outer optional
  // and not the reply inside it.
  if (cmd.quiet != Quiet::failures) {
    refusal.reply = Response{kMutuallyExclusive, ids.image_id, ids.image_number, ids.placement_id, 0};
  }
  return refusal;
}

std::optional<Response> filterResponse(const Response& r, Quiet quiet) {
  if (!r.ok()) parser_log::warn(kLogScope, "erroneous kitty graphics response: {}", r.message);
  switch (quiet) {
    // Handlers return OK with all ids 0 when no reply is due, as transmit does for an unfinished
    // chunk, and the empty test drops that here.
    case Quiet::no: return r.empty() ? std::nullopt : std::optional<Response>(r);
    case Quiet::ok: return r.ok() || r.empty() ? std::nullopt : std::optional<Response>(r);
    case Quiet::failures: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kel::terminal::kitty::graphics_exec
