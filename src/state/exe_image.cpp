/*
 * Recognises a file's format by its leading magic number. read fills a local buffer and passes
 * what it got to classify, which tries ELF, then Mach-O, then the script marker. Only ELF goes on
 * to look up a machine.
 */
#include "state/exe_image.h"

#include <fcntl.h>

#include <cstring>

#include "base/build_hash.h"
#include "base/posix_compat.h"

namespace kel::exe_image {
namespace {

constexpr std::size_t kHeadBytes = 64;

// Byte 5 set to 1 marks little-endian, so the low byte of the machine comes first: B7 00 at offset
// 18 gives 183, aarch64. A shorter or big-endian header still counts as ELF, with arch other.
Arch elfArch(std::span<const std::uint8_t> h) {
  if (h.size() < 20 || h[5] != 1) return Arch::other;
  unsigned machine = h[18] | (h[19] << 8);
  if (machine == 62) return Arch::x86_64;
  if (machine == 183) return Arch::aarch64;
  return Arch::other;
}

// Compares four bytes without checking the size, so the caller must.
bool isMachO(std::span<const std::uint8_t> h) {
  static constexpr std::uint8_t kMagics[][4] = {
      {0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF}, {0xBE, 0xBA, 0xFE, 0xCA},
      {0xBF, 0xBA, 0xFE, 0xCA}, {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF},
      {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE},
  };
  for (const auto& m : kMagics)
    if (std::memcmp(h.data(), m, 4) == 0) return true;
  return false;
}

}  // namespace

Image classify(std::span<const std::uint8_t> h) {
  if (h.size() >= 4 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
    return {Format::elf, elfArch(h)};
  }
  if (h.size() >= 4 && isMachO(h)) return {Format::macho, std::nullopt};
  if (h.size() >= 2 && h[0] == '#' && h[1] == '!') return {Format::script, std::nullopt};
  return {Format::unknown, std::nullopt};
}

Result<Image> read(std::string_view path) {
  if (path.empty() || path[0] != '/') return fail(Error::InvalidArgument);
  // A pipe or a directory at the name is refused at once, never waited on.
  auto file = KEL_TRY(build_hash::openExecutable(path));
  char buf[kHeadBytes];
  std::size_t n = 0;
  // A read may return less than asked; 0 means end of file.
  while (n < sizeof buf) {
    auto r = KEL_TRY(posix_compat::read(file.handle(), std::span(buf + n, sizeof buf - n)));
    if (r == 0) break;
    n += r;
  }
  return classify({reinterpret_cast<const std::uint8_t*>(buf), n});
}

}  // namespace kel::exe_image
