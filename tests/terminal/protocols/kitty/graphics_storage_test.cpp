// The image storage, command execution, placements and deletion, driven
// through the executor's entry with real page lists.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "terminal/model/kitty/graphics_storage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "terminal/log_capture.h"
#include "support/base64.h"
#include "terminal/protocols/kitty/graphics_exec.h"

namespace gc = kel::terminal::kitty::graphics_command;
namespace gi = kel::terminal::kitty::graphics_image;
namespace gs = kel::terminal::kitty::graphics_storage;
namespace gx = kel::terminal::kitty::graphics_exec;
using kel::terminal::PageList;

namespace graphics_storage_test {

// A terminal as the executor sees it: one screen's page list and storage,
// a cursor, 10 x 20 pixel cells.
class Host : public gs::Environment {
 public:
  explicit Host(std::uint16_t cols = 80, std::uint16_t rows = 24)
      : pages(std::move(*PageList::init({.cols = cols, .rows = rows}))) {
    geo.cols = cols;
    geo.rows = rows;
    geo.width_px = cols * 10u;
    geo.height_px = rows * 20u;
    geo.bottom = static_cast<std::uint16_t>(rows - 1);
    geo.right = static_cast<std::uint16_t>(cols - 1);
  }
  // Placements are anchored by pins in the page list, so the storage is released here, while both
  // members are still alive.
  ~Host() override { storage.deinit(pages); }

  gs::ImageStorage& activeStorage() override { return storage; }
  PageList& activePages() override { return pages; }
  gs::Geometry geometry() const override { return geo; }
  std::uint16_t cursorX() const override { return x; }
  std::uint16_t cursorY() const override { return y; }
  // Moves down until the last row and then grows the page list, as a scroll would. The margins in
  // geo are not consulted.
  kel::Result<void> index() override {
    if (y + 1 < geo.rows) {
      ++y;
      return {};
    }
    KEL_TRY(pages.grow());
    return {};
  }
  // pending_wrap starts out true, so a test can tell from its value whether the executor set the
  // column through this call.
  void cursorHorizontalAbsolute(std::uint16_t nx) override {
    x = nx;
    pending_wrap = false;
  }

  // Runs one APC body (the bytes after "G") and returns the reply bytes.
  std::string run(std::string_view body) {
    // Every call gets a fresh parser, so whatever links the chunks of one transmission has to live
    // in storage.loading. The 64 MiB bound lies well above the payloads used here, so the storage
    // limit is what refuses large ones.
    gc::Parser p(1 << 26);
    EXPECT_TRUE(p.feedSlice(body)) << body;
    auto cmd = p.complete();
    EXPECT_TRUE(cmd) << body;
    if (!cmd) return "parse error";
    std::string out;
    if (auto r = gx::execute(*this, *cmd)) r->encode(out);
    return out;
  }
  // Transmits a w x h rgba image of `id` (keys appended).
  std::string put(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::string_view extra = "") {
    // Four bytes per pixel match f=32, so the load passes the length check for any w and h.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0x7F);
    return run("a=t,f=32,s=" + std::to_string(w) + ",v=" + std::to_string(h) + ",i=" +
               std::to_string(id) + std::string(extra) + ";" + kel::test::base64Encode(px));
  }

