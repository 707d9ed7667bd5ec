// The frames of an animated kitty graphics image. Frame 1 is the image's own
// pixel data; frames 2, 3, ... live here, each a full canvas of the image's
// size in 8-bit RGBA. The image owns its Animation. Plain data; playback over
// time belongs to whoever displays the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kel::terminal::kitty::graphics_animation {

inline constexpr std::uint32_t kDefaultGapMs = 40;

struct Animation {
  struct Frame {
    std::vector<std::uint8_t> data;  // width * height * 4 bytes
    std::size_t pending_len = 0;     // not 0: bytes not in memory yet
    std::uint32_t gap_ms = 0;

    bool isPending() const { return pending_len != 0; }
  };

  enum class State : std::uint8_t { stopped = 0, loading = 1, running = 2 };

  std::vector<Frame> frames;  // frames 2 onwards
  std::optional<std::uint64_t> frame_shown_at_ms;
  std::uint32_t root_gap_ms = 0;
  std::uint32_t current_index = 0;  // 0 is frame 1
  std::uint32_t max_loops = 0;
  std::uint32_t current_loop = 0;
  State state = State::stopped;

  // Frames including frame 1.
  std::uint32_t frameCount() const { return static_cast<std::uint32_t>(frames.size()) + 1; }
  // Index counted from 0: 0 is frame 1's gap, i >= 1 frames[i - 1].
  void setGapAt(std::uint32_t index, std::uint32_t gap) {
    if (index == 0) root_gap_ms = gap;
    else if (index - 1 < frames.size()) frames[index - 1].gap_ms = gap;
  }
};

}  // namespace kel::terminal::kitty::graphics_animation
