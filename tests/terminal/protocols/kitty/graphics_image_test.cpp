/*
 * Exercises the path from a transmit command to a finished image: init checks the medium and takes
 * the first bytes, addData appends more, and complete inflates, checks the length and hands over
 * the pixels. Most tests build a command directly, without the parser, and compare the reply text
 * of the first step that fails. Limits passed to init decide which media may be read, and they
 * start out as direct data only. Files and shared memory objects are real ones, so tests also
 * check what remains on disk afterwards.
 */
#include "terminal/protocols/kitty/graphics_image.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <string>
#include <vector>

#include "support/temp_home.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/kitty/graphics_pixel.h"
#include "terminal/primitives/parser_log.h"

namespace gc = kel::terminal::kitty::graphics_command;
namespace gi = kel::terminal::kitty::graphics_image;
namespace gp = kel::terminal::kitty::graphics_pixel;
namespace gx = kel::terminal::kitty::graphics_exec;
using kel::Error;
using Format = gc::Transmission::Format;
using Medium = gc::Transmission::Medium;

namespace graphics_image_test {

// Discards parser log output while it lives, then puts the earlier sink back.
struct Quiet {
  kel::terminal::parser_log::Sink old;
  Quiet() { old = kel::terminal::parser_log::setSink([](auto, auto, auto) {}); }
  ~Quiet() { kel::terminal::parser_log::setSink(old); }
};

gc::Command transmit(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data,
                     Format f = Format::rgba, bool zlib = false, Medium m = Medium::direct) {
  gc::Transmission t;
  t.image_id = 1;
  t.width = w;
  t.height = h;
  t.format = f;
  t.medium = m;
  if (zlib) t.compression = gc::Transmission::Compression::zlib_deflate;
  gc::Command c;
  c.control = gc::Transmit{t};
  c.data = std::move(data);
  return c;
}

// The reply text a load ends with: "OK" or the error text.
std::string_view load(const gc::Command& cmd, bool as_frame = false,
                      const gi::Limits& limits = gi::Limits::directOnly()) {
  auto li = gi::LoadingImage::init(cmd, limits);
  if (!li) return gx::errorText(li.error());
  // The frame context has to be set between init and complete, because complete is the step that
  // judges the length: a frame tolerates surplus bytes, a plain image does not.
  if (as_frame) li->frame = gi::LoadingImage::FrameContext{};
  auto img = li->complete();
  if (!img) return gx::errorText(img.error());
  return "OK";
}

std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& in) {
  // compress reads n as the room available and overwrites it with the bytes written, so the buffer
  // starts at the worst-case size and shrinks afterwards.
  uLongf n = compressBound(in.size());
  std::vector<std::uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

TEST(GraphicsImage, LengthAndDimensionChecks) {
  Quiet q;
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    Format f;
    bool frame;
    std::string_view want;
  };
  // The expected length is width x height x bytes per pixel, so 2 x 2 needs 16 bytes as rgba, 12
  // as rgb, 8 as gray_alpha and 4 as gray. A frame that is one byte short gets a different error
  // code than an image. The side limit is inclusive: 10000 passes and 10001 fails even though its
  // byte count is right.
  const Case cases[] = {
      {2, 2, 16, Format::rgba, false, "OK"},
      {2, 2, 15, Format::rgba, false, "EINVAL: invalid data"},
      {2, 2, 17, Format::rgba, false, "EINVAL: invalid data"},
      {2, 2, 15, Format::rgba, true, "ENODATA: insufficient data"},
      {2, 2, 17, Format::rgba, true, "OK"},
      {2, 2, 12, Format::rgb, false, "OK"},
      {2, 2, 8, Format::gray_alpha, false, "OK"},
      {2, 2, 4, Format::gray, false, "OK"},
      {10000, 1, 40000, Format::rgba, false, "OK"},
      {10001, 1, 40004, Format::rgba, false, "EINVAL: dimensions too large"},
      {1, 10001, 40004, Format::rgba, false, "EINVAL: dimensions too large"},
      {0, 2, 0, Format::rgba, false, "EINVAL: dimensions required"},
      {2, 2, 16, Format::png, false, "EINVAL: unsupported format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(transmit(c.w, c.h, std::vector<std::uint8_t>(c.bytes, 7), c.f), c.frame), c.want)
        << c.w << "x" << c.h << " " << c.bytes;
  }
}

TEST(GraphicsImage, FrameSurplusIsCutAndOwnDataIsFrameOne) {
  // 17 bytes are one more than 2 x 2 rgba needs; the frame context set below makes complete cut
  // the last one.
  auto li = gi::LoadingImage::init(transmit(2, 2, std::vector<std::uint8_t>(17, 9)), {});
  ASSERT_TRUE(li);
  li->frame = gi::LoadingImage::FrameContext{};
  auto img = li->complete();
  ASSERT_TRUE(img);
  auto f1 = img->frameData(1);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->size(), 16u);
  // Frame numbers start at 1, which is the image's own data. Without an animation there is no
  // frame 2, and 0 is not a frame.
  EXPECT_FALSE(img->frameData(0));
  EXPECT_FALSE(img->frameData(2));
  // The collected bytes have left the loader, so it cannot be completed a second time with the
  // same data.
  EXPECT_TRUE(li->data.empty());
}