  PageList pages;
  gs::ImageStorage storage;
  gs::Geometry geo;
  std::uint16_t x = 0, y = 0;
  bool pending_wrap = true;
};

// Skips the loader and its length check: the image claims 1 x 1 whatever its byte count, which
// lets storage tests choose sizes freely.
gi::Image rawImage(std::uint32_t id, std::size_t bytes, bool usage = false) {
  gi::Image img;
  img.id = id;
  img.width = 1;
  img.height = 1;
  img.data = std::vector<std::uint8_t>(bytes, 1);
  if (usage) img.metadata |= gi::Image::kUsageFlag;
  return img;
}

std::string reply(std::string_view ids, std::string_view msg) {
  return "\033_G" + std::string(ids) + ";" + std::string(msg) + "\033\\";
}

// ---- execution and transmission ------------------------------------------------

TEST(GraphicsExecute, RepliesByQuietLevelAndIdentifiers) {
  kel::test::LogCapture log;
  Host h;
  const std::string px16 = "AAAAAAAAAAAAAAAAAAAAAA==";
  struct Case {
    std::string body;
    std::string want;
  };
  // The cases share one host, so their order matters. I=7 is answered with i=1 because that id is
  // still free, and the image sent without an id or number gets an implicit id that the reply does
  // not reveal. AAAA decodes to 3 bytes instead of 16.
  const Case cases[] = {
      {"a=t,f=32,s=2,v=2,i=5;" + px16, reply("i=5", "OK")},
      {"a=t,f=32,s=2,v=2,i=5,q=1;" + px16, ""},
      {"a=t,f=32,s=2,v=2,i=5,q=1;AAAA", reply("i=5", "EINVAL: invalid data")},
      {"a=t,f=32,s=2,v=2,i=5,q=2;AAAA", ""},
      {"a=t,f=32,s=2,v=2,i=5,I=7;" + px16,
       reply("i=5,I=7", "EINVAL: image ID and number are mutually exclusive")},
      {"a=t,f=32,s=2,v=2,i=5,I=7,q=2;" + px16, ""},
      {"a=t,f=32,s=2,v=2;" + px16, ""},
      {"a=t,f=32,s=2,v=2,I=7;" + px16, reply("i=1,I=7", "OK")},
      {"a=q,f=32,s=1,v=1;AAAAAA==", ""},
      {"a=q,f=32,s=1,v=1,i=31;AAAAAA==", reply("i=31", "OK")},
      {"a=t,f=100,i=6;AAAA", reply("i=6", "EINVAL: unsupported format")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.body), c.want) << c.body;
  // Both short payloads are logged, including the one with q=2 whose reply is silenced.
  EXPECT_EQ(log.count("libkel: unexpected length image id=5 width=2 height=2 bpp=4 expected_len=16 "
                      "actual_len=3"),
            2u);
  EXPECT_EQ(log.count("kitty_gfx: erroneous kitty graphics response: EINVAL: invalid data"), 2u);
  // The query stored nothing; the implicit image lives in the upper id half.
  EXPECT_EQ(h.storage.imageById(31), nullptr);
  EXPECT_NE(h.storage.imageById(gs::ImageStorage::kFirstImplicitId), nullptr);
  EXPECT_NE(h.storage.imageById(1), nullptr);
}

TEST(GraphicsExecute, ChunkedTransmissionAnswersOnceAfterItsLastChunk) {
  Host h;
  std::vector<std::uint8_t> px(4 * 4 * 4, 9);
  const std::string all = kel::test::base64Encode(px);  // 88 characters, cut on group boundaries
  // 32 characters decode to 24 bytes, so the parts carry 24 + 24 + 16 = 64 bytes, which is 4 x 4
  // rgba.
  const std::string a = all.substr(0, 32), b = all.substr(32, 32), c = all.substr(64);
  EXPECT_EQ(h.run("a=t,f=32,s=4,v=4,i=9,m=1;" + a), "");
  EXPECT_EQ(h.run("m=1;" + b), "");
  EXPECT_EQ(h.run("m=0;" + c), reply("i=9", "OK"));
  EXPECT_EQ(h.storage.loading, nullptr);
  ASSERT_NE(h.storage.imageById(9), nullptr);

  // q=2 on the first chunk silences the rest; a later q=1 still only lets
  // failures through.
  EXPECT_EQ(h.run("a=t,f=32,s=4,v=4,i=10,m=1,q=2;" + a), "");
  EXPECT_EQ(h.run("m=1;" + b), "");
  EXPECT_EQ(h.run("m=0;" + c), "");
  EXPECT_EQ(h.run("a=t,f=32,s=4,v=4,i=11,m=1,q=2;" + a), "");
  EXPECT_EQ(h.run("m=1,q=1;" + b), "");
  // 24 + 24 + 3 = 51 bytes are short of 64. This chunk names neither id nor q: the id comes from
  // the first chunk and the level from the second.
  EXPECT_EQ(h.run("m=0;AAAA"), reply("i=11", "EINVAL: invalid data"));

  // A delete while a load is pending drops it silently.
  EXPECT_EQ(h.run("a=t,f=32,s=4,v=4,i=12,m=1;" + a), "");
  // The delete names an image that does not exist, yet the pending load goes away. The next chunk
  // then stands alone, without an id, and so gets no answer.
  EXPECT_EQ(h.run("a=d,d=i,i=99"), "");
  EXPECT_EQ(h.storage.loading, nullptr);
  EXPECT_EQ(h.run("m=0;" + c), "");
  EXPECT_EQ(h.storage.imageById(12), nullptr);
}

TEST(GraphicsExecute, RetransmissionWithBadDataLeavesNoImage) {
  Host h;
  EXPECT_EQ(h.put(3, 1, 1), reply("i=3", "OK"));
  // The retransmission fails its length check, and the four bytes stored before are gone as well:
  // a failed replacement does not bring the earlier image back.
  EXPECT_EQ(h.run("a=t,f=32,s=1,v=1,i=3;AAAA"), reply("i=3", "EINVAL: invalid data"));
  EXPECT_EQ(h.storage.imageById(3), nullptr);
  EXPECT_EQ(h.storage.total_bytes, 0u);
}

TEST(GraphicsExecute, StorageLimitBoundsEveryTransmission) {
  Host h;
  h.storage.setLimit(h.pages, 10000000);
  // 1600 x 1600 RGBA is 10,240,000 bytes: refused while collecting.
  const std::string chunk = kel::test::base64Encode(std::vector<std::uint8_t>(3 * 1365 * 1024, 0));
  std::string last;
  last = h.run("a=t,f=32,s=1600,v=1600,i=4,m=1;" + chunk);
  // A chunk has 4,193,280 bytes: two make 8,386,560 and still fit, while the third reaches
  // 12,579,840 and is refused. The loop stops at the first reply, since further chunks would
  // belong to another load.
  for (int i = 0; i < 2 && last.empty(); ++i) last = h.run("m=1;" + chunk);
  EXPECT_EQ(last, reply("i=4", "EINVAL: invalid data"));
  // Clears whatever is left of the chunked load, so the next command starts a transmission of its
  // own instead of continuing that one.
  h.storage.loading.reset();
  // A small zlib payload that inflates past the limit is refused too.
  std::vector<std::uint8_t> zeros(10240000, 0);
  uLongf zlen = compressBound(zeros.size());
  std::vector<std::uint8_t> z(zlen);
  ASSERT_EQ(compress(z.data(), &zlen, zeros.data(), zeros.size()), Z_OK);
  z.resize(zlen);
  EXPECT_EQ(h.run("a=t,f=32,o=z,s=1600,v=1600,i=5;" + kel::test::base64Encode(z)),
            reply("i=5", "EINVAL: decompression failed"));
  EXPECT_LE(h.storage.total_bytes, 10000000u);
  EXPECT_TRUE(h.storage.images.empty());
  // Exactly the limit is stored.
  std::vector<std::uint8_t> full(10000000, 0x7F);
  // The first compress call changed zlen to the compressed size, so both it and the buffer are set
  // to the new worst case before being used again.
  zlen = compressBound(full.size());
  z.assign(zlen, 0);
  ASSERT_EQ(compress(z.data(), &zlen, full.data(), full.size()), Z_OK);
  z.resize(zlen);
  // 1250 x 2000 x 4 is exactly 10,000,000, so the limit is inclusive for inflating as well as for
  // storing.
  EXPECT_EQ(h.run("a=t,f=32,o=z,s=1250,v=2000,i=6;" + kel::test::base64Encode(z)), reply("i=6", "OK"));
  EXPECT_EQ(h.storage.total_bytes, 10000000u);
}

TEST(GraphicsExecute, DisabledStorageIgnoresEverything) {
  Host h;
  EXPECT_EQ(h.put(1, 1, 1), reply("i=1", "OK"));
  h.storage.setLimit(h.pages, 0);
  EXPECT_EQ(h.storage.dirty, 1u);
  EXPECT_EQ(h.storage.total_limit, 0u);
  EXPECT_TRUE(h.storage.images.empty());
  EXPECT_EQ(h.put(1, 1, 1), "");
  EXPECT_EQ(h.run("a=t,f=32,s=1,v=1,i=2,I=3;AAAAAA=="), "");
  EXPECT_TRUE(h.storage.images.empty());
}

TEST(GraphicsExecute, FileMediaNeitherReadNorDeleteTheirPath) {
  Host h;
  char path[] = "/tmp/tty-graphics-protocol-kelXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x7f\x7f\x7f\x7f", 4), 4);
  close(fd);
  // Built after mkstemp, which writes the final name into the path buffer. The file holds one rgba
  // pixel, so it would load if the medium were allowed.
  const std::vector<std::uint8_t> name(path, path + std::string_view(path).size());
  for (const char* t : {"f", "t", "s"}) {
    EXPECT_EQ(h.run(std::string("a=t,f=32,s=1,v=1,i=8,t=") + t + ";" + kel::test::base64Encode(name)),
              reply("i=8", "EINVAL: unsupported medium"));
  }
  EXPECT_EQ(h.storage.imageById(8), nullptr);
  std::ifstream still(path);
  EXPECT_TRUE(still.good());
  std::remove(path);
}

