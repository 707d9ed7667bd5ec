/*
 * Turns colour text into 8-bit RGB and writes RGB back as a 16-bit reply. RGB::parse trims blanks
 * and then chooses by the first character and the length: "#" text goes to scaledHex, while other
 * text is tried as a name, then as bare hex, then as "rgb:" or "rgbi:". The prefixed forms hand
 * each component to fromHex or fromIntensity. Nothing is kept between calls, and a malformed
 * component fails the whole colour.
 */
#include "terminal/primitives/color.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/hex.h"
#include "terminal/primitives/fraction.h"

namespace kel::terminal::color {
namespace {

struct NameRow {
  std::string_view name;
  std::uint32_t rgb;  // 0xRRGGBB
};

constexpr NameRow kNames[] = {
#include "terminal/primitives/color_names.inc"
};

int hexDigit(char c) { return hex::digitValue(c); }

// d hex digits of value v scaled to 0..255: v * 255 / (16^d - 1), truncated.
std::optional<std::uint8_t> scaledHex(std::string_view digits) {
  // Four digits at most keep v * 255 within 32 bits: 65535 * 255 is 16711425.
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  // The largest value these digits can hold, 15 for one and 65535 for four, so all-f input gives
  // 255 at any width. "8" gives 8 * 255 / 15 = 136, but "80" gives 128.
  std::uint32_t max = (1u << (4 * digits.size())) - 1;
  return static_cast<std::uint8_t>(v * 255 / max);
}

RGB fromPacked(std::uint32_t rrggbb) {
  return RGB{static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
             static_cast<std::uint8_t>(rrggbb)};
}

}  // namespace

// The binary search compares lengths only, so the table must stay in ascending order of name
// length. Order within one length matters only for duplicates, where the first row wins.
std::optional<RGB> lookupName(std::string_view name) {
  // Rows are grouped by length: only the group of this length is searched.
  auto first = std::lower_bound(std::begin(kNames), std::end(kNames), name.size(),
                                [](const NameRow& r, std::size_t n) { return r.name.size() < n; });
  for (auto it = first; it != std::end(kNames) && it->name.size() == name.size(); ++it) {
    if (ascii::equalsIgnoringCase(it->name, name)) return fromPacked(it->rgb);
  }
  return std::nullopt;
}

Result<std::uint8_t> RGB::fromHex(std::string_view text) {
  auto v = scaledHex(text);
  if (!v) return fail(Error::InvalidFormat);
  return *v;
}

Result<std::uint8_t> RGB::fromIntensity(std::string_view text) {
  auto v = fraction::parse(text);
  if (!v) return fail(Error::InvalidFormat);
  // The parsed value lies in 0 to 1, so the product fits a byte; it is truncated, and 0.5 gives
  // 127.
  return static_cast<std::uint8_t>(*v * 255);
}

Result<RGB> RGB::parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const std::size_t n = text.size();
  if (n == 0) return fail(Error::InvalidFormat);

  if (text[0] != '#') {
    // Names go before bare hex, so a name that is also valid hex digits would win.
    if (n >= 3 && n <= 22) {
      if (auto hit = lookupName(text)) return *hit;
    }
    // Each digit is doubled by the factor 17: "f80" gives 255, 136, 0.
    if (n == 3) {
      RGB out;
      std::uint8_t* comp[3] = {&out.r, &out.g, &out.b};
      for (int i = 0; i < 3; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) return fail(Error::InvalidFormat);
        *comp[i] = static_cast<std::uint8_t>(d * 17);
      }
      return out;
    }
    if (n == 6) {
      RGB out;
      std::uint8_t* comp[3] = {&out.r, &out.g, &out.b};
      for (int i = 0; i < 3; ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(Error::InvalidFormat);
        *comp[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      return out;
    }
    // The shortest prefixed form, "rgb:0/0/0", has nine characters.
    if (n < 9) return fail(Error::InvalidFormat);
    bool intensity;
    std::string_view rest;
    if (text.starts_with("rgb:")) {
      intensity = false;
      rest = text.substr(4);
    } else if (text.starts_with("rgbi:")) {
      intensity = true;
      rest = text.substr(5);
    } else {
      return fail(Error::InvalidFormat);
    }
    auto s1 = rest.find('/');
    if (s1 == std::string_view::npos) return fail(Error::InvalidFormat);
    auto s2 = rest.find('/', s1 + 1);
    if (s2 == std::string_view::npos) return fail(Error::InvalidFormat);
    // A third slash stays in the last part, where the component parser rejects it as a non-digit.
    std::string_view parts[3] = {rest.substr(0, s1), rest.substr(s1 + 1, s2 - s1 - 1),
                                 rest.substr(s2 + 1)};
    RGB out;
    std::uint8_t* comp[3] = {&out.r, &out.g, &out.b};
    for (int i = 0; i < 3; ++i) {
      auto v = intensity ? fromIntensity(parts[i]) : fromHex(parts[i]);
      if (!v) return fail(Error::InvalidFormat);
      *comp[i] = *v;
    }
    return out;
  }

  if (n != 4 && n != 7 && n != 10 && n != 13) return fail(Error::InvalidFormat);
  // Lengths 4, 7, 10 and 13 give 1, 2, 3 and 4 digits per component.
  std::size_t d = (n - 1) / 3;
  RGB out;
  std::uint8_t* comp[3] = {&out.r, &out.g, &out.b};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = scaledHex(text.substr(1 + i * d, d));
    if (!v) return fail(Error::InvalidFormat);
    *comp[i] = *v;
  }
  return out;
}

void RGB::encodeRgb16(RGB rgb, std::string& out) {
  // Multiplying by 257 repeats the byte: 0xab becomes abab. Since 257 * 255 is 65535, scaledHex
  // turns it back into exactly 0xab.
  fmt::format_to(std::back_inserter(out), "rgb:{:04x}/{:04x}/{:04x}", rgb.r * 257, rgb.g * 257,
                 rgb.b * 257);
}

}  // namespace kel::terminal::color
