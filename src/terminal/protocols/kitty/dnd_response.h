// Answers of the kitty drag-and-drop protocol on the wire, one OSC 72
// sequence per piece:
//
//   ESC "]72;" <keys> [":i=" <client id, when non-zero>]
//   [":m=" <1 more pieces follow | 0 last> ";" <piece>] <terminator>
//
// Keys are "t=q" (query), "t=r" (data) or "t=E"/"t=R" (drag/drop errors),
// followed by the request keys ":x=", ":y=", ":Y=" when non-zero. A piece
// holds at most 3072 bytes when base64-encoded and 4096 when plain. The
// terminator is the request's (BEL or ESC \). Pure encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "terminal/vt/osc/terminator.h"

namespace kel::terminal::kitty::dnd_response {

// Written on the wire by their upper-case names (errnoName).
enum class Errno : std::uint8_t { ok = 0, eperm, enoent, eio, einval, emfile, enomem, efbig, eisdir, enospc, eunknown };
enum class Encoding : std::uint8_t { plain = 0, base64 = 1 };
enum class ErrorKind : std::uint8_t { drag, drop };

std::string_view errnoName(Errno e);

struct RequestKeys {
  std::int32_t x = 0, y = 0, Y = 0;
  static RequestKeys of(std::int32_t x, std::int32_t y, std::int32_t Y) {
    RequestKeys k;
    k.x = x;
    k.y = y;
    k.Y = Y;
    return k;
  }
};

void encode(std::string& out, std::string_view keys, std::uint32_t client_id, std::string_view payload,
            Encoding encoding, osc::Terminator terminator);
void encodeError(std::string& out, ErrorKind kind, const RequestKeys& keys, std::uint32_t client_id, Errno e,
                 std::string_view message, osc::Terminator terminator);
// "t=<type>" followed by the non-zero request keys.
std::string keysText(std::string_view type, const RequestKeys& keys);

}  // namespace kel::terminal::kitty::dnd_response