// ---- storage -----------------------------------------------------------------------

TEST(GraphicsStorage, EvictionOrder) {
  Host h;
  auto& s = h.storage;
  s.setLimit(h.pages, 100);
  // The ids go in as 1, 3, 2 so that age and id disagree. With 90 bytes stored, image 4 needs one
  // eviction: 1 is oldest but placed, so 3 goes, being older than 2 despite its higher id. 120 -
  // 30 leaves 90.
  for (std::uint32_t id : {1u, 3u, 2u}) ASSERT_TRUE(s.addImage(h.pages, rawImage(id, 30)));
  EXPECT_EQ(h.run("a=p,i=1,C=1"), reply("i=1", "OK"));
  ASSERT_TRUE(s.addImage(h.pages, rawImage(4, 30)));
  EXPECT_EQ(s.imageById(3), nullptr);
  for (std::uint32_t id : {1u, 2u, 4u}) EXPECT_NE(s.imageById(id), nullptr) << id;
  EXPECT_EQ(s.total_bytes, 90u);

  // A flagged unplaced image goes before an older unflagged one; equal
  // priority and generation fall to the lower id (not reachable by
  // generation, so only the flag is checked here).
  ASSERT_TRUE(s.addImage(h.pages, rawImage(5, 10, true)));
  ASSERT_TRUE(s.addImage(h.pages, rawImage(6, 10)));
  EXPECT_EQ(s.imageById(5), nullptr);
  EXPECT_NE(s.imageById(2), nullptr);

  // Too large for the whole limit: refused, nothing evicted.
  EXPECT_FALSE(s.addImage(h.pages, rawImage(7, 101)));
  EXPECT_EQ(s.images.size(), 4u);

  // Lowering the limit evicts in the same order; the limit drops even when
  // eviction runs short.
  s.setLimit(h.pages, 35);
  EXPECT_EQ(s.total_limit, 35u);
  EXPECT_EQ(s.images.size(), 1u);
  EXPECT_NE(s.imageById(1), nullptr);
  s.setLimit(h.pages, 5);
  EXPECT_EQ(s.total_limit, 5u);
  EXPECT_TRUE(s.images.empty());

  // A frame reservation never evicts its own image.
  s.setLimit(h.pages, 100);
  ASSERT_TRUE(s.addImage(h.pages, rawImage(8, 60)));
  // 60 + 50 is over 100 and the only image that could make room is the one that wants the bytes,
  // so the call fails and changes nothing.
  EXPECT_FALSE(s.reserveAnimationBytes(h.pages, 8, 50));
  EXPECT_NE(s.imageById(8), nullptr);
  EXPECT_EQ(s.total_bytes, 60u);
}

