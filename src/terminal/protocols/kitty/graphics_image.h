// Loading kitty graphics images: collecting a transmission's bytes (direct
// chunks), inflating zlib data and checking dimensions and length against the
// pixel format, giving an Image with complete pixel data.
//
// The limits every terminal of the system is created with disable temporary
// files, files and shared memory, so only direct data is read: a request
// naming a path or a shared-memory object answers "EINVAL: unsupported
// medium" and never touches what it names. Where limits allow them, files are
// read by the real path of the opened file (never under /proc, /sys or /dev
// outside /dev/shm), temporary files must lie in /tmp, /dev/shm or the
// configured directory and be named "tty-graphics-protocol..." and are
// deleted after reading, and shared memory objects are unlinked after every
// attempt. PNG data is collected but never completes ("EINVAL: unsupported
// format").
//
// Driven by the graphics command executor on the thread that feeds the
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/model/kitty/graphics_types.h"
#include "terminal/protocols/kitty/graphics_command.h"

namespace kel::terminal::kitty::graphics_image {

using graphics_command::Transmission;

// The file and shared-memory readers behind a load (size and offset from the
// transmission); `temp_dir` present means a temporary file (the limits'
// extra directory, possibly empty).
Result<std::vector<std::uint8_t>> readFile(const std::string& path, const Transmission& t,
                                           const std::optional<std::string>& temp_dir);
Result<std::vector<std::uint8_t>> readSharedMemory(const std::string& name, const Transmission& t);

// Inflates a zlib stream with the loader's buffer policy: the output starts at
// `size_hint` (or twice the input when 0), doubles when full up to 400 MiB,
// and the whole input must be consumed. DecompressionFailed or OutOfMemory.
// `max_out` lowers the 400 MiB cap.
Result<std::vector<std::uint8_t>> inflateZlib(std::span<const std::uint8_t> input,
                                              std::size_t size_hint,
                                              std::size_t max_out = kMaxImageBytes);

}  // namespace kel::terminal::kitty::graphics_image
