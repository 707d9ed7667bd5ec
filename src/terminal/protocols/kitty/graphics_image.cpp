/*
 * Turns a transmission command into a finished Image. init gathers the payload from the command, a
 * file or shared memory into a LoadingImage, addData appends further chunks of direct data, and
 * complete inflates the bytes, checks their length against the dimensions and moves the result
 * out. Whatever the source, the bytes land in one buffer bounded by max_bytes and kMaxImageBytes,
 * so complete need not know where they came from. Details such as errno names go to the log, while
 * callers get only an Error to turn into a reply.
 */
#include "terminal/protocols/kitty/graphics_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/errno_error.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_image {
namespace {

// The pixel bytes an uncompressed, non-PNG image of its dimensions needs; 0
// when that is not known or the dimensions are out of range.
std::size_t rawLength(const Image& image) {
  // The length of compressed or PNG data does not follow from its dimensions.
  if (image.compression != Transmission::Compression::none || image.format == Transmission::Format::png)
    return 0;
  if (image.width == 0 || image.width > kMaxDimension || image.height == 0 || image.height > kMaxDimension)
    return 0;
  // Widening the width first makes the whole product a size_t computation, so it does not wrap at
  // 32 bits.
  return std::size_t{image.width} * image.height * Transmission::formatBpp(image.format);
}

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::string_view kZlibScope = "wuffs_zlib";
constexpr std::string_view kDefaultScope = "libkel";

// Direct data arrives inside the command and reads nothing from the system, so no setting governs
// it.
bool mediumAllowed(Transmission::Medium m, const Limits& limits) {
  switch (m) {
    case Transmission::Medium::direct: return true;
    case Transmission::Medium::file: return limits.file;
    case Transmission::Medium::temporary_file: return limits.temporary_file.enabled;
    case Transmission::Medium::shared_memory: return limits.shared_memory;
  }
  return false;
}

// "NOENT" for ENOENT: the symbolic errno name without its leading E.
std::string errnoName(int err) {
  // The call returns null for a number it does not know; the log then shows the number itself.
  const char* n = strerrorname_np(err);
  if (n == nullptr) return std::to_string(err);
  return n[0] == 'E' ? std::string(n + 1) : std::string(n);
}

// The "error.<Name>" text of a failed file call, named from the error table.
std::string errorText(Error e) { return "error." + std::string(errorName(e)); }

std::string errorOf(int err) {
  static constexpr errno_error::Override kOverrides[] = {{ENOMEM, Error::OutOfMemory}};
  Error e = errno_error::fromErrno(errno_error::Family::open, err, kOverrides);
  // The image loader names only the failures a user can act on.
  switch (e) {
    case Error::FileNotFound:
    case Error::AccessDenied:
    case Error::IsDir:
    case Error::NotDir:
    case Error::NameTooLong:
    case Error::SymLinkLoop:
    case Error::OutOfMemory: return errorText(e);
    default: return errorText(Error::Unexpected);
  }
}

// Names the kinds that readFile refuses; a regular file never gets here.
std::string_view kindName(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "sym_link";
  if (S_ISCHR(m)) return "character_device";
  if (S_ISBLK(m)) return "block_device";
  if (S_ISFIFO(m)) return "named_pipe";
  if (S_ISSOCK(m)) return "unix_domain_socket";
  return "unknown";
}

// A matching prefix is not enough, the match must end at a separator: "/tmp/x" and "/tmp" itself
// are in "/tmp", but "/tmpfoo/x" is not, since its character after the prefix is 'f'. The size
// comparison comes first and keeps the index in range.
bool isPathInDir(std::string_view path, std::string_view dir) {
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

// The path has already been resolved by the kernel, while the configured directory may lead
// through a symbolic link. It is therefore compared as given and then again in its resolved form;
// without the second try, files in a linked directory would be refused.
bool isPathInTempDir(std::string_view path, const std::optional<std::string>& dir) {
  if (isPathInDir(path, "/tmp") || isPathInDir(path, "/dev/shm")) return true;
  if (!dir || dir->empty()) return false;
  if (isPathInDir(path, *dir)) return true;
  char real[PATH_MAX];
  return ::realpath(dir->c_str(), real) != nullptr && isPathInDir(path, real);
}

// Reads all of `fd` from its position, at most `cap` bytes; false when the
// file is longer or a read fails.
bool readAll(int fd, std::size_t cap, std::vector<std::uint8_t>& out, std::string& err) {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure and the read is
      // repeated.
      if (errno == EINTR) continue;
      err = errorOf(errno);
      return false;
    }
    if (n == 0) return true;
    // Tested before the insert, so out never grows past cap. A file of exactly cap bytes passes,
    // because the read after it returns 0.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      err = errorText(Error::StreamTooLong);
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

// The file is opened first and then examined through its descriptor, so the checks and the reads
// concern the same file even if the name is redirected meanwhile. A set temp_dir marks a temporary
// file: it must lie in a temporary directory, carry the expected name part, and is deleted on
// return.
Result<std::vector<std::uint8_t>> readFile(const std::string& path, const Transmission& t,
                                           const std::optional<std::string>& temp_dir) {
  // Opened without blocking so that a named pipe cannot stall the terminal;
  // only regular files are read below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    parser_log::warn(kLogScope, "failed to open image file: {}", errorOf(errno));
    return fail(Error::InvalidData);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The real path of the file actually opened, not of the name given.
  char real[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t rn = ::readlink(link.c_str(), real, sizeof real - 1);
  if (rn < 0) {
    parser_log::warn(kLogScope, "failed to validate image file path: {}", errorOf(errno));
    return fail(Error::InvalidData);
  }
  // readlink writes no terminator, so the string is built from the returned length.
  const std::string real_path(real, static_cast<std::size_t>(rn));
  // Entries of these trees are mostly kernel interfaces and devices, not stored data. /dev/shm is
  // the exception, as it holds ordinary files in memory: "/dev/shm/a" passes and "/dev/zero" does
  // not.
  if (real_path.starts_with("/proc/") || real_path.starts_with("/sys/") ||
      (real_path.starts_with("/dev/") && !real_path.starts_with("/dev/shm/"))) {
    parser_log::warn(kLogScope, "failed to validate image file path: {}", errorText(Error::AccessDenied));
    return fail(Error::InvalidData);
  }
  // Must be declared after real_path, to which it keeps a pointer: locals are destroyed in reverse
  // order, so the unlink runs while the string still exists.
  struct Deleter {
    const std::string* path = nullptr;
    ~Deleter() {
      if (path != nullptr && ::unlink(path->c_str()) != 0) {
        parser_log::warn(kLogScope, "failed to delete temporary file: {}", errorOf(errno));
      }
    }
  } deleter;
  if (temp_dir) {
    if (!isPathInTempDir(real_path, temp_dir)) return fail(Error::TemporaryFileNotInTempDir);
    if (real_path.find("tty-graphics-protocol") == std::string::npos) {
      return fail(Error::TemporaryFileNotNamedCorrectly);
    }
    // Set only after both checks, so a file they refuse is left in place. From here on the file is
    // removed even when a later step fails.
    deleter.path = &real_path;
  }

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    parser_log::warn(kLogScope, "failed to stat file: {}", errorOf(errno));
    return fail(Error::InvalidData);
  }
  // Comes before the first read, so a pipe or device is never read from; after it the descriptor
  // can go back to blocking mode.
  if (!S_ISREG(st.st_mode)) {
    parser_log::warn(kLogScope, "file is not a regular file kind={}", kindName(st.st_mode));
    return fail(Error::InvalidData);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (t.offset != 0 && ::lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) < 0) {
    parser_log::warn(kLogScope, "failed to seek to offset {}: {}", t.offset, errorOf(errno));
    return fail(Error::InvalidData);
  }
  std::vector<std::uint8_t> out;
  std::string err;
  // A size of 0 means everything from the offset to the end of the file; otherwise exactly t.size
  // bytes have to be there.
  if (t.size == 0) {
    // Two failures travel separately here: a lack of memory leaves the function through KEL_TRY,
    // while a read error or too long a file comes back as false with its text in err.
    const bool whole = KEL_TRY(out_of_memory::attempt([&] { return readAll(fd, kMaxImageBytes, out, err); }));
    if (!whole) {
      parser_log::warn(kLogScope, "failed to read image file: {}", err);
      return fail(Error::InvalidData);
    }
    return out;
  }
  // The size comes from the client, so it is bounded before it decides how much is allocated.
  if (t.size > kMaxImageBytes) return fail(Error::InvalidData);
  KEL_TRY_VOID(out_of_memory::attempt([&] { out.resize(t.size); }));
  const posix_compat::Filled got = posix_compat::readUpTo(fd, {reinterpret_cast<char*>(out.data()), out.size()});
  // A short count without an error means the file ended early.
  if (got.count < out.size()) {
    parser_log::warn(kLogScope, "failed to read image file: {}",
                     got.error == 0 ? errorText(Error::EndOfStream) : errorOf(got.error));
    return fail(Error::InvalidData);
  }
  return out;
}

// Once the object is open, Closer removes its name on every return, failures included, so a sender
// cannot use the same object twice. A refused name or a failed open removes nothing.
Result<std::vector<std::uint8_t>> readSharedMemory(const std::string& name, const Transmission& t) {
  // A NUL inside the name would cut it short in c_str(), and a different object would be opened.
  if (name.empty() || name.size() > 255 || name == "/" || name.find('\0') != std::string::npos) {
    parser_log::warn(kLogScope, "invalid shared memory name");
    return fail(Error::InvalidData);
  }
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    parser_log::warn(kLogScope, "unable to open shared memory {}: {}", name, errnoName(errno));
    return fail(Error::InvalidData);
  }
  struct Closer {
    int fd;
    const std::string& name;
    ~Closer() {
      ::close(fd);
      ::shm_unlink(name.c_str());
    }
  } closer{fd, name};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    parser_log::warn(kLogScope, "unable to fstat shared memory {}: {}", name, errorOf(errno));
    return fail(Error::InvalidData);
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // mmap does not accept a length of 0.
  if (size == 0) return fail(Error::InvalidData);

  std::optional<std::size_t> expected;
  if (t.format != Transmission::Format::png) {
    if (t.width > kMaxDimension || t.height > kMaxDimension) return fail(Error::DimensionsTooLarge);
    expected = std::size_t{t.width} * t.height * Transmission::formatBpp(t.format);
  }
  // Keeps the subtraction below from wrapping.
  if (t.offset > size) return fail(Error::InvalidData);
  const std::size_t available = size - t.offset;
  // A given size wins. Without one, raw pixels take the length their dimensions need, so an object
  // of 20480 bytes holding a 100 by 50 RGBA image yields 20000. Compressed or PNG data takes
  // everything after the offset; as inflateZlib refuses bytes after its stream, a padded object
  // with compressed data needs an explicit size.
  std::size_t len = available;
  if (t.size != 0) len = t.size;
  else if (t.compression == Transmission::Compression::none && expected) len = *expected;
  if (len > kMaxImageBytes || len > available) return fail(Error::InvalidData);

  // Mapped from its start because mmap takes only page-aligned offsets, which t.offset need not
  // be; the offset is added to the pointer instead.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    parser_log::warn(kLogScope, "unable to mmap shared memory {}: {}", name, errorOf(errno));
    return fail(Error::InvalidData);
  }
  std::vector<std::uint8_t> out;
  // The bytes are copied so that the image outlives the mapping. Catching the allocation failure
  // here lets the mapping be released before the error is returned.
  if (!out_of_memory::attempt([&] {
    const auto* base = static_cast<const std::uint8_t*>(map) + t.offset;
    out.assign(base, base + len);
  })) {
    ::munmap(map, size);
    return fail(Error::OutOfMemory);
  }
  ::munmap(map, size);
  return out;
}