TEST(GraphicsStorage, IdsAndLookups) {
  Host h;
  auto& s = h.storage;
  ASSERT_TRUE(s.addImage(h.pages, rawImage(1, 1)));
  ASSERT_TRUE(s.addImage(h.pages, rawImage(3, 1)));
  // Explicit ids take the lowest free value, here the gap between 1 and 3. Implicit ids count up
  // from 2147483647 instead, which keeps them away from the small ids. Asking does not reserve an
  // id: 2 is handed out again below.
  EXPECT_EQ(s.nextImageId(gs::ImageStorage::IdKind::explicit_), 2u);
  EXPECT_EQ(s.nextImageId(gs::ImageStorage::IdKind::implicit), 2147483647u);
  EXPECT_EQ(s.next_image_id, 2147483648u);
  s.next_image_id = 0xFFFFFFFFu;
  // Takes the id the counter points at, so the search has to step over it before it wraps.
  ASSERT_TRUE(s.addImage(h.pages, rawImage(0xFFFFFFFFu, 1)));
  // Wraps past 2^32 - 1, skips 0 and the used id 1.
  EXPECT_EQ(s.nextImageId(gs::ImageStorage::IdKind::implicit), 2u);

  auto numbered = [&](std::uint32_t id) {
    auto img = rawImage(id, 1);
    img.number = 9;
    return img;
  };
  ASSERT_TRUE(s.addImage(h.pages, numbered(20)));
  ASSERT_TRUE(s.addImage(h.pages, numbered(21)));
  // Several images may share a number, and the most recently changed one answers to it. Marking 20
  // as changed therefore moves the number from 21 back to 20.
  EXPECT_EQ(s.imagePtrByIdOrNumber(0, 9)->id, 21u);
  s.markImageContentChanged(*s.imageById(20));
  EXPECT_EQ(s.imagePtrByIdOrNumber(0, 9)->id, 20u);
  // A nonzero id wins and the number is ignored: image 3 is found although its number is not 9,
  // and the missing id 4 does not fall back to the number.
  EXPECT_EQ(s.imagePtrByIdOrNumber(3, 9)->id, 3u);
  EXPECT_EQ(s.imagePtrByIdOrNumber(4, 9), nullptr);
}

