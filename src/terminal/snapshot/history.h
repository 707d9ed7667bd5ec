// The history record (tag 4): the head of a history sequence, which carries
// one screen's scrollback as page_count page records, newest page first.
// Sequences follow the ready checkpoint of a stream, one per screen, and
// make up persisted history files.
//
// Payload, exactly 6 bytes (little-endian):
//   0  u16  key         screen: 0 primary, 1 alternate
//   2  u32  page_count  page records that follow
//
// Each page record may be followed by its kitty image placements (tag 10);
// image payloads (tag 9) may stand between any two records.
//
// decodePage puts one decoded history page on top of a page list, as the
// oldest history, within the list's scrollback limits; a failure leaves the
// list as it was. Runs on whichever single thread owns the list.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/fs_compat.h"
#include "terminal/model/page.h"
#include "terminal/model/page_list.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::history {

inline constexpr std::size_t kPayloadLen = 6;

struct Header {
  std::uint32_t page_count = 0;
  std::uint16_t key = 0;
  bool operator==(const Header&) const = default;
};

// Writes one history record. Precondition: key is 0 or 1.
Result<void> encode(record::Writer& writer, const Header& header);

// Reads the history record whose header was just read: UnexpectedRecordTag
// for another tag, InvalidKey above 1, PayloadNotExhausted for a longer
// payload, InvalidChecksum.
class Decoder {
 public:
  Result<void> init(io::Source& source, const record::Header& header);
  const Header& header() const { return header_; }

 private:
  Header header_;
};

struct DecodeOptions {
  // Takes the recording of a large hyperlinked page (page.h); may be null.
  const fs_compat::Dir* spool = nullptr;
  // Hand every decoded page but the one holding the viewport's top-left row
  // to the list's cold-page compression.
  bool compress = false;
};

struct DecodedPage {
  std::size_t rows = 0;
  // The page holds a prompt; the owning screen then records that it has
  // seen semantic prompts.
  bool semantic_prompt = false;
};

// Some row carries a semantic prompt mark, or some cell prompt content.
bool hasSemanticPrompt(const terminal::page::Page& page);

// Decodes the page record whose header was just read into a new page on top
// of `pages`. Errors: those of the page record, OutOfMemory (including a
// refusal by the history budget), InvalidPageDimensions (no rows or columns,
// or another width than the list's), RowCountOverflow, PageSizeOverflow,
// MaxSizeExceeded, MaxLinesExceeded. On error the list is unchanged.
Result<DecodedPage> decodePage(io::Source& source, const record::Header& header,
                               PageList& pages, const DecodeOptions& options = {});

}  // namespace kel::terminal::snapshot::history