TEST(GraphicsImage, UnknownFormatAndPngByMedium) {
  // Four bytes are the right length for one rgba pixel, so only the unknown-format flag can cause
  // the refusal.
  auto cmd = transmit(1, 1, {1, 2, 3, 4});
  cmd.transmission()->format_unknown = true;
  EXPECT_EQ(load(cmd), "EINVAL: unsupported format");
  for (Medium m : {Medium::file, Medium::temporary_file, Medium::shared_memory}) {
    // The medium is judged before the format: png sent directly is an unsupported format, but here
    // the medium is named.
    EXPECT_EQ(load(transmit(1, 1, {'/', 'x'}, Format::png, false, m)), "EINVAL: unsupported medium");
    EXPECT_EQ(load(transmit(1, 1, {'/', 'x'}, Format::rgba, false, m)),
              "EINVAL: unsupported medium");
  }
}

// With the limits every terminal of the system uses, a request naming an
// existing file by any non-direct medium neither reads nor deletes it.
TEST(GraphicsImage, NamedFilesAreNeverTouched) {
  Quiet q;
  kel::test::TempDir dir;
  const std::string path = dir.file("tty-graphics-protocol-1");
  // Name and size would suit a 2 x 2 rgba load, so the refusal cannot come from either of them.
  kel::test::writeFile(path, std::string(16, 'x'));
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  for (Medium m : {Medium::file, Medium::temporary_file, Medium::shared_memory}) {
    auto cmd = transmit(2, 2, std::vector<std::uint8_t>(path.begin(), path.end()), Format::rgba,
                        false, m);
    EXPECT_EQ(load(cmd), "EINVAL: unsupported medium");
  }
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Reading the file here comes after the second stat, so the test's own access cannot disturb the
  // access times it compares.
  EXPECT_EQ(kel::test::readFile(path), std::string(16, 'x'));
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

// Where limits allow them (no terminal of this system does), files and
// temporary files are read under their checks.
TEST(GraphicsImage, FileMediaWhenAllowed) {
  Quiet q;
  kel::test::TempDir dir;
  gi::Limits open;
  open.file = true;
  open.temporary_file = {true, dir.path()};
  auto fileCmd = [](const std::string& p, Medium m) {
    return transmit(2, 2, std::vector<std::uint8_t>(p.begin(), p.end()), Format::rgba, false, m);
  };
  const std::string pixels(16, 'x');

  const std::string named = dir.file("tty-graphics-protocol-1");
  kel::test::writeFile(named, pixels);
  // The plain read has to come first, since the temporary-file load of the same path removes it.
  EXPECT_EQ(load(fileCmd(named, Medium::file), false, open), "OK");
  EXPECT_EQ(kel::test::readFile(named), pixels);  // a plain file is kept
  EXPECT_EQ(load(fileCmd(named, Medium::temporary_file), false, open), "OK");
  EXPECT_NE(access(named.c_str(), F_OK), 0);  // a temporary file is deleted

  // The name lacks the tty-graphics-protocol marker. The file lies in the permitted directory and
  // has the right size, so the name alone gets it refused, and a refused file is not deleted.
  const std::string picture = dir.file("picture");
  kel::test::writeFile(picture, pixels);
  EXPECT_EQ(load(fileCmd(picture, Medium::temporary_file), false, open),
            "EINVAL: temporary file not named correctly");
  EXPECT_EQ(kel::test::readFile(picture), pixels);

  // Here the name is right but the location is wrong: the permitted directory is changed to one
  // that does not hold the file. The process id keeps parallel runs from sharing a path.
  gi::Limits elsewhere = open;
  elsewhere.temporary_file.directory = "/nonexistent-kel-dir";
  kel::test::TempDir other;
  const std::string outside = "/var/tmp/tty-graphics-protocol-kel-" + std::to_string(getpid());
  kel::test::writeFile(outside, pixels);
  EXPECT_EQ(load(fileCmd(outside, Medium::temporary_file), false, elsewhere),
            "EINVAL: temporary file not in temp dir");
  EXPECT_EQ(kel::test::readFile(outside), pixels);
  std::remove(outside.c_str());

  const std::string link = dir.file("tty-graphics-protocol-env");
  // The link itself has a permitted name and directory, so this refusal depends on where it leads.
  // A directory and a missing path end in the same error.
  ASSERT_EQ(symlink("/proc/self/environ", link.c_str()), 0);
  EXPECT_EQ(load(fileCmd(link, Medium::temporary_file), false, open), "EINVAL: invalid data");
  EXPECT_EQ(load(fileCmd(dir.path(), Medium::file), false, open), "EINVAL: invalid data");
  EXPECT_EQ(load(fileCmd(dir.file("missing"), Medium::file), false, open), "EINVAL: invalid data");
  // std::string keeps its length around the zero byte, so the whole payload reaches the loader,
  // while a C path function would stop after the first character.
  std::string with_zero = named;
  with_zero[1] = '\0';
  EXPECT_EQ(load(fileCmd(with_zero, Medium::file), false, open), "EINVAL: invalid data");

  // Size and offset select a window of the file.
  const std::string big = dir.file("big");
  // The file has 4 + 16 + 4 = 24 bytes, and offset 4 with size 16 selects exactly the pixels. With
  // size 40 only 20 bytes follow the offset, which satisfies neither the request nor the 16 bytes
  // the image needs.
  kel::test::writeFile(big, std::string(4, 'a') + pixels + "tail");
  auto windowed = fileCmd(big, Medium::file);
  windowed.transmission()->offset = 4;
  windowed.transmission()->size = 16;
  EXPECT_EQ(load(windowed, false, open), "OK");
  windowed.transmission()->size = 40;
  EXPECT_EQ(load(windowed, false, open), "EINVAL: invalid data");
}

TEST(GraphicsImage, ZlibPayloads) {
  Quiet q;
  std::vector<std::uint8_t> pixels(2 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto z = deflate(pixels);

  auto li = gi::LoadingImage::init(transmit(2, 3, z, Format::rgba, true), {});
  ASSERT_TRUE(li);
  auto img = li->complete();
  ASSERT_TRUE(img);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(img->data), pixels);
  // The finished image holds plain pixels, so its compression mark must be cleared or a later
  // reader would inflate them again.
  EXPECT_EQ(img->compression, gc::Transmission::Compression::none);

  // A stream must end exactly where the payload ends: one extra byte fails although the pixels
  // themselves inflate completely.
  auto trailing = z;
  trailing.push_back(0);
  EXPECT_EQ(load(transmit(2, 3, trailing, Format::rgba, true)), "EINVAL: decompression failed");
  auto cut = z;
  // A zlib stream ends in a four-byte checksum, so dropping three bytes leaves the pixel data
  // whole and damages only that trailer.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(load(transmit(2, 3, cut, Format::rgba, true)), "EINVAL: decompression failed");
  EXPECT_EQ(load(transmit(2, 3, {1, 2, 3, 4}, Format::rgba, true)), "EINVAL: decompression failed");

  // Without a usable hint the buffer doubles until the output fits.
  std::vector<std::uint8_t> big(1 << 20, 0x5a);
  auto out = gi::inflateZlib(deflate(big), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, big);
}

TEST(GraphicsImage, DirectChunksAppend) {
  auto li = gi::LoadingImage::init(transmit(2, 2, std::vector<std::uint8_t>(8, 1)), {});
  ASSERT_TRUE(li);
  // An empty chunk is accepted and adds nothing: 8 + 0 + 8 bytes give the 16 that the image needs.
  ASSERT_TRUE(li->addData(std::vector<std::uint8_t>{}));
  ASSERT_TRUE(li->addData(std::vector<std::uint8_t>(8, 2)));
  auto img = li->complete();
  ASSERT_TRUE(img);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(img->data).size(), 16u);
}