TEST(GraphicsStorage, PendingImagesCompleteOnlyWithTheirBytes) {
  Host h;
  auto& s = h.storage;
  gi::Image img = rawImage(4, 0);
  img.data = gi::Image::Pending{8};
  img.animation = std::make_unique<kel::terminal::kitty::graphics_animation::Animation>();
  img.animation->frames.push_back({.data = {}, .pending_len = 4, .gap_ms = 0});
  ASSERT_TRUE(s.addImage(h.pages, std::move(img)));
  // The handle pairs the id with the stamp of this one transmission, which exists only after
  // addImage, so it is read from the stored image.
  const gs::PendingImage handle{s.imageById(4)->transmission, 4};
  ASSERT_NE(handle.image(s), nullptr);

  std::vector<std::uint8_t> short_bytes(7, 1), bytes(8, 2), frame(4, 3);
  // The byte count must match exactly: 7 of 8 bytes are refused and the image stays pending, so
  // the right bytes can still arrive later.
  EXPECT_FALSE(handle.complete(s, short_bytes));
  EXPECT_TRUE(s.imageById(4)->isPending());
  // Frame 1 is the image itself and is filled through complete, so the first animation frame,
  // frames[0], has number 2. Number 3 does not exist.
  EXPECT_FALSE(handle.completeFrame(s, 1, frame));
  EXPECT_FALSE(handle.completeFrame(s, 3, frame));
  EXPECT_TRUE(handle.completeFrame(s, 2, frame));
  EXPECT_FALSE(s.imageById(4)->animation->frames[0].isPending());
  // Read after the frame was filled, so the increase below is due to the image's own bytes.
  const auto gen = s.generation;
  EXPECT_TRUE(handle.complete(s, bytes));
  EXPECT_FALSE(s.imageById(4)->isPending());
  EXPECT_GT(s.generation, gen);
  EXPECT_FALSE(handle.complete(s, bytes));  // no longer pending

  // A re-transmitted id does not match an older handle.
  gi::Image again = rawImage(4, 0);
  again.data = gi::Image::Pending{8};
  ASSERT_TRUE(s.addImage(h.pages, std::move(again)));
  EXPECT_EQ(handle.image(s), nullptr);
  std::vector<std::uint8_t> more(8, 2);
  EXPECT_FALSE(handle.complete(s, more));
}

// ---- placements ----------------------------------------------------------------

TEST(GraphicsPlacement, DisplayMovesTheCursorAndKeysPlacements) {
  Host h;
  ASSERT_EQ(h.put(1, 30, 40), reply("i=1", "OK"));  // 3 x 2 cells
  // From column 78 an image three cells wide reaches past the last column, 79, so the cursor ends
  // in column 0, two rows down. The cleared pending_wrap shows that the column was set through the
  // host's call.
  h.x = 78;
  h.y = 5;
  EXPECT_EQ(h.run("a=p,i=1"), reply("i=1", "OK"));
  EXPECT_EQ(h.y, 7);
  EXPECT_EQ(h.x, 0);
  EXPECT_FALSE(h.pending_wrap);

  // Virtual, relative and C=1 placements leave the cursor alone.
  h.x = 4;
  h.y = 4;
  EXPECT_EQ(h.run("a=p,i=1,U=1,p=3"), reply("i=1,p=3", "OK"));
  EXPECT_EQ(h.run("a=p,i=1,P=1,Q=3,p=4"), reply("i=1,p=4", "OK"));
  EXPECT_EQ(h.run("a=p,i=1,C=1,p=7"), reply("i=1,p=7", "OK"));
  // Repeating p=7 replaces the placement instead of adding one. That gives four: the one without
  // an id, then 3, 4 and 7.
  EXPECT_EQ(h.run("a=p,i=1,C=1,p=7"), reply("i=1,p=7", "OK"));
  EXPECT_EQ(h.x, 4);
  EXPECT_EQ(h.y, 4);
  EXPECT_EQ(h.storage.placements.size(), 4u);
  EXPECT_EQ(gs::ImageStorage::placementCount(*h.storage.imageById(1)), 4u);

  // Placements without an id are numbered internally, one after the other.
  EXPECT_EQ(h.run("a=p,i=1,C=1"), reply("i=1", "OK"));
  EXPECT_TRUE(h.storage.placements.contains({{gs::PlacementId::Kind::internal, 0}, 1}));
  EXPECT_TRUE(h.storage.placements.contains({{gs::PlacementId::Kind::internal, 1}, 1}));

  struct Case {
    std::string body, want;
  };
  // A request without an image id fails without a reply. Naming itself as parent counts as such
  // only for a placement that exists: p=8 was never stored, so its parent is not found, while p=4
  // is refused as its own parent.
  const Case errors[] = {
      {"a=p", ""},
      {"a=p,i=9", reply("i=9", "ENOENT: image not found")},
      {"a=p,i=1,U=1,P=1", reply("i=1", "EINVAL: virtual placement cannot refer to a parent")},
      {"a=p,i=1,P=5,p=8", reply("i=1,p=8", "ENOPARENT: parent image not found")},
      {"a=p,i=1,P=1,Q=99,p=8", reply("i=1,p=8", "ENOPARENT: parent placement not found")},
      {"a=p,i=1,P=1,Q=8,p=8", reply("i=1,p=8", "ENOPARENT: parent placement not found")},
      {"a=p,i=1,P=1,Q=4,p=4", reply("i=1,p=4", "EINVAL: placement cannot be its own parent")},
      {"a=p,i=1,P=1,Q=4,p=3", reply("i=1,p=3", "ECYCLE: parent chain creates a cycle")},
  };
  // p=3 is virtual and p=4 is relative to it: making 3 a child of 4 cycles.
  for (const auto& c : errors) EXPECT_EQ(h.run(c.body), c.want) << c.body;
}

