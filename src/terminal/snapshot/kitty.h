// The kitty image records of a snapshot stream: the image storage record
// (tag 8, after a screen record in the ready stream), the image payload
// record (tag 9, anywhere in the history stream) and the page placements
// record (tag 10, directly after the history page it belongs to). This
// system's own writers emit none of them; the decoders accept them.
//
// Storage record payload (little-endian):
//   u16 key, u32 next_image_id, u32 next_internal_placement_id,
//   u32 image_count, u32 placement_count, u8 loading_present,
//   image_count × image entry, placement_count × placement entry (storage
//   form), and the unfinished-transmission block when loading_present.
// Image entry: u32 id, number, width, height; u8 format (0 rgb, 1 rgba,
//   2 png, 3 gray_alpha, 4 gray); u8 metadata (2 bits); u64 data_len;
//   u8 animation_present, then when set: u8 state, u32 max_loops,
//   current_loop, current_index, root_gap_ms, frame_count, and frame_count ×
//   (u32 gap_ms, u64 data_len).
// Placement entry: u32 image_id, u8 kind (0 internal, 1 external),
//   u32 placement_id, u8 location (0 pin, 1 virtual, 2 relative); pin:
//   u16 page (storage form only), u16 y, u16 x; relative: u32 parent image,
//   u8 parent kind, u32 parent placement, i32 horizontal and vertical
//   offsets; then u32 x_offset, y_offset, source x, y, width, height,
//   columns, rows and i32 z.
// Unfinished transmission: u32 id, number, width, height; u8 format,
//   compression, metadata, quiet; 4 × u32 response ids; u8 display_present
//   and the 11 × u32, u8, u8, 2 × u32, 3 × i32 display group; u8
//   frame_present and the u8, u8, 7 × u32, u8, u8, u32, 4 × u32, i32, u8,
//   u32 frame group; u32 data_len and the bytes.
// Payload record: u16 key, u32 image_id, u32 frame (1 the image's own data,
//   n >= 2 extra frame n - 1), u64 data_len, the bytes.
// Page placements record: u16 key, u32 count, count × placement entry (page form).
//
// Images come back with their pixel data pending (raw pixels only: png and
// compressed data are not kept); payload records complete them later.
// Images and placements the store cannot take are dropped without error;
// structure, lengths and checksums are enforced.
//
// Called by the stream decoder on its thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/model/screen.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::kitty {

using terminal::kitty::graphics_storage::ImageStorage;

// The kitty image storage of a screen (the one place that knows where it lives).
ImageStorage* storageOf(Screen& screen);
// The store's byte limit, and the dropping of placements in erased scrollback.
void setStorageLimit(Screen& screen, std::size_t limit);
void eraseHistoryPlacements(Screen& screen);

// What one screen's store holds after `ready`: images, and image data bytes
// still to arrive in payload records.
struct Counts {
  std::uint64_t pending_bytes = 0;
  std::uint64_t images = 0;
  static Counts init(const ImageStorage* storage);
};

// Where pins resolve: the screen's pages in order (storage form) or one page.
struct PinTarget {
  PageList* pages = nullptr;
  PageList::Node* page = nullptr;  // page form when set
};

// The storage record for the screen of `key` just decoded, into `storage`
// (none: read and dropped). UnexpectedKittyKey, EndOfStream, the reader's errors.
Result<void> decodeStorageInto(io::Source& source, const record::Header& header,
                               ImageStorage* storage, PageList& pages, std::uint16_t key);
Result<void> decodeStorage(io::Source& source, const record::Header& header, Screen& screen,
                           std::uint16_t key);

// Restored screens by key (null where none was restored by `ready`), with
// the storage generation each had at the end of `ready`.
struct RestoredScreens {
  Screen* screens[2] = {nullptr, nullptr};
  std::uint64_t generations[2] = {0, 0};
};

// UnexpectedKittyKey for a key above 1 or of a screen not restored.
Result<void> decodePayload(io::Source& source, const record::Header& header,
                           const RestoredScreens& restored);

// The placements of the page just decoded for the sequence of `key` (page
// null when that page was consumed undecoded): UnexpectedKittyKey for
// another key.
Result<void> decodePagePlacements(io::Source& source, const record::Header& header,
                                  std::uint16_t key, Screen* screen, PageList::Node* page,
                                  std::uint64_t generation);
Result<void> decodePagePlacementsInto(io::Source& source, const record::Header& header,
                                      std::uint16_t key, ImageStorage* storage, PinTarget target,
                                      std::uint64_t generation);

}  // namespace kel::terminal::snapshot::kitty
