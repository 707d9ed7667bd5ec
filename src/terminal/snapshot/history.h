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
#pragma once

#include <cstdint>

#include "base/error.h"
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

}  // namespace kel::terminal::snapshot::history
