// The kitty graphics command grammar and its replies.
//
// A program sends ESC "_G" KEYS [";" PAYLOAD] ESC "\": KEYS is a list of
// KEY "=" VALUE items separated by ",", each KEY one ASCII letter, each VALUE
// a decimal number or one non-digit byte (whose code is the value: "a=T" is
// a=84); PAYLOAD is base64. The APC framework creates one Parser per string,
// feeds it every byte after the "G" and asks for the finished Command at the
// end. The reply travels back as ESC "_G" IDS ";" MESSAGE ESC "\", IDS being
// "i=", "I=", "p=", "r=" items (non-zero ones only) joined by ",".
//
// Plain values: nothing here touches the terminal. Runs on the thread that
// feeds the terminal's stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/model/kitty/graphics_types.h"

namespace kel::terminal::kitty::graphics_command {

// The control keys of one command: one slot per ASCII letter.
struct KV {
  std::uint64_t present = 0;
  std::array<std::uint32_t, 52> values{};

  // "a".."z" are slots 0..25, "A".."Z" 26..51; other bytes have none.
  static std::optional<std::size_t> index(std::uint8_t key);
  void put(std::uint8_t key, std::uint32_t value);
  std::optional<std::uint32_t> get(std::uint8_t key) const;
};

struct AnimationControl {
  enum class AnimationAction : std::uint8_t { invalid = 0, stop = 1, run_wait = 2, run = 3 };

  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t frame = 0;
  std::int32_t gap_ms = 0;
  std::uint32_t current_frame = 0;
  std::uint32_t loops = 0;
  AnimationAction action = AnimationAction::invalid;

  static AnimationControl parse(const KV& kv);
};

struct AnimationFrameComposition {
  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
  std::uint32_t dest_frame = 0;
  std::uint32_t source_frame = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t left_edge = 0;
  std::uint32_t top_edge = 0;
  CompositionMode composition_mode = CompositionMode::alpha_blend;

  static AnimationFrameComposition parse(const KV& kv);
};

struct TransmitAndDisplay {
  Transmission transmission;
  Display display;
};

// Tagged by action, in the order query 0, transmit 1, transmit_and_display 2,
// display 3, delete 4, transmit_animation_frame 5, control_animation 6,
// compose_animation 7 (the variant index is the action).
enum class Action : std::uint8_t {
  query = 0,
  transmit = 1,
  transmit_and_display = 2,
  display = 3,
  del = 4,
  transmit_animation_frame = 5,
  control_animation = 6,
  compose_animation = 7,
};

struct Query { Transmission transmission; };
struct Transmit { Transmission transmission; };

using Control = std::variant<Query, Transmit, TransmitAndDisplay, Display, Delete,
                             AnimationFrameLoading, AnimationControl, AnimationFrameComposition>;

struct Identifiers {
  std::uint32_t image_id = 0;
  std::uint32_t image_number = 0;
  std::uint32_t placement_id = 0;
};

struct Command {
  Control control = Transmit{};
  Quiet quiet = Quiet::no;
  std::vector<std::uint8_t> data;  // decoded payload

  Action action() const { return static_cast<Action>(control.index()); }
  Identifiers identifiers() const;
  // The transmission of query, transmit, transmit_and_display and frame loads.
  const Transmission* transmission() const;
  Transmission* transmission();
  // The placement request of transmit_and_display and display.
  const Display* display() const;
};

class Parser {
 public:
  enum class State : std::uint8_t {
    control_key = 0,
    control_key_ignore = 1,
    control_value = 2,
    control_value_ignore = 3,
    data = 4,
  };

  explicit Parser(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // One byte after the "G": OutOfMemory when the payload is full, the value
  // reader's InvalidCharacter / Overflow on a bad number.
  Result<void> feed(std::uint8_t c);
  // Many bytes; in the data state the rest is appended at once, refused as a
  // whole (OutOfMemory) when it would pass the limit.
  Result<void> feedSlice(std::string_view bytes);
  // The finished command; the decoded payload moves into it.
  Result<Command> complete();

  State state() const { return state_; }

 private:
  void accumulate(std::uint8_t c);
  Result<void> finishValue(State next);
  Result<void> decodeData();

  KV kv_;
  std::vector<std::uint8_t> data_;
  std::size_t max_bytes_;
  std::array<std::uint8_t, 11> kv_temp_{};
  std::uint8_t kv_temp_len_ = 0;
  std::uint8_t kv_current_ = 0;
  State state_ = State::control_key;
};


}  // namespace kel::terminal::kitty::graphics_command
