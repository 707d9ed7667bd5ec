/*
 * Restores a screen's kitty images, placements and unfinished transmission from snapshot records.
 * decodeStorageInto stores images with the length of their data but no pixels; decodePayload later
 * fills in the bytes, one image or frame per record; decodePagePlacementsInto attaches placements
 * to a given page. All placements go through restorePlacement. Unusable entries are mostly dropped
 * without an error, but their bytes are still read, because finish() expects the payload to be
 * used up. Generations keep payloads and page placements away from images transmitted later than
 * the restored state.
 */
#include "terminal/snapshot/kitty.h"

#include <limits>

#include "base/out_of_memory.h"


namespace kel::terminal::snapshot::kitty {

namespace gs = terminal::kitty::graphics_storage;
namespace gi = terminal::kitty::graphics_image;
namespace ga = terminal::kitty::graphics_animation;
using Transmission = terminal::kitty::graphics_command::Transmission;

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

template <class T>
Result<T> get(io::ByteReader& r) {
  return io::readInt<T>(r);
}
Result<std::int32_t> getI32(io::ByteReader& r) {
  return static_cast<std::int32_t>(KEL_TRY(io::readInt<u32>(r)));
}

std::optional<Transmission::Format> decodeFormat(u8 b) {
  if (b > 4) return std::nullopt;
  return static_cast<Transmission::Format>(b);
}

// width × height × bytes per pixel, none on overflow or for png.
std::optional<u64> imageLen(Transmission::Format f, u32 w, u32 h) {
  // Two u32 factors always fit in a u64, so only the step to bytes can overflow, and the division
  // tests that beforehand. For 10 × 5 rgba pixels, px is 50 and the result 200.
  const u64 bpp = Transmission::formatBpp(f);
  if (bpp == 0) return std::nullopt;
  const u64 px = u64{w} * u64{h};
  if (px > std::numeric_limits<u64>::max() / bpp) return std::nullopt;
  return px * bpp;
}

// One image entry as read. When valid is false the caller drops it; frame_bytes sums the animation
// frames' lengths for the storage limit.
struct DecodedImage {
  gi::Image image;
  std::unique_ptr<ga::Animation> animation;
  u64 frame_bytes = 0;
  bool valid = false;
};

// Reads an entry to its end even when a field rules it out, and reports that through valid; an
// error means that the read itself failed. Returning early would leave the next entry starting in
// the middle of this one.
Result<DecodedImage> decodeImage(io::ByteReader& r) {
  DecodedImage d;
  gi::Image& im = d.image;
  im.id = KEL_TRY(get<u32>(r));
  im.number = KEL_TRY(get<u32>(r));
  im.width = KEL_TRY(get<u32>(r));
  im.height = KEL_TRY(get<u32>(r));
  const auto format = decodeFormat(KEL_TRY(get<u8>(r)));
  // Only the low two bits come from the input; the placement count that metadata also holds is
  // built up by restorePlacement.
  im.metadata = KEL_TRY(get<u8>(r)) & 0x3u;
  const u64 data_len = KEL_TRY(get<u64>(r));
  im.compression = Transmission::Compression::none;
  bool valid = im.id != 0 && format && *format != Transmission::Format::png && im.width != 0 &&
               im.height != 0;
  if (valid) {
    im.format = *format;
    const auto want = imageLen(*format, im.width, im.height);
    valid = want && *want == data_len && data_len <= std::numeric_limits<std::size_t>::max();
  }
  // The entry holds no pixels, only their length. applyPayload replaces this with the bytes when a
  // payload of exactly that length arrives.
  im.data = gi::Image::Pending{static_cast<std::size_t>(data_len)};
  if (KEL_TRY(get<u8>(r)) != 0) {
    auto a = std::make_unique<ga::Animation>();
    const u8 state = KEL_TRY(get<u8>(r));
    a->state = state == 1 ? ga::Animation::State::loading
               : state == 2 ? ga::Animation::State::running
                            : ga::Animation::State::stopped;
    a->max_loops = KEL_TRY(get<u32>(r));
    a->current_loop = KEL_TRY(get<u32>(r));
    a->current_index = KEL_TRY(get<u32>(r));
    a->root_gap_ms = KEL_TRY(get<u32>(r));
    const u32 frames = KEL_TRY(get<u32>(r));
    const auto rgba = imageLen(Transmission::Format::rgba, im.width, im.height);
    for (u32 i = 0; i < frames; ++i) {
      const u32 gap = KEL_TRY(get<u32>(r));
      const u64 len = KEL_TRY(get<u64>(r));
      // Each frame must be a full rgba picture of the image's size, whatever the image's own
      // format. One bad frame rules out the whole image, while the loop goes on to consume the
      // rest.
      if (len == 0 || !rgba || len != *rgba) valid = false;
      if (valid) {
        // Entries are read one by one, so a lying frame_count ends at the
        // payload's end instead of in a huge allocation.
        ga::Animation::Frame f;
        f.pending_len = static_cast<std::size_t>(len);
        f.gap_ms = gap;
        a->frames.push_back(std::move(f));
        d.frame_bytes += len;
      }
    }
    // With 3 frames an index of 3 stays and 4 falls back to 0.
    if (a->current_index > frames) a->current_index = 0;
    d.animation = std::move(a);
  }
  d.valid = valid;
  return d;
}

// One placement entry, not yet checked against a storage. restorePlacement drops it if the key is
// missing, the location is invalid, or a relative location has no parent.
struct DecodedPlacement {
  std::optional<gs::PlacementKey> key;
  enum class Where : u8 { pin, virtual_, relative, invalid } where = Where::invalid;
  u16 page = 0, y = 0, x = 0;
  std::optional<gs::PlacementKey> parent;
  gs::Placement values;
};

// Consumes nine bytes in each case. Kind 0 accepts any id, kind 1 needs a nonzero one, and other
// kinds give none, which is not an error.
Result<std::optional<gs::PlacementKey>> decodePlacementKey(io::ByteReader& r) {
  const u32 image = KEL_TRY(get<u32>(r));
  const u8 kind = KEL_TRY(get<u8>(r));
  const u32 id = KEL_TRY(get<u32>(r));
  using K = gs::PlacementId::Kind;
  if (kind == 0) return gs::PlacementKey{{K::internal, id}, image};
  if (kind == 1 && id != 0) return gs::PlacementKey{{K::external, id}, image};
  return std::nullopt;
}

// Two layouts share this reader. The storage form adds a page index to pinned placements and
// allows virtual ones; in the other form the caller supplies the page, and location 1 is invalid.
// The common fields are read even for an invalid location, to stay in step with the input.
Result<DecodedPlacement> decodePlacement(io::ByteReader& r, bool storage_form) {
  DecodedPlacement d;
  d.key = KEL_TRY(decodePlacementKey(r));
  const u8 loc = KEL_TRY(get<u8>(r));
  gs::Placement& p = d.values;
  if (loc == 0) {
    d.where = DecodedPlacement::Where::pin;
    if (storage_form) d.page = KEL_TRY(get<u16>(r));
    d.y = KEL_TRY(get<u16>(r));
    d.x = KEL_TRY(get<u16>(r));
  } else if (loc == 1) {
    d.where = storage_form ? DecodedPlacement::Where::virtual_ : DecodedPlacement::Where::invalid;
  } else if (loc == 2) {
    d.where = DecodedPlacement::Where::relative;
    d.parent = KEL_TRY(decodePlacementKey(r));
    const std::int32_t h = KEL_TRY(getI32(r));
    const std::int32_t v = KEL_TRY(getI32(r));
    if (d.parent) p.location = gs::Placement::Relative{*d.parent, h, v};
  }
  p.x_offset = KEL_TRY(get<u32>(r));
  p.y_offset = KEL_TRY(get<u32>(r));
  p.source_x = KEL_TRY(get<u32>(r));
  p.source_y = KEL_TRY(get<u32>(r));
  p.source_width = KEL_TRY(get<u32>(r));
  p.source_height = KEL_TRY(get<u32>(r));
  p.columns = KEL_TRY(get<u32>(r));
  p.rows = KEL_TRY(get<u32>(r));
  p.z = KEL_TRY(getI32(r));
  return d;
}

// Inserts a placement or drops it (every refusal is silent).
Result<void> restorePlacement(DecodedPlacement d, ImageStorage& st, PinTarget target,
                              std::optional<u64> check_generation) {
  // Refusals return success, so one unusable placement does not stop the record; only a failed pin
  // or allocation is an error. The image must be stored already, and on a duplicate key the stored
  // placement wins.
  if (!d.key) return {};
  auto img = st.images.find(d.key->image_id);
  if (img == st.images.end()) return {};
  // A matching id is not enough: with a generation of 5, an image of transmission 6 gets no
  // placement.
  if (check_generation && img->second.transmission > *check_generation) return {};
  if (st.placements.contains(*d.key)) return {};
  PageList::Pin* tracked = nullptr;
  switch (d.where) {
    case DecodedPlacement::Where::pin: {
      PageList::Node* node = target.page;
      if (node == nullptr) {
        node = target.pages->first();
        // The index counts from the list's first node, so 2 means two steps along next. Running
        // off the end leaves null and drops the placement.
        for (u16 i = 0; node && i < d.page; ++i) node = node->next;
      }
      if (node == nullptr || d.y >= node->rows() || d.x >= node->cols()) return {};
      // From here the list tracks the pin, so each later exit that stores no placement has to
      // untrack it.
      tracked = KEL_TRY(target.pages->trackPin(PageList::Pin{node, d.y, d.x}));
      d.values.location = gs::Placement::AtPin{tracked};
      break;
    }
    case DecodedPlacement::Where::virtual_: d.values.location = gs::Placement::Virtual{}; break;
    case DecodedPlacement::Where::relative:
      // The parent must be stored already, so parents have to precede their children in the input.
      // This also keeps out cycles and a placement that names itself as parent.
      if (!d.parent || !st.placements.contains(*d.parent)) return {};
      break;
    case DecodedPlacement::Where::invalid: return {};
  }
  gi::Image& image = img->second;
  if ((image.metadata >> gi::Image::kPlacementCountShift) >= ImageStorage::kMaxPlacementCount) {
    if (tracked) target.pages->untrackPin(tracked);
    return {};
  }
  if (!out_of_memory::attempt([&] {
    st.placements.emplace(*d.key, std::move(d.values));
  })) {
    if (tracked) target.pages->untrackPin(tracked);
    return fail(Error::OutOfMemory);
  }
  // Adds one to the count in the upper bits and leaves the bits below the shift alone.
  image.metadata += 1u << gi::Image::kPlacementCountShift;
  ++st.dirty;
  st.generation = gs::nextGeneration();
  return {};
}

// The unfinished transmission, resumed when more chunks arrive; none when
// it is to be dropped.
Result<std::unique_ptr<gi::LoadingImage>> decodeLoading(record::Reader& r) {
  namespace gc = terminal::kitty::graphics_command;
  auto l = std::make_unique<gi::LoadingImage>();
  gi::Image& im = l->image;
  im.id = KEL_TRY(get<u32>(r));
  im.number = KEL_TRY(get<u32>(r));
  im.width = KEL_TRY(get<u32>(r));
  im.height = KEL_TRY(get<u32>(r));
  const auto format = decodeFormat(KEL_TRY(get<u8>(r)));
  const u8 compression = KEL_TRY(get<u8>(r));
  im.metadata = KEL_TRY(get<u8>(r)) & 0x3u;
  const u8 quiet = KEL_TRY(get<u8>(r));
  l->quiet = quiet == 1 ? gc::Quiet::ok : quiet == 2 ? gc::Quiet::failures : gc::Quiet::no;
  l->response.message = "OK";
  l->response.id = KEL_TRY(get<u32>(r));
  l->response.image_number = KEL_TRY(get<u32>(r));
  l->response.placement_id = KEL_TRY(get<u32>(r));
  l->response.frame = KEL_TRY(get<u32>(r));
  if (KEL_TRY(get<u8>(r)) != 0) {
    gc::Display d;
    // The order of this list is the order of the fields in the record, as in the two similar loops
    // below.
    for (u32* f : {&d.image_id, &d.image_number, &d.placement_id, &d.x, &d.y, &d.width, &d.height,
                   &d.x_offset, &d.y_offset, &d.columns, &d.rows}) {
      *f = KEL_TRY(get<u32>(r));
    }
    d.cursor_movement = KEL_TRY(get<u8>(r)) == 1 ? gc::Display::CursorMovement::none
                                                 : gc::Display::CursorMovement::after;
    d.virtual_placement = KEL_TRY(get<u8>(r)) != 0;
    d.parent_id = KEL_TRY(get<u32>(r));
    d.parent_placement_id = KEL_TRY(get<u32>(r));
    d.horizontal_offset = KEL_TRY(getI32(r));
    d.vertical_offset = KEL_TRY(getI32(r));
    d.z = KEL_TRY(getI32(r));
    l->display = d;
  }
  if (KEL_TRY(get<u8>(r)) != 0) {
    gc::AnimationFrameLoading f;
    gc::Transmission& t = f.transmission;
    if (const auto ff = decodeFormat(KEL_TRY(get<u8>(r)))) t.format = *ff;
    const u8 medium = KEL_TRY(get<u8>(r));
    t.medium = medium <= 3 ? static_cast<gc::Transmission::Medium>(medium) : gc::Transmission::Medium::direct;
    for (u32* v : {&t.width, &t.height, &t.size, &t.offset, &t.image_id, &t.image_number, &t.placement_id}) {
      *v = KEL_TRY(get<u32>(r));
    }
    t.compression = KEL_TRY(get<u8>(r)) == 1 ? gc::Transmission::Compression::zlib_deflate
                                             : gc::Transmission::Compression::none;
    t.more_chunks = KEL_TRY(get<u8>(r)) != 0;
    t.usage = KEL_TRY(get<u32>(r));
    for (u32* v : {&f.x, &f.y, &f.create_frame, &f.edit_frame}) *v = KEL_TRY(get<u32>(r));
    f.gap_ms = KEL_TRY(getI32(r));
    f.composition_mode = KEL_TRY(get<u8>(r)) == 1 ? gc::CompositionMode::overwrite
                                                  : gc::CompositionMode::alpha_blend;
    f.background = KEL_TRY(get<u32>(r));
    l->frame = gi::LoadingImage::FrameContext{gs::nextGeneration(), f};
  }
  const u32 len = KEL_TRY(get<u32>(r));
  if (len > r.remaining()) return fail(Error::EndOfStream);
  std::vector<u8> data;
  KEL_TRY_VOID(io::readDeclared(r, len, data));
  // Checked only after the data has been read, so that a dropped transmission still leaves the
  // reader at the payload's end for finish().
  if (!format || compression > 1) return std::unique_ptr<gi::LoadingImage>{};
  im.format = *format;
  im.compression = static_cast<Transmission::Compression>(compression);
  // Within the load's own limits, like bytes arriving from the program.
  if (!l->addData(data)) return std::unique_ptr<gi::LoadingImage>{};
  return l;
}

// The result is 0 or 1, which lets decodePayload index its arrays with it. When a key is expected,
// the other one is refused as well.
Result<u16> readKey(record::Reader& r, std::optional<u16> expected) {
  const u16 key = KEL_TRY(get<u16>(r));
  if (key > 1 || (expected && key != *expected)) return fail(Error::UnexpectedKittyKey);
  return key;
}

}  // namespace

