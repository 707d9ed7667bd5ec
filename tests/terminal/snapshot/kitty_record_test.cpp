// Kitty image records decoded into a real image storage: which images and
// placements are kept, payloads completing pending data, and the key checks.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/model/page_list.h"
#include "terminal/model/screen.h"
#include "terminal/snapshot/kitty.h"
#include "terminal/snapshot/record.h"

#include "snapshot_test_util.h"

namespace kel::terminal::snapshot {
namespace kitty_record_test {

using Bytes = std::vector<std::uint8_t>;
using kitty::ImageStorage;
namespace gs = terminal::kitty::graphics_storage;
namespace gi = terminal::kitty::graphics_image;

// Builds payloads field by field. Call sites name the type explicitly because it fixes the width
// on the wire: a bare put(0) would deduce int and append four bytes where one or two may be due.
struct Out {
  Bytes b;
  template <class T>
  Out& put(T v) {
    std::uint8_t x[sizeof(T)];
    io::putInt(x, static_cast<std::make_unsigned_t<T>>(v));
    b.insert(b.end(), x, x + sizeof(T));
    return *this;
  }
};

// Writes one image entry of 27 bytes. The last byte is the animation flag, so this helper
// describes still images only; an animated one is written by hand with a 1 there and its animation
// fields behind it.
void image(Out& o, std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint8_t format,
           std::uint64_t len) {
  o.put<std::uint32_t>(id).put<std::uint32_t>(0).put<std::uint32_t>(w).put<std::uint32_t>(h);
  o.put<std::uint8_t>(format).put<std::uint8_t>(0).put<std::uint64_t>(len).put<std::uint8_t>(0);
}

// Writes one placement pinned to a cell. The storage record names the page by index, 52 bytes in
// all; the page placements record leaves that index out, as the caller supplies the page, and
// takes 50.
void pinPlacement(Out& o, std::uint32_t image_id, std::uint32_t pid, std::uint16_t page, std::uint16_t y,
                  bool storage_form = true) {
  o.put<std::uint32_t>(image_id).put<std::uint8_t>(1).put<std::uint32_t>(pid).put<std::uint8_t>(0);
  if (storage_form) o.put<std::uint16_t>(page);
  o.put<std::uint16_t>(y).put<std::uint16_t>(0);
  for (int i = 0; i < 8; ++i) o.put<std::uint32_t>(0);
  o.put<std::uint32_t>(0);  // z
}

Bytes record(std::uint16_t tag, const Bytes& payload) { return test::framed(tag, payload); }

// Reads the record header and hands f the source standing at the first payload byte. The source
// lives only for this call, so f must finish its decoding before it returns.
template <class F>
Result<void> run(const Bytes& rec, F f) {
  io::MemorySource src(rec);
  const auto h = KEL_TRY(record::nextHeader(src));
  return f(src, h);
}

// A screen's own page list and image storage, as a restore decodes into.
struct Fixture {
  static std::unique_ptr<Screen> make() {
    Screen::Options o;
    o.cols = 10;
    o.rows = 5;
    auto s = Screen::init(o);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // Members initialise in declaration order, and both the page list pointer and the storage
  // reference are taken from the screen, so the screen has to stay first.
  std::unique_ptr<Screen> screen = make();
  PageList* pages = &screen->pages;
  ImageStorage& storage = *kitty::storageOf(*screen);
};

TEST(SnapshotKitty, StorageRecordKeepsValidImagesAndPlaceablePlacements) {
  Fixture fx;
  Out o;
  // Screen key 0, then the next image id and the next internal placement id, which the decoder
  // must carry over as they are.
  o.put<std::uint16_t>(0).put<std::uint32_t>(77).put<std::uint32_t>(5);
  // Four images and four placements follow, and the closing 0 says that no unfinished transmission
  // comes after them. The counts must match the entries written below, dropped ones included.
  o.put<std::uint32_t>(4).put<std::uint32_t>(4).put<std::uint8_t>(0);
  image(o, 1, 10, 10, 0, 300);  // rgb 10x10: kept with 300 bytes pending
  image(o, 2, 10, 10, 0, 299);  // wrong length: dropped
  image(o, 3, 10, 10, 2, 400);  // png: dropped
  // Format 1 is rgba, so 2 x 2 pixels at four bytes each give the 16 bytes that are declared.
  image(o, 4, 2, 2, 1, 16);
  const std::uint16_t rows = fx.pages->first()->rows();
  pinPlacement(o, 1, 9, 0, rows);      // below the page: dropped
  pinPlacement(o, 1, 9, 0, rows - 1);  // restored
  pinPlacement(o, 1, 9, 0, 0);         // same key again: dropped
  pinPlacement(o, 2, 1, 0, 0);         // image dropped: dropped
  const Bytes rec = record(8, o.b);
  ASSERT_TRUE(run(rec, [&](io::Source& s, const record::Header& h) {
    return kitty::decodeStorageInto(s, h, &fx.storage, *fx.pages, 0);
  }));
  // Images 1 and 4 remain. A dropped entry is still read to its end, otherwise the entries behind
  // it would be misread.
  EXPECT_EQ(fx.storage.images.size(), 2u);
  ASSERT_TRUE(fx.storage.images.contains(1));
  EXPECT_EQ(std::get<gi::Image::Pending>(fx.storage.images.at(1).data).len, 300u);
  EXPECT_EQ(fx.storage.placements.size(), 1u);
  EXPECT_EQ(fx.storage.next_image_id, 77u);
  EXPECT_EQ(fx.storage.next_internal_placement_id, 5u);
  const auto counts = kitty::Counts::init(&fx.storage);
  EXPECT_EQ(counts.images, 2u);
  // 300 bytes for image 1 and 16 for image 4; dropped images add nothing.
  EXPECT_EQ(counts.pending_bytes, 316u);

  // Payloads, as the restore decodes them into the screen of their key:
  // frame 0 and unknown images are skipped; the right length completes.
  auto payload = [&](std::uint32_t id, std::uint32_t frame, std::uint64_t len, std::uint16_t key = 0) {
    // A payload record holds the key, image id, frame and length, followed by that many data
    // bytes, so the length field always agrees with the record and only its fit to the image
    // varies.
    Out p;
    p.put<std::uint16_t>(key).put<std::uint32_t>(id).put<std::uint32_t>(frame).put<std::uint64_t>(len);
    p.b.resize(p.b.size() + len, 0x5A);
    return run(record(9, p.b), [&](io::Source& s, const record::Header& h) {
      // Only the slot for key 0 holds a screen, so a payload sent with key 1 finds none.
      const kitty::RestoredScreens restored{{fx.screen.get(), nullptr}, {fx.storage.generation, 0}};
      return kitty::decodePayload(s, h, restored);
    });
  };
  // Skipped payloads report success, since data for an image that was dropped must not end the
  // restore. That makes the return value alone too weak a check, hence the look at the pending
  // state further down.
  EXPECT_TRUE(payload(1, 0, 300));
  EXPECT_TRUE(payload(99, 1, 300));
  // One byte short of the 300 that image 1 waits for: accepted as a record, but the image stays
  // pending.
  EXPECT_TRUE(payload(1, 1, 299));
  EXPECT_EQ(payload(1, 1, 300, 1).error(), Error::UnexpectedKittyKey);  // no screen of that key restored
  EXPECT_TRUE(fx.storage.images.at(1).isPending());
  // This has to come after the check that the image is still pending, because it replaces the
  // pending entry with real data.
  EXPECT_TRUE(payload(1, 1, 300));
  EXPECT_FALSE(fx.storage.images.at(1).isPending());

  // A key of another screen, and a cut entry.
  EXPECT_EQ(run(rec, [&](io::Source& s, const record::Header& h) {
              return kitty::decodeStorageInto(s, h, &fx.storage, *fx.pages, 1);
            }).error(),
            Error::UnexpectedKittyKey);
  Bytes cut = o.b;
  // The last field is the four-byte z of the final placement, so taking three bytes leaves it one
  // byte long.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(run(record(8, cut), [&](io::Source& s, const record::Header& h) {
              // With no storage to fill, the entries are still parsed, so the cut is found all the
              // same.
              return kitty::decodeStorageInto(s, h, nullptr, *fx.pages, 0);
            }).error(),
            Error::EndOfStream);
}