TEST(GraphicsPixel, ConversionToRgba) {
  auto rgb = gp::rgbaFromFormat(Format::rgb, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(rgb);
  // Formats without alpha become opaque with 255, gray is copied into all three colours, and
  // gray_alpha keeps its own alpha.
  EXPECT_EQ(*rgb, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  auto gray = gp::rgbaFromFormat(Format::gray, std::vector<std::uint8_t>{9});
  ASSERT_TRUE(gray);
  EXPECT_EQ(*gray, (std::vector<std::uint8_t>{9, 9, 9, 255}));
  auto ga = gp::rgbaFromFormat(Format::gray_alpha, std::vector<std::uint8_t>{9, 100});
  ASSERT_TRUE(ga);
  EXPECT_EQ(*ga, (std::vector<std::uint8_t>{9, 9, 9, 100}));
  auto rgba = gp::rgbaFromFormat(Format::rgba, std::vector<std::uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(rgba);
  EXPECT_EQ(*rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(GraphicsImage, SharedMemoryWhenAllowed) {
  Quiet q;
  gi::Limits open;
  open.shared_memory = true;
  const std::string name = "/kel-test-shm-" + std::to_string(getpid());
  // O_EXCL makes creation fail if the name still exists, so each object must be unlinked before
  // the next call. The assertions leave only this lambda, not the test.
  auto make = [&](std::size_t bytes) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
  };
  auto cmd = [&](std::uint32_t offset) {
    auto c = transmit(2, 2, std::vector<std::uint8_t>(name.begin(), name.end()), Format::rgba,
                      false, Medium::shared_memory);
    c.transmission()->offset = offset;
    return c;
  };
  auto gone = [&] {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd < 0;
  };
  make(20);
  // Offset 4 of 20 bytes leaves the 16 needed. Offset 21 lies past the end. The object is unlinked
  // after failed loads as well as after the good one.
  EXPECT_EQ(load(cmd(4), false, open), "OK");
  EXPECT_TRUE(gone());
  make(20);
  EXPECT_EQ(load(cmd(21), false, open), "EINVAL: invalid data");
  EXPECT_TRUE(gone());
  make(20);
  EXPECT_EQ(load(cmd(8), false, open), "EINVAL: invalid data");  // 12 bytes left of 16
  EXPECT_TRUE(gone());
  EXPECT_EQ(load(cmd(0), false, open), "EINVAL: invalid data");  // no such object
  auto slash = transmit(2, 2, {'/'}, Format::rgba, false, Medium::shared_memory);
  EXPECT_EQ(load(slash, false, open), "EINVAL: invalid data");
}

// The executor lowers a load's byte cap to what the screen's storage may
// hold: neither collected nor inflated data can pass it.
TEST(GraphicsImage, LoadCapBoundsCollectedAndInflatedBytes) {
  Quiet q;
  // The 16,000,000 zero bytes deflate to far less than this cap, so init accepts them and the cap
  // takes effect only during inflation, in complete.
  constexpr std::size_t kStorageLimit = 10000000;
  std::vector<std::uint8_t> zeros(std::size_t{2000} * 2000 * 4, 0);  // 16 MB
  auto li = gi::LoadingImage::init(transmit(2000, 2000, deflate(zeros), Format::rgba, true), {},
                                   kStorageLimit);
  ASSERT_TRUE(li);
  auto img = li->complete();
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error(), Error::DecompressionFailed);

  li = gi::LoadingImage::init(transmit(1000, 1000, std::vector<std::uint8_t>(4000000, 1)), {},
                              kStorageLimit);
  ASSERT_TRUE(li);
  // 4,000,000 + 6,000,000 bytes reach the cap exactly and are accepted, although the image needs
  // only the first part. While collecting, the cap counts and not the image's size.
  ASSERT_TRUE(li->addData(std::vector<std::uint8_t>(kStorageLimit - 4000000, 1)));
  auto over = li->addData(std::vector<std::uint8_t>(1, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::InvalidData);
  EXPECT_EQ(li->data.size(), kStorageLimit);  // what was collected stays

  // The first payload is held to the cap too: 11 bytes against 10 fail in init, before any chunk
  // is added.
  auto too_big = gi::LoadingImage::init(transmit(1, 1, std::vector<std::uint8_t>(11, 1)), {}, 10);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), Error::InvalidData);
}

}  // namespace graphics_image_test