ImageStorage* storageOf(Screen& screen) { return screen.kitty_images.get(); }
// Precondition: the screen has an image storage. The pointer is dereferenced unchecked here and in
// eraseHistoryPlacements, whereas storageOf may hand back null.
void setStorageLimit(Screen& screen, std::size_t limit) {
  screen.kitty_images->setLimit(screen.pages, limit);
}
void eraseHistoryPlacements(Screen& screen) { screen.kitty_images->eraseHistory(screen.pages); }

// Adds up the bytes still awaited: pending image data plus the pending length of each animation
// frame. A null storage counts as empty.
Counts Counts::init(const ImageStorage* st) {
  Counts c;
  if (st == nullptr) return c;
  c.images = st->images.size();
  for (const auto& [id, im] : st->images) {
    if (const auto* p = std::get_if<gi::Image::Pending>(&im.data)) c.pending_bytes += p->len;
    if (im.animation) {
      for (const auto& f : im.animation->frames) c.pending_bytes += f.pending_len;
    }
  }
  return c;
}

// Images come before placements, because a placement is refused unless its image is stored. With a
// null st the whole record is still parsed and checked, but nothing is kept.
Result<void> decodeStorageInto(io::Source& source, const record::Header& header,
                               ImageStorage* st, PageList& pages, std::uint16_t key) {
  auto r = record::Reader::initHeader(source, header);
  KEL_TRY(readKey(r, key));
  const u32 next_image_id = KEL_TRY(get<u32>(r));
  const u32 next_placement_id = KEL_TRY(get<u32>(r));
  const u32 images = KEL_TRY(get<u32>(r));
  const u32 placements = KEL_TRY(get<u32>(r));
  const u8 loading = KEL_TRY(get<u8>(r));
  for (u32 i = 0; i < images; ++i) {
    DecodedImage d = KEL_TRY(decodeImage(r));
    if (st == nullptr || !d.valid) continue;
    const u64 bytes = std::get<gi::Image::Pending>(d.image.data).len;
    // Image and frames are weighed together: 300 and 600 bytes exceed a limit of 800, so the image
    // is dropped along with its animation.
    if (bytes + d.frame_bytes > st->total_limit) continue;
    const u32 id = d.image.id;
    d.image.transmission = st->generation;
    if (!st->addImage(pages, std::move(d.image))) continue;
    // If the reservation fails, the image stays without its animation. The image was moved into
    // the storage, so it is found again by id.
    if (d.animation && st->reserveAnimationBytes(pages, id, d.frame_bytes)) {
      if (gi::Image* im = st->imageById(id)) im->animation = std::move(d.animation);
    }
  }
  for (u32 i = 0; i < placements; ++i) {
    DecodedPlacement d = KEL_TRY(decodePlacement(r, true));
    if (st) KEL_TRY_VOID(restorePlacement(std::move(d), *st, PinTarget{&pages, nullptr}, std::nullopt));
  }
  if (loading != 0) {
    auto l = KEL_TRY(decodeLoading(r));
    if (st && l && st->total_limit != 0) st->loading = std::move(l);
  }
  KEL_TRY_VOID(r.finish());
  // The counters wait until finish() has accepted the record, while images and placements are
  // stored as they are read.
  if (st) {
    st->next_image_id = next_image_id;
    st->next_internal_placement_id = next_placement_id;
  }
  return {};
}

