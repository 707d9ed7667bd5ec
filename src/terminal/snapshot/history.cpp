#include "terminal/snapshot/history.h"

#include "base/assert.h"

namespace kel::terminal::snapshot::history {

Result<void> encode(record::Writer& writer, const Header& header) {
  KEL_ASSERT(header.key <= 1);
  writer.begin(record::Tag::history);
  std::uint8_t b[kPayloadLen];
  io::putInt(b, header.key);
  io::putInt(b + 2, header.page_count);
  auto r = writer.writer().write(b);
  if (!r) {
    writer.cancel();
    return r;
  }
  return writer.finish();
}

Result<void> Decoder::init(io::Source& source, const record::Header& header) {
  if (header.tag != static_cast<std::uint16_t>(record::Tag::history)) {
    return fail(Error::UnexpectedRecordTag);
  }
  auto r = record::Reader::initHeader(source, header);
  const auto key = KEL_TRY(io::readInt<std::uint16_t>(r));
  if (key > 1) return fail(Error::InvalidKey);
  const auto count = KEL_TRY(io::readInt<std::uint32_t>(r));
  KEL_TRY_VOID(r.finish());
  header_ = Header{count, key};
  return {};
}

}  // namespace kel::terminal::snapshot::history
