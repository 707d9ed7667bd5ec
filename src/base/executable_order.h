// The "KELORD02" build record and reading it out of executable files.
//
// Record layout (all integers little-endian), L + 48 bytes, 49 to 182:
//
//   offset  size  content
//   0       8     magic "KELORD02"
//   8       4     L, u32: length of the marker line, 1 to 134
//   12      4     reserved, 0
//   16      L     the marker line (build_order_marker.h), ending with "\n"
//   16 + L  32    SHA-256 of bytes 0 .. 16 + L - 1
//
// Only the canonical rendering of the marker line is accepted. The record lives
// alone in a 16-aligned section: ".kel.order.v2" in ELF files (PROGBITS, flags
// allocate only, inside a read-only loadable segment), "__kel_order_v2" of
// segment "__TEXT" in 64-bit Mach-O files (regular, no instruction attributes);
// universal files carry one per slice and all must agree.
//
// The readers validate the file's structure on the way, so a truncated, padded
// or hand-edited file reads as unreadable rather than being misread. Every read
// goes through a Source with a wall-clock deadline checked before each read.
// Callers: build_order (inspection), build_hash. Any thread; a descriptor is
// inspected by one thread at a time (reading moves its file offset).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/sha256_constexpr.h"

namespace kel::executable_order {

inline constexpr std::string_view kMagic = "KELORD02";
inline constexpr std::size_t kRecordMin = 49;
inline constexpr std::size_t kRecordMax = 182;
inline constexpr std::string_view kElfSectionName = ".kel.order.v2";

struct Range {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// A bounded window of a file descriptor or of bytes, with a wall-clock deadline.
struct Source {
  int fd = -1;                           // file input when >= 0
  std::span<const std::uint8_t> bytes;   // byte input otherwise
  Range range;
  std::int64_t deadline_ms = INT64_MAX;  // wall-clock milliseconds

  // Fills `buf` from `offset` within the range. DaemonReadyTimeout at or past
  // the deadline; BuildOrderUnreadable for a window overflow or an early end;
  // Unseekable when positioning fails; read errors as they are.
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> buf) const;
};

struct ElfSection {
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  Range range;
  std::uint64_t alignment = 0;
  std::uint32_t name = 0;
  std::uint32_t kind = 0;

  static Result<ElfSection> read(const Source& source, std::uint64_t offset);
};

struct ElfRecord {
  ElfSection section;
  std::uint64_t index = 0;
};

struct Cpu {
  std::uint32_t kind = 0;
  std::uint32_t subtype = 0;
};

// One whole record.
Result<build_order_marker::Build> decode(std::span<const std::uint8_t> bytes);
// Reads `size` bytes at `offset` of the source and decodes them; a size above
// 182 is unreadable without reading.
Result<build_order_marker::Build> record(const Source& source, std::uint64_t offset, std::uint64_t size);

// The ELF reader; BuildOrderSectionMissing when there is no record section.
Result<build_order_marker::Build> elf(const Source& source);
// A thin 64-bit little-endian Mach-O.
Result<build_order_marker::Build> macho(const Source& source, std::optional<Cpu> expected);
// A universal file with the entry byte order and width its magic announced.
Result<build_order_marker::Build> fat(const Source& source, bool big_endian, bool wide_entries);

// ---- encoding (compile time) -------------------------------------------------

template <std::size_t N>
struct EncodedRecord {
  alignas(16) std::array<std::uint8_t, N> bytes{};
};

constexpr std::size_t markerLength(const build_order_marker::Build& b) {
  std::array<char, build_order_marker::kMarkerMax> buf{};
  return b.marker(buf).size();
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> encode(const build_order_marker::Build& b) {
  std::array<char, build_order_marker::kMarkerMax> buf{};
  std::string_view line = b.marker(buf);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(kMagic[i]);
  auto len = static_cast<std::uint32_t>(line.size());
  for (std::size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  for (std::size_t i = 0; i < line.size(); ++i) out[16 + i] = static_cast<std::uint8_t>(line[i]);
  auto d = sha256_constexpr::digest(out.data(), 16 + line.size());
  for (std::size_t i = 0; i < 32; ++i) out[16 + line.size() + i] = d[i];
  return out;
}

}  // namespace kel::executable_order
