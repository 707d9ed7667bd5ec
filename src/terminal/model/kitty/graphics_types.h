// The values kitty graphics commands carry and the images they store: the
// transmission (format, medium, compression), the display request, the
// delete selectors, frame loads, the quiet level and the reply, and the
// stored image, the loader limits and the record of a load in progress.
// The image storage keeps these; the command grammar and the loader build
// them.
//
// The grammar's readers (`parse` from a command's keys) and the loader's
// steps (`LoadingImage::init`, `addData`, `complete`) are declared with
// their values but belong to the protocols layer that alone calls them;
// everything else here is plain data. One thread (the one feeding the
// terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/model/kitty/graphics_animation.h"

namespace kel::terminal::kitty::graphics_command {

struct KV;
struct Command;

struct Transmission {
  enum class Format : std::uint8_t { rgb = 0, rgba = 1, png = 2, gray_alpha = 3, gray = 4 };
  enum class Medium : std::uint8_t { direct = 0, file = 1, temporary_file = 2, shared_memory = 3 };
  enum class Compression : std::uint8_t { none = 0, zlib_deflate = 1 };

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t usage = 0;
  Format format = Format::rgb;
  bool format_unknown = false;
  Medium medium = Medium::direct;
  Compression compression = Compression::none;
  bool more_chunks = false;

  static Result<Transmission> parse(const KV& kv);
  // Bytes per pixel of a raw format; 0 for png.
  static std::uint32_t formatBpp(Format f);
};

struct Display {
  enum class CursorMovement : std::uint8_t { after = 0, none = 1 };

  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t parent_placement_id = 0;
  std::int32_t horizontal_offset = 0;
  std::int32_t vertical_offset = 0;
  std::int32_t z = 0;
  CursorMovement cursor_movement = CursorMovement::after;
  bool virtual_placement = false;

  static Display parse(const KV& kv);
};

struct Delete {
  struct All { bool del = false; };
  struct Id { std::uint32_t image_id = 0, placement_id = 0; bool del = false; };
  struct Newest { std::uint32_t image_number = 0, placement_id = 0; bool del = false; };
  struct IntersectCursor { bool del = false; };
  struct AnimationFrames { std::uint32_t image_id = 0, image_number = 0, frame = 0; bool del = false; };
  struct IntersectCell { std::uint32_t x = 0, y = 0; bool del = false; };
  struct IntersectCellZ { std::uint32_t x = 0, y = 0; std::int32_t z = 0; bool del = false; };
  struct Range { std::uint32_t first = 0, last = 0; bool del = false; };
  struct Column { std::uint32_t x = 0; bool del = false; };
  struct Row { std::uint32_t y = 0; bool del = false; };
  struct Z { std::int32_t z = 0; bool del = false; };
  // `del` is the upper-case form of the selector: free the image data too.
  using Action = std::variant<All, Id, Newest, IntersectCursor, AnimationFrames, IntersectCell,
                              IntersectCellZ, Range, Column, Row, Z>;

  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  Action action = All{};

  static Result<Delete> parse(const KV& kv);
};

enum class CompositionMode : std::uint8_t { alpha_blend = 0, overwrite = 1 };

struct AnimationFrameLoading {
  Transmission transmission;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t create_frame = 0;
  std::uint32_t edit_frame = 0;
  std::int32_t gap_ms = 0;
  std::uint32_t background = 0;  // 0xRRGGBBAA
  CompositionMode composition_mode = CompositionMode::alpha_blend;

  static Result<AnimationFrameLoading> parse(const KV& kv);
};

enum class Quiet : std::uint8_t { no = 0, ok = 1, failures = 2 };

struct Response {
  std::string_view message = "OK";  // a static text: "OK" or an error text
  std::uint32_t id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t frame = 0;

  bool empty() const { return id == 0 && image_number == 0; }
  bool ok() const { return message == "OK"; }
  // Appends the reply bytes to `out`; an empty response appends nothing.
  void encode(std::string& out) const;
};

}  // namespace kel::terminal::kitty::graphics_command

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

}  // namespace kel::terminal::kitty::graphics_image