// Direct data may be just the first of several chunks, so its length is not judged here. The other
// media are read in full at once.
Result<LoadingImage> LoadingImage::init(const graphics_command::Command& cmd, const Limits& limits,
                                        std::size_t max_bytes) {
  const Transmission* t = cmd.transmission();
  if (t == nullptr) return fail(Error::InvalidData);
  if (t->format_unknown) return fail(Error::UnsupportedFormat);

  LoadingImage li;
  li.image.id = t->image_id;
  li.image.number = t->image_number;
  li.image.width = t->width;
  li.image.height = t->height;
  li.image.format = t->format;
  li.image.compression = t->compression;
  li.image.metadata = t->usage & Image::kUsageFlag;
  if (cmd.action() == graphics_command::Action::transmit_and_display) li.display = *cmd.display();
  li.quiet = cmd.quiet;
  // The smaller of the two caps governs the collected bytes and later also the inflated size.
  li.max_bytes = std::min(max_bytes, kMaxImageBytes);
  li.response = {"OK", t->image_id, t->image_number, t->placement_id, 0};
  if (limits.temporary_file.enabled) li.temporary_directory = limits.temporary_file.directory;

  if (t->medium == Transmission::Medium::direct) {
    KEL_TRY_VOID(li.addData(cmd.data));
    return li;
  }
  // This and the next test come before anything is opened, so a refused medium leaves the file or
  // shared memory object untouched.
  if (t->format == Transmission::Format::png) return fail(Error::UnsupportedMedium);
  if (!mediumAllowed(t->medium, limits)) return fail(Error::UnsupportedMedium);
  // The payload is a name here, and a NUL in it would make the C calls open something other than
  // what was sent.
  if (std::memchr(cmd.data.data(), 0, cmd.data.size()) != nullptr) {
    parser_log::warn(kLogScope, "invalid image path: BadPathName");
    return fail(Error::InvalidData);
  }
  const std::string name(reinterpret_cast<const char*>(cmd.data.data()), cmd.data.size());
  if (t->medium == Transmission::Medium::shared_memory) {
    li.data = KEL_TRY(readSharedMemory(name, *t));
  } else {
    // Only a temporary file passes the directory on, which turns on the checks of place and name
    // and the deletion in readFile. An ordinary file gets none and stays where it is.
    li.data = KEL_TRY(readFile(name, *t, t->medium == Transmission::Medium::temporary_file
                                             ? li.temporary_directory
                                             : std::nullopt));
  }
  // addData already held direct data to max_bytes, but the two readers know only kMaxImageBytes,
  // so a smaller cap of the storage is applied here.
  if (li.data.size() > li.max_bytes) {
    parser_log::warn(kLogScope, "image data too large max_size={}", li.max_bytes);
    return fail(Error::InvalidData);
  }
  return li;
}

