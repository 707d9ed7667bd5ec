// Answers of the kitty clipboard protocol on the wire, one OSC 5522 sequence
// each:
//
//   ESC "]5522;type=" <read|write|wdata|walias> ":status=" <status name>
//   [":loc=primary"] [":id=" <id>] [":mime=" <base64 of the MIME type>]
//   [";" <base64 of the payload>] <the request's terminator: BEL or ESC \>
//
// A successful read is answered, in one buffer, by OK, an optional DATA
// listing (mime "."), DATA pieces of at most 4096 bytes before base64 per
// content, and DONE. Pure encoding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/kitty/clipboard_command.h"

namespace kel::terminal::kitty::clipboard_response {

inline constexpr std::size_t kPieceBytes = 4096;

struct Response {
  std::string_view id;
  std::optional<std::string_view> mime;
  std::optional<std::string_view> pw;  // never set by this terminal
  std::string_view payload;
  clipboard_command::Operation op = clipboard_command::Operation::read;
  clipboard_command::Status status = clipboard_command::Status::ok;
  bool primary = false;
  osc::Terminator terminator = osc::Terminator::st;

  void encode(std::string& out) const;
  void encodeMetadata(std::string& out) const;
};

struct ReadSuccess {
  std::string_view id;
  bool primary = false;
  bool list = false;
  std::span<const std::string_view> available;
  std::span<const clipboard::Content> selected;  // in request order
  osc::Terminator terminator = osc::Terminator::st;

  void encode(std::string& out) const;
  // The listing text: names joined by spaces and ended by LF, within 4096 bytes.
  static std::string encodeListing(std::span<const std::string_view> available);
};

}  // namespace kel::terminal::kitty::clipboard_response
