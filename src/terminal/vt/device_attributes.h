// Device attributes a host hands the stream handler to answer DA1, DA2 and
// DA3 (CSI c, CSI > c, CSI = c). The handler writes the numbers as they are;
// the enumerations only name the common values. Plain data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kel::terminal::device_attributes {

enum class ConformanceLevel : std::uint16_t {
  vt100 = 1, vt132 = 4, vt102 = 6, vt131 = 7, vt125 = 12,
  level_2 = 62, level_3 = 63, level_4 = 64, level_5 = 65,
};

struct Primary {
  enum class Feature : std::uint16_t {
    columns_132 = 1, printer = 2, regis = 3, sixel = 4, selective_erase = 6, user_defined_keys = 8,
    national_replacement = 9, technical_characters = 15, locator = 16, terminal_state = 17,
    windowing = 18, horizontal_scrolling = 21, ansi_color = 22, rectangular_editing = 28,
    ansi_text_locator = 29, clipboard = 52,
  };
  std::span<const Feature> features;
  ConformanceLevel conformance_level = ConformanceLevel::level_2;
};

enum class DeviceType : std::uint16_t {
  vt100 = 0, vt220 = 1, vt240 = 2, vt330 = 18, vt340 = 19, vt320 = 24, vt382 = 32, vt420 = 41,
  vt510 = 61, vt520 = 64, vt525 = 65,
};

struct Secondary {
  DeviceType device_type = DeviceType::vt220;
  std::uint16_t firmware_version = 0;
  std::uint16_t rom_cartridge = 0;
};

struct Tertiary {
  std::uint32_t unit_id = 0;
};

struct Attributes {
  Primary primary;
  Secondary secondary;
  Tertiary tertiary;
};

enum class Request : std::uint8_t { primary = 0, secondary = 1, tertiary = 2 };

// The reply to one request.
std::string encode(const Attributes& a, Request which);

}  // namespace kel::terminal::device_attributes
