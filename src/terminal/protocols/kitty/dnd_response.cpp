/*
 * Builds the OSC 72 replies by appending them to the caller's string. encodeError turns an error
 * into a "NAME:message" payload and passes it, with the keys from keysText, to encode, which
 * frames the bytes and splits long ones.
 */
#include "terminal/protocols/kitty/dnd_response.h"

#include <fmt/format.h>

#include "terminal/protocols/kitty/clipboard.h"

namespace kel::terminal::kitty::dnd_response {

std::string_view errnoName(Errno e) {
  // Indexed by the enum's value, so the names must keep the order of Errno.
  static constexpr std::string_view kNames[] = {"OK",     "EPERM",  "ENOENT", "EIO",    "EINVAL",  "EMFILE",
                                                "ENOMEM", "EFBIG",  "EISDIR", "ENOSPC", "EUNKNOWN"};
  return kNames[static_cast<std::size_t>(e)];
}

std::string keysText(std::string_view type, const RequestKeys& keys) {
  std::string s = "t=";
  s += type;
  if (keys.x != 0) s += fmt::format(":x={}", keys.x);
  if (keys.y != 0) s += fmt::format(":y={}", keys.y);
  if (keys.Y != 0) s += fmt::format(":Y={}", keys.Y);
  return s;
}

// An empty payload yields one sequence with neither "m" nor ";". Otherwise each piece repeats the
// full head, so 5000 plain bytes go out as 4096 with m=1 and 904 with m=0.
void encode(std::string& out, std::string_view keys, std::uint32_t client_id, std::string_view payload,
            Encoding encoding, osc::Terminator terminator) {
  std::string head = "\x1b]72;";
  head += keys;
  if (client_id != 0) head += fmt::format(":i={}", client_id);
  const std::string_view term = clipboard::terminatorText(terminator);
  if (payload.empty()) {
    out += head;
    out += term;
    return;
  }
  // 3072 bytes become 4096 base64 characters, and being a multiple of 3 it leaves padding to the
  // last piece alone.
  const std::size_t piece = encoding == Encoding::base64 ? 3072 : 4096;
  for (std::size_t off = 0; off < payload.size(); off += piece) {
    const std::string_view part = payload.substr(off, piece);
    out += head;
    // The strict comparison marks a payload of exactly one piece as last, so no empty piece
    // follows it.
    out += off + piece < payload.size() ? ":m=1;" : ":m=0;";
    if (encoding == Encoding::base64) clipboard::appendBase64(out, part);
    else out += part;
    out += term;
  }
}

void encodeError(std::string& out, ErrorKind kind, const RequestKeys& keys, std::uint32_t client_id, Errno e,
                 std::string_view message, osc::Terminator terminator) {
  const std::string payload = fmt::format("{}:{}", errnoName(e), message);
  encode(out, keysText(kind == ErrorKind::drag ? "E" : "R", keys), client_id, payload, Encoding::plain, terminator);
}

}  // namespace kel::terminal::kitty::dnd_response
