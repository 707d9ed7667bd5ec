/*
 * Finds the build record inside an ELF, Mach-O or universal executable and returns the Build it
 * holds. elf() and macho() each check the headers, locate the one record section, make sure no
 * other section claims its bytes, and hand its range to record(), which reads it and lets decode()
 * check it. fat() checks the slice table, then runs macho() on a copy of the Source narrowed to
 * each slice. File access goes through Source::read, so offsets are relative to the current range
 * and the deadline is tested on each call.
 */
#include "base/executable_order.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/sha256.h"

namespace kel::executable_order {

using build_order_marker::Build;

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | std::uint64_t(be32(p + 4)); }

// a + b without overflow, ending at or before `limit`.
bool endsWithin(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // The order matters: with a above limit, limit - a would wrap to a huge value. For a = 100 and
  // limit = 128, b = 28 just fits and b = 29 does not.
  return a <= limit && b <= limit - a;
}
bool addOverflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }
// Ranges are half-open, so [0, 64) and [64, 120) do not overlap, and an empty range overlaps
// nothing. The sums are plain additions, so both ranges must be bounded beforehand.
bool overlaps(std::uint64_t a, std::uint64_t n, std::uint64_t b, std::uint64_t m) {
  return n > 0 && m > 0 && a < b + m && b < a + n;
}
bool powerOfTwoOrZero(std::uint64_t v) { return (v & (v - 1)) == 0; }

constexpr auto kUnreadable = Error::BuildOrderUnreadable;
constexpr std::uint32_t kCpuX86_64 = 0x01000007;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;

}  // namespace

Result<void> Source::read(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  // Tested once per call; the loop below does not look at the clock again.
  if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::DaemonReadyTimeout);
  if (!endsWithin(offset, buf.size(), range.size)) return fail(kUnreadable);
  if (fd < 0) {
    if (!endsWithin(range.start + offset, buf.size(), bytes.size())) return fail(kUnreadable);
    // An empty read may come with null pointers, which memcpy must not see.
    if (!buf.empty()) std::memcpy(buf.data(), bytes.data() + range.start + offset, buf.size());
    return {};
  }
  // off_t is signed, so a position above INT64_MAX would turn negative in the cast.
  if (addOverflows(range.start, offset) || range.start + offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(kUnreadable);
  }
  if (::lseek(fd, static_cast<off_t>(range.start + offset), SEEK_SET) < 0) return fail(Error::Unseekable);
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = KEL_TRY(posix_compat::read(
        fd, std::span<char>(reinterpret_cast<char*>(buf.data()) + got, buf.size() - got)));
    // The file ended before the range did. Without this return the loop would never finish.
    if (n == 0) return fail(kUnreadable);
    got += n;
  }
  return {};
}

// Decodes one 64-byte section header and judges nothing: bounds, alignment and kind are checked by
// elf().
Result<ElfSection> ElfSection::read(const Source& source, std::uint64_t offset) {
  std::uint8_t h[64];
  KEL_TRY_VOID(source.read(offset, h));
  ElfSection s;
  s.name = le32(h);
  s.kind = le32(h + 4);
  s.flags = le64(h + 8);
  s.address = le64(h + 16);
  s.range = {le64(h + 24), le64(h + 32)};
  s.alignment = le64(h + 48);
  return s;
}

