// The kitty image records of a snapshot stream: the image storage record
// (tag 8, after a screen record in the ready stream), the image payload
// record (tag 9, anywhere in the history stream) and the page placements
// record (tag 10, directly after the history page it belongs to). This
// system's own writers emit none of them; the decoders accept them.
//
// Each payload starts with the u16 key of the screen it belongs to. Images
// and placements that the screen's store cannot hold are dropped without
// error (the store of a screen without kitty graphics holds none); the
// records' structure, lengths and checksums are still enforced.
//
// Called by the stream decoder on its thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "terminal/screen.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::kitty {

// What one screen's store holds after `ready`: images, and image data bytes
// still to arrive in payload records.
struct Counts {
  std::uint64_t pending_bytes = 0;
  std::uint64_t images = 0;
  static Counts init(const ImageStore& store);
};

// The storage record for the screen of `key` just decoded: UnexpectedKittyKey
// for another key, the reader's errors.
Result<void> decodeStorage(io::Source& source, const record::Header& header, Screen& screen,
                           std::uint16_t key);

// Restored screens by key (null where none was restored by `ready`).
struct RestoredScreens {
  Screen* screens[2] = {nullptr, nullptr};
};

// UnexpectedKittyKey for a key above 1 or of a screen not restored.
Result<void> decodePayload(io::Source& source, const record::Header& header,
                           const RestoredScreens& restored);

// The placements of the page just decoded for the sequence of `key` (page
// null when that page was consumed undecoded): UnexpectedKittyKey for
// another key.
Result<void> decodePagePlacements(io::Source& source, const record::Header& header,
                                  std::uint16_t key, Screen* screen);

}  // namespace kel::terminal::snapshot::kitty