Result<void> decodeStorage(io::Source& source, const record::Header& header, Screen& screen,
                           std::uint16_t key) {
  return decodeStorageInto(source, header, storageOf(screen), screen.pages, key);
}

namespace {

// The rest of a payload record after its key: installed when it completes
// an image or frame whose data is pending, else skipped.
Result<void> applyPayload(record::Reader& r, ImageStorage* st, std::uint64_t generation) {
  const u32 image_id = KEL_TRY(get<u32>(r));
  const u32 frame = KEL_TRY(get<u32>(r));
  const u64 len = KEL_TRY(get<u64>(r));
  gi::Image* im = st ? st->imageById(image_id) : nullptr;
  std::size_t* pending = nullptr;
  if (im && im->transmission <= generation) {
    // Frame 1 is the image itself and 2 onwards its animation, so frame 3 is frames[1]. Testing
    // frame >= 2 first keeps frame - 2 from wrapping.
    if (frame == 1) {
      if (auto* p = std::get_if<gi::Image::Pending>(&im->data)) pending = &p->len;
    } else if (frame >= 2 && im->animation && frame - 2 < im->animation->frames.size()) {
      auto& f = im->animation->frames[frame - 2];
      if (f.isPending()) pending = &f.pending_len;
    }
  }
  // A missing or newer image, data already present or another length all end here: the payload is
  // skipped, but finish() still checks the record.
  if (pending == nullptr || *pending != len || len > r.remaining()) {
    KEL_TRY_VOID(r.discard());
    return r.finish();
  }
  std::vector<u8> bytes;
  KEL_TRY_VOID(io::readDeclared(r, len, bytes));
  // The checksum is proved before anything is installed.
  KEL_TRY_VOID(r.finish());
  // Assigning im->data destroys the Pending value that pending points to, so frame makes the
  // choice here and pending is not used again.
  if (frame == 1) {
    im->data = std::move(bytes);
  } else {
    auto& f = im->animation->frames[frame - 2];
    f.data = std::move(bytes);
    f.pending_len = 0;
  }
  ++st->dirty;
  return {};
}

}  // namespace