Result<Build> decode(std::span<const std::uint8_t> b) {
  if (b.size() < kRecordMin || b.size() > kRecordMax) return fail(kUnreadable);
  if (std::memcmp(b.data(), kMagic.data(), 8) != 0) return fail(kUnreadable);
  std::uint32_t len = le32(b.data() + 8);
  // The size must match exactly: a 100-byte line needs 148 bytes, so trailing padding fails too.
  // Bounding len first keeps the offsets below inside b.
  if (len < 1 || len > build_order_marker::kMarkerMax || b.size() != len + 48u) return fail(kUnreadable);
  if (le32(b.data() + 12) != 0) return fail(kUnreadable);
  // The checksum is verified before parsing, so parse() sees only a line that matches its digest.
  sha256::Digest d = sha256::digest({reinterpret_cast<const char*>(b.data()), 16 + len});
  if (std::memcmp(d.data(), b.data() + 16 + len, 32) != 0) return fail(kUnreadable);
  std::string_view line(reinterpret_cast<const char*>(b.data()) + 16, len);
  Build build = KEL_TRY(build_order_marker::parse(line));
  std::array<char, build_order_marker::kMarkerMax> buf{};
  // Rendering the parsed build again and comparing bytes turns down any spelling that parse()
  // accepts but marker() would not produce.
  if (build.marker(buf) != line) return fail(kUnreadable);
  return build;
}

Result<Build> record(const Source& source, std::uint64_t offset, std::uint64_t size) {
  // Must come before the span is built: size comes from the file, and a larger one would reach
  // past buf. A size below kRecordMin is read and then refused by decode().
  if (size > kRecordMax) return fail(kUnreadable);
  std::array<std::uint8_t, kRecordMax> buf{};
  std::span<std::uint8_t> part(buf.data(), size);
  KEL_TRY_VOID(source.read(offset, part));
  return decode(part);
}

