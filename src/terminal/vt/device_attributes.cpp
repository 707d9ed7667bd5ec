/*
 * Formats the reply to one device attributes request from the numbers in Attributes.
 */
#include "terminal/vt/device_attributes.h"

#include <fmt/format.h>

namespace kel::terminal::device_attributes {

std::string encode(const Attributes& a, Request which) {
  std::string out;
  auto it = std::back_inserter(out);
  switch (which) {
    case Request::primary:
      fmt::format_to(it, "\033[?{}", static_cast<unsigned>(a.primary.conformance_level));
      // Level 62 with features 4 and 22 gives ESC [ ? 62 ; 4 ; 22 c; with no features the c
      // follows the level directly.
      for (Primary::Feature f : a.primary.features) fmt::format_to(it, ";{}", static_cast<unsigned>(f));
      out += 'c';
      break;
    case Request::secondary:
      fmt::format_to(it, "\033[>{};{};{}c", static_cast<unsigned>(a.secondary.device_type),
                     a.secondary.firmware_version, a.secondary.rom_cartridge);
      break;
    case Request::tertiary:
      // The id is padded to eight upper-case hex digits: 0x1A becomes 0000001A.
      fmt::format_to(it, "\033P!|{:08X}\033\\", a.tertiary.unit_id);
      break;
  }
  return out;
}

}  // namespace kel::terminal::device_attributes
