/*
 * Writes and checks records that carry no payload, so the tag alone holds the meaning.
 */
#include "terminal/snapshot/checkpoint.h"

namespace kel::terminal::snapshot::checkpoint {

Result<void> encode(record::Writer& writer, Kind kind) {
  writer.begin(tagOf(kind));
  return writer.finish();  // finish() leaves the writer clear on failure too
}

Result<void> decode(io::Source& source, const record::Header& header, Kind kind) {
  // Compares raw numbers, so a tag value outside the enum is refused like any other mismatch.
  if (header.tag != static_cast<std::uint16_t>(tagOf(kind))) {
    return fail(Error::UnexpectedRecordTag);
  }
  auto reader = record::Reader::initHeader(source, header);
  // Finishing without having read anything is what turns a non-empty payload into an error.
  return reader.finish();
}

}  // namespace kel::terminal::snapshot::checkpoint