TEST(SnapshotKitty, CutPayloadsAreNamedErrors) {
  Out o;
  // The counts promise two images, one placement and, through the final 1, an unfinished
  // transmission. This way the cuts below pass through each kind of entry.
  o.put<std::uint16_t>(0).put<std::uint32_t>(1).put<std::uint32_t>(1);
  o.put<std::uint32_t>(2).put<std::uint32_t>(1).put<std::uint8_t>(1);
  image(o, 1, 2, 2, 1, 16);
  // An animated image: state, loops, index, root gap, one frame.
  o.put<std::uint32_t>(2).put<std::uint32_t>(0).put<std::uint32_t>(2).put<std::uint32_t>(2);
  // The closing 1 marks the image as animated and makes the decoder read the animation fields that
  // follow.
  o.put<std::uint8_t>(1).put<std::uint8_t>(0).put<std::uint64_t>(16).put<std::uint8_t>(1);
  o.put<std::uint8_t>(2).put<std::uint32_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(1);
  o.put<std::uint32_t>(40).put<std::uint32_t>(1).put<std::uint32_t>(40).put<std::uint64_t>(16);
  pinPlacement(o, 1, 3, 0, 0);
  // The unfinished transmission: no display or frame group, 2 data bytes.
  for (int i = 0; i < 4; ++i) o.put<std::uint32_t>(0);
  o.put<std::uint32_t>(0);
  for (int i = 0; i < 4; ++i) o.put<std::uint32_t>(0);
  // The length 2 is followed by two equal bytes, so the expected data does not depend on byte
  // order.
  o.put<std::uint8_t>(0).put<std::uint8_t>(0).put<std::uint32_t>(2).put<std::uint16_t>(0x0101);
  {
    Fixture fx;
    ASSERT_TRUE(run(record(8, o.b), [&](io::Source& s, const record::Header& h) {
      return kitty::decodeStorageInto(s, h, &fx.storage, *fx.pages, 0);
    }));
    ASSERT_TRUE(fx.storage.images.contains(2));
    ASSERT_NE(fx.storage.images.at(2).animation, nullptr);
    // 16 bytes each for the still image, the animated image's own data and its single frame.
    EXPECT_EQ(kitty::Counts::init(&fx.storage).pending_bytes, 48u);
    ASSERT_NE(fx.storage.loading, nullptr);
    EXPECT_EQ(fx.storage.loading->data, (Bytes{1, 1}));
    // No message text was written into the payload, so this value is set while the transmission is
    // rebuilt.
    EXPECT_EQ(fx.storage.loading->response.message, "OK");
  }
  // Each shortened payload is framed anew with a matching header and checksum, so the error must
  // come from reading the fields. A cut between two entries fails too, since the counts still
  // promise more. A new fixture for each cut keeps a partial decode from affecting the next.
  for (std::size_t cut = 0; cut < o.b.size(); ++cut) {
    Fixture fx;
    const Bytes part(o.b.begin(), o.b.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = run(record(8, part), [&](io::Source& s, const record::Header& h) {
      return kitty::decodeStorageInto(s, h, &fx.storage, *fx.pages, 0);
    });
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error(), Error::EndOfStream) << cut;
  }
  Bytes longer = o.b;
  longer.push_back(0);
  Fixture fx;
  EXPECT_EQ(run(record(8, longer), [&](io::Source& s, const record::Header& h) {
              return kitty::decodeStorageInto(s, h, &fx.storage, *fx.pages, 0);
            }).error(),
            Error::PayloadNotExhausted);
}