Result<Build> elf(const Source& src) {
  const std::uint64_t S = src.range.size;
  std::uint8_t h[64];
  KEL_TRY_VOID(src.read(0, h));
  // Accepts only 64-bit (2), little-endian (1) ELF of version 1 with a 64-byte header.
  if (h[4] != 2 || h[5] != 1 || h[6] != 1 || le32(h + 20) != 1 || le16(h + 52) != 64) return fail(kUnreadable);
  std::uint16_t type = le16(h + 16), machine = le16(h + 18);
  // Type 2 is a fixed-address executable; 3 is a shared object, which position-independent
  // executables use as well. The machines are x86-64 (62) and AArch64 (183).
  if ((type != 2 && type != 3) || (machine != 62 && machine != 183)) return fail(kUnreadable);
  std::uint64_t phoff = le64(h + 32), shoff = le64(h + 40);
  std::uint16_t phentsize = le16(h + 54), phnum = le16(h + 56);
  std::uint16_t shentsize = le16(h + 58), shnum = le16(h + 60), shstrndx = le16(h + 62);
  // Pinning the entry sizes to 56 and 64 is what makes the fixed strides in the loops below
  // correct.
  if (phnum < 1 || phnum > 4096 || phentsize != 56 || shnum < 1 || shentsize != 64) return fail(kUnreadable);
  if (phoff % 8 != 0 || shoff % 8 != 0) return fail(kUnreadable);
  const std::uint64_t ph_size = 56ull * phnum, sh_size = 64ull * shnum;
  if (!endsWithin(phoff, ph_size, S) || !endsWithin(shoff, sh_size, S)) return fail(kUnreadable);
  if (phoff < 64 || shoff < 64 || overlaps(phoff, ph_size, shoff, sh_size)) return fail(kUnreadable);

  // Index 0 means there is no name table, and 65535 is the ELF escape for an index stored
  // elsewhere, which is not followed.
  if (shstrndx < 1 || shstrndx > 65534 || shstrndx >= shnum) return fail(kUnreadable);
  ElfSection strtab = KEL_TRY(ElfSection::read(src, shoff + 64ull * shstrndx));
  // Kind 3 is a string table. The 16 MiB cap bounds the allocation below, whose size comes from
  // the file.
  if (strtab.kind != 3 || strtab.range.size < 1 || strtab.range.size > (16u << 20) ||
      !endsWithin(strtab.range.start, strtab.range.size, S)) {
    return fail(kUnreadable);
  }
  std::vector<std::uint8_t> names(strtab.range.size);
  KEL_TRY_VOID(src.read(strtab.range.start, names));
  if (names.front() != 0 || names.back() != 0) return fail(kUnreadable);

  std::optional<ElfRecord> rec;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    ElfSection s = KEL_TRY(ElfSection::read(src, shoff + 64 * i));
    if (s.name >= names.size()) return fail(kUnreadable);
    if (!powerOfTwoOrZero(s.alignment) || (s.alignment > 0 && s.address % s.alignment != 0)) {
      return fail(kUnreadable);
    }
    // Kind 8 (NOBITS) occupies no file bytes, so its range is not held to the file size.
    if (s.kind != 8 && !endsWithin(s.range.start, s.range.size, S)) return fail(kUnreadable);
    // The comparison includes the terminating NUL, 14 bytes in all, so a longer name with the same
    // beginning does not match. This relies on kElfSectionName viewing a string literal.
    constexpr std::size_t kNameBytes = kElfSectionName.size() + 1;
    if (names.size() - s.name >= kNameBytes &&
        std::memcmp(names.data() + s.name, kElfSectionName.data(), kNameBytes) == 0) {
      if (rec) return fail(kUnreadable);
      // The mask covers write (1), allocate (2), execute (4) and compressed (0x800); only allocate
      // may be set. Flags outside the mask are ignored.
      if (s.kind != 1 || (s.flags & 0x807) != 0x2) return fail(kUnreadable);
      rec = ElfRecord{s, i};
    }
  }
  if (!rec) return fail(Error::BuildOrderSectionMissing);
  const Range r = rec->section.range;
  if (addOverflows(r.start, r.size)) return fail(kUnreadable);
  if (overlaps(r.start, r.size, 0, 64) || overlaps(r.start, r.size, phoff, ph_size) ||
      overlaps(r.start, r.size, shoff, sh_size)) {
    return fail(kUnreadable);
  }
  // A second pass is needed because the record may come after sections already visited. Its own
  // header is skipped by index, or it would overlap itself.
  for (std::uint64_t i = 0; i < shnum; ++i) {
    if (i == rec->index) continue;
    ElfSection s = KEL_TRY(ElfSection::read(src, shoff + 64 * i));
    if (s.kind != 8 && overlaps(r.start, r.size, s.range.start, s.range.size)) return fail(kUnreadable);
  }

  bool mapped = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint8_t p[56];
    KEL_TRY_VOID(src.read(phoff + 56 * i, p));
    std::uint32_t ptype = le32(p), pflags = le32(p + 4);
    std::uint64_t off = le64(p + 8), vaddr = le64(p + 16), filesz = le64(p + 32), memsz = le64(p + 40),
                  align = le64(p + 48);
    if (!endsWithin(off, filesz, S)) return fail(kUnreadable);
    if (ptype != 1) continue;
    if (memsz < filesz || !powerOfTwoOrZero(align) || addOverflows(vaddr, memsz)) return fail(kUnreadable);
    // File offset and address must agree modulo the alignment for the segment to be mappable: with
    // align 0x1000, offset 0x1234 fits address 0x401234.
    if (align > 1 && off % align != vaddr % align) return fail(kUnreadable);
    bool contains = r.start >= off && r.start + r.size <= off + filesz;
    if (!contains) continue;
    // For a segment at offset 0x1000 and address 0x401000, a record at offset 0x1200 must have
    // address 0x401200. The flag test wants readable (4) without writable (2) and leaves the
    // execute bit alone.
    if (vaddr + (r.start - off) != rec->section.address || (pflags & 6) != 4) return fail(kUnreadable);
    mapped = true;
  }
  if (!mapped) return fail(kUnreadable);
  return record(src, r.start, r.size);
}

namespace {

struct Segment {
  std::uint64_t vmaddr, fileoff, filesize;
  std::uint32_t initprot;
  bool text;
};

// Mach-O names fill 16 bytes padded with NULs and have no terminator when full, so all 16 are
// compared. `name` must not exceed 16 characters, or the copy would overrun `padded`.
bool named(const std::uint8_t* p, std::string_view name) {
  char padded[16]{};
  std::memcpy(padded, name.data(), name.size());
  return std::memcmp(p, padded, 16) == 0;
}

// The low byte is the section type; these three are the zero-fill kinds, which take no space in
// the file, so their offsets are not checked.
bool zeroFill(std::uint32_t flags) {
  std::uint32_t t = flags & 0xFF;
  return t == 1 || t == 12 || t == 18;
}

}  // namespace

