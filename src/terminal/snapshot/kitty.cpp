#include "terminal/snapshot/kitty.h"

namespace kel::terminal::snapshot::kitty {

namespace {

// Reads the key of a kitty record; the record is then read to its end and
// checked. Nothing a screen's store cannot hold is restored from it.
Result<std::uint16_t> readKeyAndDrop(io::Source& source, const record::Header& header,
                                     std::optional<std::uint16_t> expected) {
  auto r = record::Reader::initHeader(source, header);
  const auto key = KEL_TRY(io::readInt<std::uint16_t>(r));
  if (key > 1 || (expected && key != *expected)) return fail(Error::UnexpectedKittyKey);
  KEL_TRY_VOID(r.discard());
  KEL_TRY_VOID(r.finish());
  return key;
}

}  // namespace

// The screen store of this build holds no images, so nothing is pending.
Counts Counts::init(const ImageStore& /*store*/) { return {}; }

Result<void> decodeStorage(io::Source& source, const record::Header& header, Screen& /*screen*/,
                           std::uint16_t key) {
  KEL_TRY_VOID(readKeyAndDrop(source, header, key));
  return {};
}

Result<void> decodePayload(io::Source& source, const record::Header& header,
                           const RestoredScreens& restored) {
  auto r = record::Reader::initHeader(source, header);
  const auto key = KEL_TRY(io::readInt<std::uint16_t>(r));
  if (key > 1 || restored.screens[key] == nullptr) return fail(Error::UnexpectedKittyKey);
  // No image of a restored store waits for data: the payload is skipped.
  KEL_TRY_VOID(r.discard());
  return r.finish();
}

Result<void> decodePagePlacements(io::Source& source, const record::Header& header,
                                  std::uint16_t key, Screen* /*screen*/) {
  KEL_TRY_VOID(readKeyAndDrop(source, header, key));
  return {};
}

}  // namespace kel::terminal::snapshot::kitty