TEST(GraphicsPlacement, ParentChainsAndOrphans) {
  Host h;
  ASSERT_EQ(h.put(1, 10, 20), reply("i=1", "OK"));
  ASSERT_EQ(h.put(2, 10, 20), reply("i=2", "OK"));
  // 5 is created before 3, so choosing 3 below shows that neither age nor the placement without an
  // external id decides.
  EXPECT_EQ(h.run("a=p,i=2,C=1,p=5"), reply("i=2,p=5", "OK"));
  EXPECT_EQ(h.run("a=p,i=2,C=1,p=3"), reply("i=2,p=3", "OK"));
  EXPECT_EQ(h.run("a=p,i=2,C=1"), reply("i=2", "OK"));
  // Without a parent placement id the external id 3 is preferred.
  EXPECT_EQ(h.run("a=p,i=1,P=2,p=10"), reply("i=1,p=10", "OK"));
  const auto& rel = std::get<gs::Placement::Relative>(h.storage.placements.at({{gs::PlacementId::Kind::external, 10}, 1}).location);
  EXPECT_EQ(rel.parent.placement_id.number, 3u);

  // Seven links below p=10 are accepted; the eighth's child is too deep.
  for (std::uint32_t p = 11; p <= 17; ++p) {
    EXPECT_EQ(h.run("a=p,i=1,P=1,Q=" + std::to_string(p - 1) + ",p=" + std::to_string(p)),
              reply("i=1,p=" + std::to_string(p), "OK"));
  }
  EXPECT_EQ(h.run("a=p,i=1,P=1,Q=17,p=18"), reply("i=1,p=18", "ETOODEEP: parent chain too deep"));

  // Removing the root placement takes the whole chain with it.
  EXPECT_EQ(h.run("a=d,d=i,i=2,p=3"), "");
  for (const auto& [k, p] : h.storage.placements) EXPECT_EQ(k.image_id, 2u);
  EXPECT_EQ(gs::ImageStorage::placementCount(*h.storage.imageById(1)), 0u);
}

TEST(GraphicsPlacement, Geometry) {
  Host h;
  gi::Image img;
  img.width = 100;
  img.height = 50;
  gs::Placement p;
  p.columns = 5;
  // Five columns of 10 pixels give a width of 50. The height follows the image's ratio, 50 x 50 /
  // 100 = 25, and 25 pixels at 20 per row round up to 2 rows. A row count set explicitly overrides
  // that.
  EXPECT_EQ(p.pixelSize(img, h.geo).width, 50u);
  EXPECT_EQ(p.pixelSize(img, h.geo).height, 25u);
  EXPECT_EQ(p.gridSize(img, h.geo).cols, 5u);
  EXPECT_EQ(p.gridSize(img, h.geo).rows, 2u);
  p.rows = 7;
  EXPECT_EQ(p.gridSize(img, h.geo).rows, 7u);
  // A cell width of 0 keeps offsets and gives no rectangle.
  gs::Geometry narrow = h.geo;
  // 40 pixels over 80 columns divide down to a cell width of 0, a divisor the size calculation has
  // to avoid.
  narrow.width_px = 40;
  gs::Placement q;
  q.x_offset = 33;
  EXPECT_EQ(q.cellOffset(narrow).width, 33u);
  EXPECT_EQ(q.gridSize(img, narrow).cols, 0u);
  // The start of the source is clamped to the image width of 100, which leaves a width of 0
  // instead of one that wraps below zero.
  q.source_x = 1000;
  EXPECT_EQ(q.sourceRect(img).x, 100u);
  EXPECT_EQ(q.sourceRect(img).width, 0u);
}