Result<Build> macho(const Source& src, std::optional<Cpu> expected) {
  const std::uint64_t S = src.range.size;
  std::uint8_t h[32];
  KEL_TRY_VOID(src.read(0, h));
  std::uint32_t cputype = le32(h + 4), subtype = le32(h + 8), ncmds = le32(h + 16), sizeofcmds = le32(h + 20);
  if (le32(h) != 0xFEEDFACF || (cputype != kCpuX86_64 && cputype != kCpuArm64) || le32(h + 12) != 2) {
    return fail(kUnreadable);
  }
  // fat() passes the CPU pair from its table, and the slice's own header must repeat it exactly.
  if (expected && (expected->kind != cputype || expected->subtype != subtype)) return fail(kUnreadable);
  if (ncmds < 1 || ncmds > 4096 || sizeofcmds > (16u << 20) || S < 32ull + sizeofcmds) return fail(kUnreadable);
  std::vector<std::uint8_t> cmds(sizeofcmds);
  KEL_TRY_VOID(src.read(32, cmds));

  std::optional<Range> rec;
  // Runs twice over the same commands. The first pass checks the sections and sets rec; the second
  // needs rec and looks for other sections overlapping it.
  auto walk = [&](bool second) -> Result<void> {
    std::uint64_t at = 0;
    for (std::uint32_t c = 0; c < ncmds; ++c) {
      // `at` never passes sizeofcmds, since each cmdsize is held to the bytes remaining, so this
      // subtraction cannot wrap.
      if (sizeofcmds - at < 8) return fail(kUnreadable);
      const std::uint8_t* p = cmds.data() + at;
      std::uint32_t cmd = le32(p), cmdsize = le32(p + 4);
      if (cmdsize < 8 || cmdsize % 8 != 0 || cmdsize > sizeofcmds - at) return fail(kUnreadable);
      if (cmd == 0x19) {
        if (cmdsize < 72) return fail(kUnreadable);
        std::uint32_t nsects = le32(p + 64);
        // Two sections need exactly 72 + 160 = 232 bytes. The 64-bit product keeps a huge nsects
        // from wrapping into a plausible size.
        if (cmdsize != 72ull + 80ull * nsects) return fail(kUnreadable);
        Segment seg{le64(p + 24), le64(p + 40), le64(p + 48), le32(p + 60), named(p + 8, "__TEXT")};
        std::uint64_t vmsize = le64(p + 32);
        if (!endsWithin(seg.fileoff, seg.filesize, S) || seg.filesize > vmsize || addOverflows(seg.vmaddr, vmsize)) {
          return fail(kUnreadable);
        }
        for (std::uint32_t k = 0; k < nsects; ++k) {
          const std::uint8_t* s = p + 72 + 80ull * k;
          std::uint64_t addr = le64(s + 32), size = le64(s + 40);
          std::uint32_t offset = le32(s + 48), align = le32(s + 52), flags = le32(s + 64);
          bool is_record = named(s, "__kel_order_v2") && named(s + 16, "__TEXT");
          if (second) {
            if (!is_record && !zeroFill(flags) && overlaps(offset, size, rec->start, rec->size)) {
              return fail(kUnreadable);
            }
            continue;
          }
          // align is an exponent, and shifting by 64 or more below would be undefined.
          if (align >= 64) return fail(kUnreadable);
          if (is_record) {
            if (rec) return fail(kUnreadable);
            // The mask covers the type byte and both instruction attributes, so zero means a
            // regular section without code. The protection must include read (1) but not write
            // (2).
            if ((flags & 0x800004FF) != 0 || !seg.text || (seg.initprot & 3) != 1) return fail(kUnreadable);
            // The first test also keeps offset - seg.fileoff below from wrapping.
            if (offset < seg.fileoff || !endsWithin(offset, size, seg.fileoff + seg.filesize)) {
              return fail(kUnreadable);
            }
            if (addr != seg.vmaddr + (offset - seg.fileoff)) return fail(kUnreadable);
            rec = Range{offset, size};
          }
          if (zeroFill(flags)) continue;
          if (!endsWithin(offset, size, S) || offset % (1ull << align) != 0) return fail(kUnreadable);
        }
      }
      at += cmdsize;
    }
    if (at != sizeofcmds) return fail(kUnreadable);
    return {};
  };
  KEL_TRY_VOID(walk(false));
  if (!rec) return fail(Error::BuildOrderSectionMissing);
  // The record may not lie in the header or load commands. An empty one passes here and is refused
  // by decode().
  if (rec->size > 0 && rec->start < 32ull + sizeofcmds) return fail(kUnreadable);
  KEL_TRY_VOID(walk(true));
  return record(src, rec->start, rec->size);
}

