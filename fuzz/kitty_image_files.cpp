// The kitty graphics readers of a file or shared memory object that a
// program in the pane names, fed the object's bytes. An input is a header
// of eight bytes and the object's bytes:
//
//   0     how the object is named: bit 0-1 the medium (0 and 1 a file,
//         2 a temporary file, 3 shared memory), bit 2 a temporary file's
//         name lacks "tty-graphics-protocol", bit 3 the temporary
//         directory is the scratch one (else none is configured)
//   1     the format (rgb, rgba, png, gray alpha, gray, by value mod 5);
//         bit 7 zlib compression
//   2-3   offset, little-endian
//   4-5   size, little-endian (0: what is left of the object)
//   6, 7  width and height
//
// Invariants: what a reader returns is exactly the slice of the object's
// bytes its offset and size name; a temporary file that was read is gone
// afterwards, and so is every shared memory object the reader opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "terminal/protocols/kitty/graphics_image.h"

namespace {

using fuzz_support::require;
using Transmission = kel::terminal::kitty::graphics_image::Transmission;

std::uint32_t u16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }

void checkSlice(const std::vector<std::uint8_t>& got, std::string_view object, const Transmission& t) {
  // A file read from past its end (whole, with no size given) is empty.
  if (t.offset >= object.size()) {
    require(got.empty(), "nothing is read from past the object's end");
    return;
  }
  const std::size_t len = t.size != 0 ? t.size : got.size();
  require(got.size() == len && len <= object.size() - t.offset, "a read is the slice its size names");
  require(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) == object.substr(t.offset, len),
          "a read returns the object's own bytes");
}

void sharedMemory(std::string_view object, const Transmission& t) {
  const std::string name = "/kel-fuzz-" + std::to_string(::getpid());
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  require(fd >= 0, "shared memory object");
  std::size_t done = 0;
  while (done < object.size()) {
    const ssize_t n = ::write(fd, object.data() + done, object.size() - done);
    require(n > 0, "shared memory written");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto got = kel::terminal::kitty::graphics_image::readSharedMemory(name, t);
  const int again = ::shm_open(name.c_str(), O_RDONLY, 0);
  const bool left = again >= 0;
  if (left) ::close(again);
  ::shm_unlink(name.c_str());
  // The name is valid and the object exists, so the reader opened it.
  require(!left, "a shared memory object the reader opened is unlinked");
  if (got) checkSlice(*got, object, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  Transmission t;
  const std::uint8_t how = data[0];
  t.format = static_cast<Transmission::Format>((data[1] & 0x7f) % 5);
  t.compression = (data[1] & 0x80) ? Transmission::Compression::zlib_deflate : Transmission::Compression::none;
  t.offset = u16(data + 2);
  t.size = u16(data + 4);
  t.width = data[6];
  t.height = data[7];
  const std::string_view object = fuzz_support::text(data + 8, size - 8);
  const unsigned medium = how & 3;
  if (medium == 3) {
    t.medium = Transmission::Medium::shared_memory;
    sharedMemory(object, t);
    return 0;
  }
  const bool temporary = medium == 2;
  t.medium = temporary ? Transmission::Medium::temporary_file : Transmission::Medium::file;
  const std::string path = s.file((how & 4) ? "image.rgba" : "tty-graphics-protocol-image");
  fuzz_support::writeFile(path, object);
  std::optional<std::string> temp_dir;
  if (temporary) temp_dir = (how & 8) ? s.path() : std::string();
  auto got = kel::terminal::kitty::graphics_image::readFile(path, t, temp_dir);
  if (!got) return 0;
  checkSlice(*got, object, t);
  if (temporary) require(::access(path.c_str(), F_OK) != 0, "a temporary file read is deleted");
  return 0;
}