TEST(SnapshotKitty, PagePlacementsNeedTheirPagesKey) {
  Fixture fx;
  gi::Image im;
  im.id = 4;
  im.width = im.height = 1;
  im.format = terminal::kitty::graphics_command::Transmission::Format::rgba;
  im.data = std::vector<std::uint8_t>(4, 0);
  // The image must be in the storage first, because the placements below refer to it by id.
  ASSERT_TRUE(fx.storage.addImage(*fx.pages, std::move(im)));
  Out o;
  o.put<std::uint16_t>(0).put<std::uint32_t>(2);
  // The two placements differ in id and row. They carry no page index; the target names the page
  // instead.
  pinPlacement(o, 4, 1, 0, 0, false);
  pinPlacement(o, 4, 2, 0, 1, false);
  const Bytes rec = record(10, o.b);
  kitty::PinTarget target{&*fx.pages, fx.pages->first()};
  EXPECT_EQ(run(rec, [&](io::Source& s, const record::Header& h) {
              return kitty::decodePagePlacementsInto(s, h, 1, &fx.storage, target, ~0ull);
            }).error(),
            Error::UnexpectedKittyKey);
  ASSERT_TRUE(run(rec, [&](io::Source& s, const record::Header& h) {
    return kitty::decodePagePlacementsInto(s, h, 0, &fx.storage, target, ~0ull);
  }));
  EXPECT_EQ(fx.storage.placements.size(), 2u);
  // The count kept for the image has to agree with the storage's placement map.
  EXPECT_EQ(gs::ImageStorage::placementCount(fx.storage.images.at(4)), 2u);
}

}  // namespace
}  // namespace kel::terminal::snapshot