Result<Build> fat(const Source& src, bool big_endian, bool wide) {
  const std::uint64_t S = src.range.size;
  // The byte order applies to the universal header and table only; macho() reads each slice as
  // little-endian.
  auto u32 = [&](const std::uint8_t* p) { return big_endian ? be32(p) : le32(p); };
  auto u64 = [&](const std::uint8_t* p) { return big_endian ? be64(p) : le64(p); };
  std::uint8_t h[8];
  KEL_TRY_VOID(src.read(0, h));
  std::uint32_t count = u32(h + 4);
  if (count < 1 || count > 16) return fail(kUnreadable);
  const std::uint64_t entry = wide ? 32 : 20;
  // With count at most 16 this is at most 8 + 16 * 32 = 520, so it cannot overflow.
  const std::uint64_t table_end = 8 + count * entry;
  if (table_end > S) return fail(kUnreadable);
  std::vector<std::uint8_t> table(count * entry);
  KEL_TRY_VOID(src.read(8, table));
  struct Slice {
    Cpu cpu;
    std::uint64_t offset, size;
  };
  std::vector<Slice> slices;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = table.data() + i * entry;
    Slice s{{u32(e), u32(e + 4)}, 0, 0};
    std::uint32_t align;
    if (wide) {
      s.offset = u64(e + 8);
      s.size = u64(e + 16);
      align = u32(e + 24);
      if (u32(e + 28) != 0) return fail(kUnreadable);
    } else {
      s.offset = u32(e + 8);
      s.size = u32(e + 12);
      align = u32(e + 16);
    }
    if ((s.cpu.kind != kCpuX86_64 && s.cpu.kind != kCpuArm64) || align > 63 || s.size == 0) return fail(kUnreadable);
    if (s.offset < table_end || s.offset % (1ull << align) != 0 || !endsWithin(s.offset, s.size, S)) {
      return fail(kUnreadable);
    }
    // Each slice is compared with all earlier ones. Two slices of one CPU kind are fine if their
    // subtypes differ.
    for (const Slice& o : slices) {
      if ((o.cpu.kind == s.cpu.kind && o.cpu.subtype == s.cpu.subtype) || overlaps(o.offset, o.size, s.offset, s.size)) {
        return fail(kUnreadable);
      }
    }
    slices.push_back(s);
  }
  std::optional<Build> result;
  for (const Slice& s : slices) {
    // The copy keeps the input and the deadline, so all slices share one time limit. The starts
    // are added because src may itself be a window.
    Source slice = src;
    slice.range = {src.range.start + s.offset, s.size};
    auto b = macho(slice, s.cpu);
    // One slice without a record makes the whole file unreadable, not merely lacking a record.
    if (!b) return fail(b.error() == Error::BuildOrderSectionMissing ? kUnreadable : b.error());
    if (result && !(*result == *b)) return fail(kUnreadable);
    result = *b;
  }
  // count is at least 1 and each pass returns or sets result, so it holds a value here.
  return *result;
}

}  // namespace kel::executable_order