TEST(GraphicsPlacement, ScrollWithinMarginsClipsAndReanchors) {
  Host h(20, 10);
  h.geo.top = 2;
  h.geo.bottom = 7;
  ASSERT_EQ(h.put(1, 10, 60), reply("i=1", "OK"));  // 1 x 3 cells
  ASSERT_EQ(h.put(2, 10, 20), reply("i=2", "OK"));  // 1 x 1 cell
  // Sets the cursor first because a placement is anchored there. The check accepts any reply,
  // errors included, so the lookups below are what prove that the placements exist.
  auto at = [&](std::uint16_t x, std::uint16_t y, const std::string& body) {
    h.x = x;
    h.y = y;
    EXPECT_EQ(h.run(body).substr(0, 3), "\033_G");
  };
  at(0, 2, "a=p,i=1,p=1,C=1");  // top row of the region, wholly inside
  at(1, 6, "a=p,i=1,p=2,C=1");  // reaches past the bottom margin
  at(2, 2, "a=p,i=2,p=3,C=1");  // 1-row image in the top row
  // Scrolls rows 2 to 7 up by one. The first image loses its top cell row, 20 of 60 pixels, and
  // stays anchored at row 2 with 40 left. The second covers rows 6 to 8, past the margin, so it is
  // neither moved nor cut. The third has nothing left and is removed.
  auto sm = h.storage.scrollMarginsBegin(h.pages, h.geo, -1, gs::ScrollOp::in_place);
  sm.end();
  const auto& p1 = h.storage.placements.at({{gs::PlacementId::Kind::external, 1}, 1});
  EXPECT_EQ(p1.source_y, 20u);
  EXPECT_EQ(p1.source_height, 40u);
  EXPECT_EQ(*gs::screenRow(h.pages, *p1.pin()), 2u);
  const auto& p2 = h.storage.placements.at({{gs::PlacementId::Kind::external, 2}, 1});
  EXPECT_EQ(*gs::screenRow(h.pages, *p2.pin()), 6u);
  EXPECT_EQ(p2.source_height, 0u);
  EXPECT_FALSE(h.storage.placements.contains({{gs::PlacementId::Kind::external, 3}, 2}));
}

// ---- deletion ------------------------------------------------------------------------

