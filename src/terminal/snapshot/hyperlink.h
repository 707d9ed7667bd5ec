// The hyperlink encoding that snapshot records embed for an OSC 8 link (page
// hyperlink tables, the cursor's open link):
//
//   field        width         present when
//   kind         u8            always: 1 implicit, 2 explicit
//   implicit_id  u32           kind 1: the terminal's number for a link opened without an id
//   id_len, id   u32 + bytes   kind 2: the "id=" parameter, never empty
//   uri_len, uri u32 + bytes   always, never empty
//
// A record that may hold no link writes a single 0 byte in place of the kind
// (handled by that record). Decoding into a page copies the strings into the
// page's string storage and the entry into its hyperlink set; a page that
// cannot take them loses the link (id 0) and decoding goes on, the entry's
// bytes consumed exactly.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "terminal/model/hyperlink.h"
#include "terminal/snapshot/io.h"

namespace kel::terminal::page {
struct Page;
}

namespace kel::terminal::snapshot::hyperlink {

using terminal::hyperlink::Hyperlink;
using terminal::hyperlink::StringSlice;

enum class Kind : std::uint8_t { implicit = 1, explicit_ = 2 };

// One link given by its parts: an implicit number or an explicit id.
Result<void> encodeParts(std::variant<std::string_view, std::uint32_t> id, std::string_view uri,
                         io::ByteWriter& out);
Result<void> encode(const Hyperlink& link, io::ByteWriter& out);

// A link held outside a page: InvalidKind, InvalidExplicitId, InvalidUri,
// EndOfStream.
Result<Hyperlink> decode(io::ByteReader& in);

// One table entry decoded into `page` (or only consumed when page is null):
// the page-local id, 0 when the link was dropped. InvalidKind and read
// errors fail.
Result<std::uint16_t> decodePage(terminal::page::Page* page, io::ByteReader& in);

// len bytes read into the page's string storage. StringsOutOfMemory, before
// anything is read, when there is no page or no room; EndOfStream when short.
Result<StringSlice> decodePageString(terminal::page::Page* page, io::ByteReader& in, std::uint32_t len);

}  // namespace kel::terminal::snapshot::hyperlink
