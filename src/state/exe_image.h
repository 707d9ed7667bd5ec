// What kind of executable a file is, from its first 64 bytes: ELF (with the
// machine), Mach-O (thin or universal, either byte order), an interpreter
// script ("#!"), or unknown. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::exe_image {

enum class Format : std::uint8_t { elf = 0, macho = 1, script = 2, unknown = 3 };
enum class Arch : std::uint8_t { x86_64 = 0, aarch64 = 1, other = 2 };

struct Image {
  Format format = Format::unknown;
  std::optional<Arch> arch;  // only for elf
  friend bool operator==(const Image&, const Image&) = default;
};

// Classifies the first bytes of a file.
Image classify(std::span<const std::uint8_t> head);

// Opens the file at an absolute path (InvalidArgument otherwise) and
// classifies it; open and read failures are returned.
Result<Image> read(std::string_view path);

}  // namespace kel::exe_image
