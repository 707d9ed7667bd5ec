/*
 * Builds the byte sequences that answer clipboard commands, appending them to the caller's string.
 * Response::encode writes one framed sequence. ReadSuccess::encode chains several from one
 * Response that it copies and adjusts, so id and terminator are the same in all of them.
 */
#include "terminal/protocols/kitty/clipboard_response.h"

namespace kel::terminal::kitty::clipboard_response {

using clipboard_command::Operation;
using clipboard_command::Status;

void Response::encodeMetadata(std::string& out) const {
  out += "type=";
  out += clipboard_command::operationName(op);
  out += ":status=";
  out += clipboard_command::statusName(status);
  if (primary) out += ":loc=primary";
  if (!id.empty()) {
    out += ":id=";
    out += id;
  }
  if (mime) {
    out += ":mime=";
    clipboard::appendBase64(out, *mime);
  }
  if (pw) {
    out += ":pw=";
    clipboard::appendBase64(out, *pw);
  }
}

void Response::encode(std::string& out) const {
  out += "\x1b]5522;";
  encodeMetadata(out);
  if (!payload.empty()) {
    out += ';';
    clipboard::appendBase64(out, payload);
  }
  out += clipboard::terminatorText(terminator);
}

std::string ReadSuccess::encodeListing(std::span<const std::string_view> available) {
  std::string text;
  for (auto name : available) {
    const std::size_t sep = text.empty() ? 0 : 1;
    // The last 1 is the closing LF. After 4090 bytes a 4-byte name just fits (4090 + 1 + 4 + 1 =
    // 4096), while a 5-byte name ends the listing, and names after it are not tried.
    if (text.size() + sep + name.size() + 1 > kPieceBytes) break;
    if (sep) text += ' ';
    text += name;
  }
  text += '\n';
  return text;
}

void ReadSuccess::encode(std::string& out) const {
  Response r;
  r.id = id;
  r.op = Operation::read;
  r.status = Status::ok;
  r.primary = primary;
  r.terminator = terminator;
  r.encode(out);
  r.primary = false;
  if (list) {
    const std::string listing = available.empty() ? std::string() : encodeListing(available);
    Response d = r;
    d.status = Status::data;
    d.mime = ".";
    d.payload = listing;
    d.encode(out);
  }
  for (const auto& c : selected) {
    // 10000 bytes go out as pieces of 4096, 4096 and 1808, each encoded on its own. Empty content
    // yields no DATA sequence.
    for (std::size_t off = 0; off < c.data.size(); off += kPieceBytes) {
      Response d = r;
      d.status = Status::data;
      d.mime = c.mime;
      d.payload = c.data.substr(off, kPieceBytes);
      d.encode(out);
    }
  }
  r.status = Status::done;
  r.encode(out);
}

}  // namespace kel::terminal::kitty::clipboard_response