Result<void> LoadingImage::addData(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const std::size_t cap = std::min(max_bytes, kMaxImageBytes);
  // Compares against the room left, so no sum can overflow: with a cap of 100 and 90 bytes held,
  // 10 more fit and 11 do not. The inner min keeps the subtraction from wrapping should data
  // already exceed the cap.
  if (bytes.size() > cap - std::min(data.size(), cap)) {
    parser_log::warn(kLogScope, "image data too large max_size={}", cap);
    return fail(Error::InvalidData);
  }
  if (!out_of_memory::attempt([&] {
    const std::size_t need = data.size() + bytes.size();
    if (need > data.capacity() && !data.empty()) {
      // From its second chunk on, a raw image of a plausible size fills one
      // buffer of its final length instead of doubling into it (which would
      // briefly hold the data twice over). A single chunk reserves nothing
      // beyond itself, whatever size it claims.
      const std::size_t expected = rawLength(image);
      if (expected > need) data.reserve(std::min(expected, cap));
    }
    data.insert(data.end(), bytes.begin(), bytes.end());
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// The hint only sets the first buffer size. The buffer doubles as needed up to the limit: with no
// hint, 1000 input bytes start at 2000, then 4000, then 8000. A stream that needs more than the
// limit fails and is not cut short.
Result<std::vector<std::uint8_t>> inflateZlib(std::span<const std::uint8_t> input,
                                              std::size_t size_hint, std::size_t max_out) {
  // At least 1, because a buffer of size 0 would stay 0 when doubled and the loop would never end.
  const std::size_t limit = std::max<std::size_t>(1, std::min(max_out, kMaxImageBytes));
  std::size_t cap = size_hint != 0 ? size_hint : input.size() * 2;
  cap = std::clamp<std::size_t>(cap, 1, limit);
  std::vector<std::uint8_t> out;
  if (!out_of_memory::attempt([&] {
    out.resize(cap);
  })) {
    return fail(Error::OutOfMemory);
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(Error::OutOfMemory);
  // Created only after inflateInit has succeeded, so every later return frees the zlib state
  // exactly once.
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};

  std::size_t in_off = 0;
  std::size_t out_off = 0;
  for (;;) {
    // zlib counts in 32 bits; feed at most UINT_MAX bytes a step.
    const std::size_t in_step = std::min<std::size_t>(input.size() - in_off, UINT_MAX);
    const std::size_t out_step = std::min<std::size_t>(out.size() - out_off, UINT_MAX);
    // The pointers are set anew from the offsets on each pass, since a resize may have moved the
    // output buffer. The cast is needed because next_in may be declared non-const; inflate does
    // not write to its input.
    zs.next_in = const_cast<Bytef*>(input.data() + in_off);
    zs.avail_in = static_cast<uInt>(in_step);
    zs.next_out = out.data() + out_off;
    zs.avail_out = static_cast<uInt>(out_step);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // zlib leaves the unused amounts in the avail fields, so the differences are what this step
    // consumed and produced.
    in_off += in_step - zs.avail_in;
    out_off += out_step - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return fail(Error::OutOfMemory);
    // Z_BUF_ERROR only says that no progress was possible, not that the data is bad. The offsets
    // tell the cases apart: room and input left means another step, room without input means a
    // truncated stream, and a full buffer has to grow.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (out_off < out.size()) {
        if (in_off < input.size()) continue;
        // Input ran out before the stream ended.
        parser_log::warn(kZlibScope, "decode err=#zlib: truncated input");
        return fail(Error::DecompressionFailed);
      }
      if (out.size() >= limit) return fail(Error::DecompressionFailed);
      if (!out_of_memory::attempt([&] {
        out.resize(std::min(out.size() * 2, limit));
      })) {
        return fail(Error::OutOfMemory);
      }
      continue;
    }
    parser_log::warn(kZlibScope, "decode err={}", zs.msg != nullptr ? zs.msg : "#zlib: error");
    return fail(Error::DecompressionFailed);
  }
  // Bytes after the end of the stream are refused.
  if (in_off != input.size()) return fail(Error::DecompressionFailed);
  // The buffer was sized by a guess; it is cut to the bytes produced, and the spare capacity is
  // given back since the image may be kept for long.
  out.resize(out_off);
  out.shrink_to_fit();
  return out;
}

// Consumes the load: on success the pixels and the image fields move into the result and the load
// is left blank. Even a failed call may already have replaced the data with its inflated form, so
// a load is completed once and then dropped.
Result<Image> LoadingImage::complete() {
  const std::uint32_t bpp = Transmission::formatBpp(image.format);
  if (image.compression == Transmission::Compression::zlib_deflate) {
    std::size_t hint = 0;
    // With usable dimensions the final size is known in advance: 100 by 50 in RGBA gives 20000,
    // and one allocation can do. Otherwise the hint stays 0 and inflateZlib starts from the input
    // size.
    if (image.format != Transmission::Format::png && image.width >= 1 &&
        image.width <= kMaxDimension && image.height >= 1 && image.height <= kMaxDimension) {
      hint = std::size_t{image.width} * image.height * bpp;
    }
    data = KEL_TRY(inflateZlib(data, hint, max_bytes));
    // Keeps the field in step with the data, which is now plain pixels.
    image.compression = Transmission::Compression::none;
  }
  if (image.format == Transmission::Format::png) return fail(Error::UnsupportedFormat);
  if (image.width == 0 || image.height == 0) return fail(Error::DimensionsRequired);
  if (image.width > kMaxDimension || image.height > kMaxDimension) {
    return fail(Error::DimensionsTooLarge);
  }
  const std::size_t expected = std::size_t{image.width} * image.height * bpp;
  // A frame may bring more bytes than it needs, a plain image may not. For 10 by 10 pixels at 4
  // bytes, 400 are expected: 410 bytes are cut to 400 for a frame and refused for an image, while
  // 390 are refused for both.
  if (frame) {
    if (data.size() < expected) {
      parser_log::warn(kDefaultScope,
                       "insufficient frame data image id={} expected_len={} actual_len={}", image.id,
                       expected, data.size());
      return fail(Error::InsufficientData);
    }
    data.resize(expected);
  } else if (data.size() != expected) {
    parser_log::warn(kDefaultScope,
                     "unexpected length image id={} width={} height={} bpp={} expected_len={} "
                     "actual_len={}",
                     image.id, image.width, image.height, bpp, expected, data.size());
    return fail(Error::InvalidData);
  }
  Image done = std::move(image);
  done.data = std::move(data);
  // Blanks the moved-from fields so that the load keeps no ids or dimensions of an image it no
  // longer holds.
  image = Image{};
  data.clear();
  return done;
}

}  // namespace kel::terminal::kitty::graphics_image