Result<void> decodePayload(io::Source& source, const record::Header& header,
                           const RestoredScreens& restored) {
  auto r = record::Reader::initHeader(source, header);
  const u16 key = KEL_TRY(readKey(r, std::nullopt));
  if (restored.screens[key] == nullptr) return fail(Error::UnexpectedKittyKey);
  return applyPayload(r, storageOf(*restored.screens[key]), restored.generations[key]);
}

Result<void> decodePagePlacementsInto(io::Source& source, const record::Header& header,
                                      std::uint16_t key, ImageStorage* st, PinTarget target,
                                      std::uint64_t generation) {
  auto r = record::Reader::initHeader(source, header);
  KEL_TRY(readKey(r, key));
  const u32 count = KEL_TRY(get<u32>(r));
  for (u32 i = 0; i < count; ++i) {
    DecodedPlacement d = KEL_TRY(decodePlacement(r, false));
    // Without a page the entry is read and dropped; passed on, it would make restorePlacement
    // count from the list's first page instead.
    if (st && target.page) KEL_TRY_VOID(restorePlacement(std::move(d), *st, target, generation));
  }
  return r.finish();
}

Result<void> decodePagePlacements(io::Source& source, const record::Header& header,
                                  std::uint16_t key, Screen* screen, PageList::Node* page,
                                  std::uint64_t generation) {
  ImageStorage* st = screen ? storageOf(*screen) : nullptr;
  PinTarget target{screen ? &screen->pages : nullptr, page};
  return decodePagePlacementsInto(source, header, key, st, target, generation);
}

}  // namespace kel::terminal::snapshot::kitty
