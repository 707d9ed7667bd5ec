// The two checkpoint records, both with an empty payload: `ready` (tag 5)
// ends a ready stream, `finish` (tag 6) ends a complete snapshot.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::checkpoint {

enum class Kind : std::uint8_t { ready, finish };

constexpr record::Tag tagOf(Kind kind) {
  return kind == Kind::ready ? record::Tag::ready : record::Tag::finish;
}

Result<void> encode(record::Writer& writer, Kind kind);
// The record whose header was just read must be the kind's checkpoint
// (UnexpectedRecordTag otherwise) with an empty payload (PayloadNotExhausted).
Result<void> decode(io::Source& source, const record::Header& header, Kind kind);

}  // namespace kel::terminal::snapshot::checkpoint
