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
#include "terminal/model/kitty/graphics_animation.h"
#include "terminal/protocols/kitty/graphics_command.h"

namespace kel::terminal::kitty::graphics_image {

using graphics_command::Transmission;

inline constexpr std::size_t kMaxImageBytes = 419430400;  // 400 MiB
inline constexpr std::uint32_t kMaxDimension = 10000;

struct Image {
  struct Pending {
    std::size_t len = 0;  // pixel bytes not in memory yet
  };
  using Data = std::variant<std::vector<std::uint8_t>, Pending>;

  // metadata bits
  static constexpr std::uint32_t kUsageFlag = 1u << 0;
  static constexpr std::uint32_t kImplicitId = 1u << 1;
  static constexpr unsigned kPlacementCountShift = 2;

  Data data = std::vector<std::uint8_t>{};
  std::uint64_t generation = 0;
  std::uint64_t transmission = 0;
  std::unique_ptr<graphics_animation::Animation> animation;
  std::uint32_t id = 0;
  std::uint32_t number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t metadata = 0;
  Transmission::Format format = Transmission::Format::rgba;
  Transmission::Compression compression = Transmission::Compression::none;

  bool isPending() const { return std::holds_alternative<Pending>(data); }
  // The pixels of frame `frame` (1 = own data, n >= 2 = animation frame n - 2);
  // nothing for frame 0, a missing frame or pending bytes.
  std::optional<std::span<const std::uint8_t>> frameData(std::uint32_t frame) const;
  std::optional<std::span<std::uint8_t>> frameDataMut(std::uint32_t frame);
};

struct Limits {
  struct TemporaryFile {
    bool enabled = false;
    std::string directory;
  };
  TemporaryFile temporary_file;
  bool file = false;
  bool shared_memory = false;

  // What every terminal of this system is created with: direct data only.
  static Limits directOnly() { return {}; }
};

struct LoadingImage {
  struct FrameContext {
    std::uint64_t image_generation = 0;
    graphics_command::AnimationFrameLoading cmd;
  };

  Image image;
  std::vector<std::uint8_t> data;  // raw bytes so far, possibly compressed
  std::optional<FrameContext> frame;
  graphics_command::Response response;
  std::optional<std::string> temporary_directory;
  std::optional<graphics_command::Display> display;
  graphics_command::Quiet quiet = graphics_command::Quiet::no;
  // The most bytes this load may collect or inflate to: 400 MiB, or less
  // when the executor lowers it to what the screen's storage may hold.
  std::size_t max_bytes = kMaxImageBytes;

  // Starts a load from a transmission command (transmit, transmit and
  // display, query, frame); media the limits do not allow fail with
  // UnsupportedMedium before anything is opened.
  static Result<LoadingImage> init(const graphics_command::Command& cmd, const Limits& limits,
                                   std::size_t max_bytes = kMaxImageBytes);
  // Appends a chunk of direct data (InvalidData past max_bytes, logged).
  Result<void> addData(std::span<const std::uint8_t> bytes);
  // Finishes the load: the returned image owns the pixel bytes.
  Result<Image> complete();
};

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