TEST(GraphicsDelete, Selectors) {
  struct Case {
    const char* body;
    std::vector<std::uint32_t> placements_left;  // external placement ids
    std::vector<std::uint32_t> images_left;
  };
  // Images 1..3 (1 x 1 cell); placements: p=1 of image 1 at (0,0) z=0,
  // p=2 of image 2 at (3,3) z=-1, p=3 of image 3 at (3,3) z=2, p=4 virtual
  // of image 3 z=2; image 4 is never shown. Image 1 is numbered 5.
  const Case cases[] = {
      {"a=d", {4}, {1, 2, 3, 4}},
      {"a=d,d=A", {4}, {3, 4}},  // image 4 was never placed: kept
      {"a=d,d=i,i=3", {1, 2}, {1, 2, 3, 4}},
      {"a=d,d=I,i=3", {1, 2}, {1, 2, 4}},
      {"a=d,d=I,i=4,p=9", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a=d,d=I,i=4", {1, 2, 3, 4}, {1, 2, 3}},
      {"a=d,d=N,I=5", {2, 3, 4}, {2, 3, 4}},
      {"a=d,d=P,x=1,y=1", {2, 3, 4}, {2, 3, 4}},
      {"a=d,d=p,x=0,y=1", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a=d,d=q,x=4,y=4,z=-1", {1, 3, 4}, {1, 2, 3, 4}},
      {"a=d,d=r,x=10,y=5", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a=d,d=R,x=1,y=3", {}, {4}},
      {"a=d,d=x,x=4", {1, 4}, {1, 2, 3, 4}},
      {"a=d,d=Y,y=1", {2, 3, 4}, {2, 3, 4}},
      {"a=d,d=z,z=2", {1, 2, 4}, {1, 2, 3, 4}},
      {"a=d,d=C", {2, 3, 4}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    kel::test::LogCapture log;
    Host h;
    for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(h.put(id, 10, 20).empty(), false);
    // Set directly because a transmission may not give both an id and a number.
    h.storage.imageById(1)->number = 5;
    h.run("a=p,i=1,p=1,C=1");
    h.x = h.y = 3;
    h.run("a=p,i=2,p=2,C=1,z=-1");
    h.run("a=p,i=3,p=3,C=1,z=2");
    h.run("a=p,i=3,p=4,U=1,z=2");
    // Brings the cursor home so that d=C finds placement 1 and not the two at (3,3).
    h.x = h.y = 0;
    EXPECT_EQ(h.run(c.body), "") << c.body;
    std::vector<std::uint32_t> ps, is;
    for (const auto& [k, p] : h.storage.placements) ps.push_back(k.placement_id.number);
    for (const auto& [id, img] : h.storage.images) is.push_back(id);
    // Sorted so that the comparison does not depend on the order in which the maps are walked.
    std::sort(ps.begin(), ps.end());
    std::sort(is.begin(), is.end());
    EXPECT_EQ(ps, c.placements_left) << c.body;
    EXPECT_EQ(is, c.images_left) << c.body;
  }
  kel::test::LogCapture log;
  // A fresh host without images: these five commands are rejected or find nothing, and the exact
  // list also proves that each logs a single line, in order.
  Host h;
  h.run("a=d,d=p,x=0,y=1");
  h.run("a=d,d=x");
  h.run("a=d,d=y");
  h.run("a=d,d=f");
  h.run("a=d,d=f,i=3");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "kitty_gfx: delete intersect cell coords must be at least 1",
                             "kitty_gfx: delete column must be greater than zero",
                             "kitty_gfx: delete row must be greater than zero",
                             "kitty_gfx: delete animation frames requires image id or number",
                             "kitty_gfx: delete animation frames for unknown image id=3 number=0",
                         }));
}

TEST(GraphicsDelete, ClearScreenAndEraseHistory) {
  // 2J: visible placements and every unplaced image go; 3J: placements in
  // the scrollback go and every image stays.
  Host h(10, 4);
  ASSERT_FALSE(h.put(1, 10, 20).empty());  // shown, scrolls into history
  ASSERT_FALSE(h.put(2, 10, 20).empty());  // shown on screen
  ASSERT_FALSE(h.put(3, 10, 20).empty());  // never shown
  h.run("a=p,i=1,C=1");
  // Six new rows on a screen of four push the row holding placement 1 into the history. Image 2 is
  // then placed on the visible part.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.pages.grow());
  h.y = 1;
  h.run("a=p,i=2,C=1");

  h.storage.eraseHistory(h.pages);
  EXPECT_EQ(h.storage.placements.size(), 1u);
  EXPECT_EQ(h.storage.images.size(), 3u);

  // Shows image 1 again, which works because erasing the history kept its data. Both shown images
  // and the unplaced image 3 then go, so no bytes remain counted.
  h.run("a=p,i=1,C=1");
  h.storage.clearScreen(h.pages, h.geo);
  EXPECT_TRUE(h.storage.placements.empty());
  EXPECT_TRUE(h.storage.images.empty());
  EXPECT_EQ(h.storage.total_bytes, 0u);
}

TEST(GraphicsDelete, GarbagePinsAreReaped) {
  Host h(10, 4);
  // No scrollback is allowed, so growing by 2000 rows and erasing the history leaves the first
  // placement pointing at a row that no longer exists.
  h.pages.limits().lines.explicit_ = 0;
  ASSERT_FALSE(h.put(1, 10, 20).empty());
  h.run("a=p,i=1,C=1");
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(h.pages.grow());
  h.pages.eraseHistory();
  // Displaying again is what clears out the dead placement. Without that the map would hold two
  // entries and the image's count would be 2, which would keep the image from ever counting as
  // unplaced.
  EXPECT_EQ(h.run("a=p,i=1,C=1,p=2"), reply("i=1,p=2", "OK"));
  EXPECT_EQ(h.storage.placements.size(), 1u);
  EXPECT_EQ(gs::ImageStorage::placementCount(*h.storage.imageById(1)), 1u);
}

}  // namespace graphics_storage_test
