/*
 * Checks how the build record inside an executable is read: the result is a Build, Unmarked when
 * there is no record, or Unreadable when the file or its record is not acceptable. The ELF input
 * is the real kel binary, examined with readelf and altered with objcopy. The Mach-O and universal
 * input is assembled byte by byte and written to a temporary file. Both kinds go through inspect,
 * and most cases change one property of an accepted file, so that a wrong result points to one
 * rule.
 */
#include "base/executable_order.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/build_order.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel::build_order {
namespace executable_order_test {

using build_order_marker::Unmarked;
using build_order_marker::Unreadable;

// readlink does not end the buffer with a null byte, so the string is built from the returned
// length. A failure gives an empty string.
std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A failed read is recorded as a test failure before Unmarked is returned, so a case that expects
// Unmarked cannot pass because of it.
Inspection inspect(const std::string& path) {
  auto r = inspectFile(path.c_str());
  EXPECT_TRUE(r) << path << ": " << errorName(r.error());
  return r ? *r : Inspection{Unmarked{}};
}

TEST(ExecutableInspection, KelCarriesOneAllocateOnlyRecordSection) {
  // -W keeps each section on one line, which the sscanf below relies on.
  auto out = test::run({"/usr/bin/readelf", "-SW", KEL_BINARY});
  ASSERT_EQ(out.status, 0) << out.err;
  int count = 0;
  std::size_t at = 0;
  while ((at = out.out.find(".kel.order.v2", at)) != std::string::npos) {
    std::size_t eol = out.out.find('\n', at);
    // The line is cut from the section name on, which leaves out the bracketed index that readelf
    // prints before it.
    std::string line = out.out.substr(at, eol - at);
    ++count;
    // name, type, address, offset, size, entsize, flags, link, info, alignment
    char name[32], type[32], flags[8];
    unsigned long addr, off, size, es, link, info, align;
    ASSERT_EQ(std::sscanf(line.c_str(), "%31s %31s %lx %lx %lx %lx %7s %lu %lu %lu", name, type, &addr, &off,
                          &size, &es, flags, &link, &info, &align),
              10)
        << line;
    EXPECT_STREQ(type, "PROGBITS");
    EXPECT_STREQ(flags, "A");
    EXPECT_EQ(align, 16u);
    at = eol;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(inspect(KEL_BINARY), Inspection{build_order_marker::ownBuild()});
  // This test program must carry the same record as kel, so both have to be built with the same
  // build values.
  EXPECT_EQ(inspect(selfExe()), Inspection{build_order_marker::ownBuild()});
}

TEST(ExecutableInspection, EditedCopies) {
  test::TempDir dir;
  const std::string record = dir.file("record.bin");
  // The record's bytes are saved so that the cases below can add a further section with genuine
  // content.
  ASSERT_EQ(test::run({"/usr/bin/objcopy", "-O", "binary", "--only-section=.kel.order.v2", KEL_BINARY, record}).status, 0);
  using Steps = std::vector<std::vector<std::string>>;  // one objcopy run per step
  const std::string extra = ".kel.order.v3=" + record;
  // The extra section is added under a different name first, so that setting flags or removing a
  // section addresses just one of the two. A later objcopy run renames it to the real name.
  const std::vector<std::string> add_extra = {"--add-section", extra, "--set-section-flags",
                                              ".kel.order.v3=alloc,load,readonly,contents"};
  const std::vector<std::string> rename_extra = {"--rename-section", ".kel.order.v3=.kel.order.v2"};
  struct Case {
    const char* what;
    Steps steps;
    Inspection want;
  };
  // Only a complete absence of the section is Unmarked. A section that is duplicated, lies in no
  // segment or has the wrong flags makes the file Unreadable, even though its bytes are a genuine
  // record.
  const Case cases[] = {
      {"removed", {{"--remove-section", ".kel.order.v2"}}, Unmarked{}},
      {"second", {add_extra, rename_extra}, Unreadable{}},
      {"outside every segment", {add_extra, {"--remove-section", ".kel.order.v2"}, rename_extra}, Unreadable{}},
      {"writable", {{"--set-section-flags", ".kel.order.v2=alloc,load,contents"}}, Unreadable{}},
      {"not allocated", {{"--set-section-flags", ".kel.order.v2=contents,readonly"}}, Unreadable{}},
  };
  for (const auto& c : cases) {
    // Each step reads the output of the step before it, and the kel binary itself is never written
    // to.
    std::string from = KEL_BINARY;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::string to = dir.file(std::string(c.what) + "." + std::to_string(i));
      std::vector<std::string> argv{"/usr/bin/objcopy"};
      argv.insert(argv.end(), c.steps[i].begin(), c.steps[i].end());
      argv.push_back(from);
      argv.push_back(to);
      auto r = test::run(argv);
      ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
      from = to;
    }
    EXPECT_EQ(inspect(from), c.want) << c.what;
  }

  // Not executables at all.
  test::writeFile(dir.file("tiny"), "abc");
  test::writeFile(dir.file("script"), "#!/bin/sh\necho hi\n");
  // These files hold no record either, but Unmarked is kept for executables whose format was
  // understood.
  EXPECT_EQ(inspect(dir.file("tiny")), Inspection{Unreadable{}});
  EXPECT_EQ(inspect(dir.file("script")), Inspection{Unreadable{}});
  // A cut copy of a real executable.
  std::string whole = test::readFile(KEL_BINARY);
  test::writeFile(dir.file("cut"), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(inspect(dir.file("cut")), Inspection{Unreadable{}});

  // A deadline already in the past: nothing is read.
  int fd = ::open(KEL_BINARY, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto late = inspectOpenFileUntil(fd, 1);
  EXPECT_EQ(late.error(), Error::DaemonReadyTimeout);
  ::close(fd);
}

// ---- synthesized Mach-O and universal files -------------------------------

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Copies in host byte order, which matches the little-endian Mach-O fields on a little-endian
// host. The caller must make sure that the value fits in the buffer.
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
// Writes no terminator: the rest of the 16-byte name field stays zero because the buffer starts
// out zeroed.
void putName(std::vector<std::uint8_t>& b, std::size_t at, std::string_view n) {
  std::memcpy(b.data() + at, n.data(), n.size());
}
// Universal headers are big-endian on every host, so the high byte is stored first: 0xCAFEBABE
// becomes CA FE BA BE.
void putBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The defaults describe an accepted file, so a test names only the field it wants to spoil.
struct MachoOptions {
  std::uint32_t cpu = 0x0100000C;
  std::uint64_t commit = 100;
  bool with_record = true;
  std::uint32_t initprot = 5;  // read + execute
  std::uint32_t section_flags = 0;
};

// One __TEXT segment with the record section at offset 4096 (or another section).
std::vector<std::uint8_t> thinMacho(const MachoOptions& o) {
  auto build = *Build::init("1.2.3", "abcdef0", o.commit, 0);
  constexpr std::size_t kLen = 48 + 38;
  auto rec = executable_order::encode<kLen>(build);
  // A 72-byte segment command followed by one 80-byte section header, 152 bytes in all. It starts
  // after the 32-byte file header, which puts the section header at byte 104.
  const std::uint32_t cmdsize = 72 + 80;
  std::vector<std::uint8_t> b(8192, 0);
  put32(b, 0, 0xFEEDFACF);
  put32(b, 4, o.cpu);
  put32(b, 8, 0);
  put32(b, 12, 2);
  put32(b, 16, 1);
  put32(b, 20, cmdsize);
  std::size_t c = 32;
  put32(b, c, 0x19);
  put32(b, c + 4, cmdsize);
  putName(b, c + 8, "__TEXT");
  put64(b, c + 24, 0x100000000);  // vmaddr
  put64(b, c + 32, 8192);         // vmsize
  put64(b, c + 40, 0);            // fileoff
  put64(b, c + 48, 8192);         // filesize
  put32(b, c + 56, 5);
  put32(b, c + 60, o.initprot);
  put32(b, c + 64, 1);
  std::size_t s = c + 72;
  // The record's bytes are copied in either way, so without the expected name they must not be
  // picked up.
  putName(b, s, o.with_record ? "__kel_order_v2" : "__const");
  putName(b, s + 16, "__TEXT");
  // The address and the file offset both lie 4096 past the start of the segment. They must agree
  // with each other and with where the record is copied below.
  put64(b, s + 32, 0x100000000 + 4096);
  put64(b, s + 40, kLen);
  put32(b, s + 48, 4096);
  put32(b, s + 52, 4);
  put32(b, s + 64, o.section_flags);
  std::memcpy(b.data() + 4096, rec.data(), kLen);
  return b;
}

std::vector<std::uint8_t> universal(const std::vector<std::vector<std::uint8_t>>& slices) {
  // The first 16384-byte block holds the header and the table, and each slice gets a block of its
  // own, so a slice may not be larger than that.
  std::vector<std::uint8_t> b(16384 * (slices.size() + 1), 0);
  putBe32(b, 0, 0xCAFEBABE);
  putBe32(b, 4, static_cast<std::uint32_t>(slices.size()));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Table entries are 20 bytes each after an 8-byte header: the second slice has its entry at
    // byte 28 and its data at 32768.
    std::size_t e = 8 + 20 * i;
    std::uint32_t cpu, sub;
    // The CPU fields are taken from the slice's own header so that the table and the slice agree.
    std::memcpy(&cpu, slices[i].data() + 4, 4);
    std::memcpy(&sub, slices[i].data() + 8, 4);
    std::uint32_t off = static_cast<std::uint32_t>(16384 * (i + 1));
    putBe32(b, e, cpu);
    putBe32(b, e + 4, sub);
    putBe32(b, e + 8, off);
    putBe32(b, e + 12, static_cast<std::uint32_t>(slices[i].size()));
    // The alignment is stored as a power of two: 2 to the 14th is 16384, the block size used here.
    putBe32(b, e + 16, 14);
    std::memcpy(b.data() + off, slices[i].data(), slices[i].size());
  }
  return b;
}

Inspection inspectBytes(const std::vector<std::uint8_t>& bytes) {
  test::TempDir dir;
  test::writeFile(dir.file("f"), std::string(bytes.begin(), bytes.end()));
  return inspect(dir.file("f"));
}

TEST(ExecutableInspection, MachOAndUniversalFiles) {
  Build want = *Build::init("1.2.3", "abcdef0", 100, 0);
  EXPECT_EQ(inspectBytes(thinMacho({})), Inspection{want});
  EXPECT_EQ(inspectBytes(thinMacho({.with_record = false})), Inspection{Unmarked{}});
  EXPECT_EQ(inspectBytes(thinMacho({.initprot = 3})), Inspection{Unreadable{}});        // writable segment
  EXPECT_EQ(inspectBytes(thinMacho({.section_flags = 0x80000400})), Inspection{Unreadable{}});  // instructions
  EXPECT_EQ(inspectBytes(thinMacho({.cpu = 7})), Inspection{Unreadable{}});  // 32-bit x86
  auto big_endian = thinMacho({});
  // Only the magic is rewritten in the other byte order, which is enough for the file to be
  // refused.
  putBe32(big_endian, 0, 0xFEEDFACF);
  EXPECT_EQ(inspectBytes(big_endian), Inspection{Unreadable{}});

  auto arm = thinMacho({});
  auto x86 = thinMacho({.cpu = 0x01000007});
  // Slices must agree: equal records give one Build, while a slice without a record, or with
  // commit 101 beside 100, makes the whole file Unreadable.
  EXPECT_EQ(inspectBytes(universal({arm, x86})), Inspection{want});
  EXPECT_EQ(inspectBytes(universal({arm, thinMacho({.cpu = 0x01000007, .with_record = false})})),
            Inspection{Unreadable{}});
  EXPECT_EQ(inspectBytes(universal({arm, thinMacho({.cpu = 0x01000007, .commit = 101})})),
            Inspection{Unreadable{}});
  EXPECT_EQ(inspectBytes(universal({arm, arm})), Inspection{Unreadable{}});  // same CPU twice
}

}  // namespace
}  // namespace kel::build_order
