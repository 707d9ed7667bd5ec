// The build identity readers: the marker line (daemon-build-order record), the
// daemon's version reply, and the "KELORD02" record with the executable
// formats that carry it (ELF section table, thin Mach-O load commands,
// universal slices): untrusted binaries are inspected before they run.
// The first byte chooses the reader; for the bare record it can also ask the
// harness to recompute the record's digest, so mutated marker lines get past
// it. Invariants: a build that is read renders a marker line that parses back
// to the same build; a record that decodes is byte for byte the canonical
// record of its build; a version reply never fails except for memory.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/build_order.h"
#include "base/build_order_marker.h"
#include "base/executable_order.h"
#include "base/sha256.h"
#include "fuzz_support.h"

namespace {

namespace marker = kel::build_order_marker;
namespace exe = kel::executable_order;
using fuzz_support::require;

void checkBuild(const marker::Build& b) {
  std::array<char, marker::kMarkerMax> buf{};
  const std::string_view line = b.marker(buf);
  auto again = marker::parse(line);
  require(again.has_value() && *again == b, "a read build's marker line reads back");
  require(marker::Build::order(b, *again) == std::strong_ordering::equal, "order of equal builds");
}

std::string canonicalRecord(const marker::Build& b) {
  std::array<char, marker::kMarkerMax> buf{};
  const std::string_view line = b.marker(buf);
  std::string out(exe::kMagic);
  const auto len = static_cast<std::uint32_t>(line.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(len >> (8 * i));
  out.append(4, '\0');
  out += line;
  const auto d = kel::sha256::digest(out);
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

void checkInspection(const kel::Result<marker::Build>& r) {
  if (r) checkBuild(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string bytes(fuzz_support::text(data + 1, size - 1));
  const auto span = [&] { return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); };
  exe::Source src;
  src.range = {0, bytes.size()};

  switch (mode % 8) {
    case 0:
      checkInspection(marker::parse(bytes));
      break;
    case 1: {
      auto v = kel::build_order::fromVersion(bytes);
      require(v.has_value() || v.error() == kel::Error::OutOfMemory, "version reply fails only for memory");
      if (v) {
        if (const auto* b = std::get_if<marker::Build>(&*v)) checkBuild(*b);
      }
      auto legacy = kel::build_order::legacyFromVersion(bytes);
      require(legacy.has_value() || legacy.error() == kel::Error::OutOfMemory, "legacy reply fails only for memory");
      break;
    }
    case 2: {
      if (mode & 0x80 && bytes.size() >= 16 + 32) {
        // Recompute the digest over what precedes it, as a well-formed but
        // hand-edited record would carry.
        const auto d = kel::sha256::digest(std::string_view(bytes).substr(0, bytes.size() - 32));
        std::memcpy(bytes.data() + bytes.size() - 32, d.data(), 32);
      }
      auto r = exe::decode(span());
      checkInspection(r);
      if (r) require(canonicalRecord(*r) == bytes, "a decoded record is its build's canonical record");
      break;
    }
    case 3:
      src.bytes = span();
      checkInspection(exe::elf(src));
      break;
    case 4: {
      src.bytes = span();
      std::optional<exe::Cpu> cpu;
      if (mode & 0x80) cpu = exe::Cpu{0x0100000c, 0};
      checkInspection(exe::macho(src, cpu));
      break;
    }
    default:
      src.bytes = span();
      checkInspection(exe::fat(src, mode & 0x10, mode & 0x20));
      break;
  }
  return 0;
}
