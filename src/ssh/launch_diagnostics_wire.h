// The launch diagnostics wire: the frames a launching client, the observer
// it starts on the host (`_launch-diagnostics-v1`) and the launched attach
// exchange about one launch attempt, the incremental decoder and the
// client's per-attempt observation. Pure; any thread.
//
// Frame: a 32-bit big-endian length L (1 <= L <= 512), then L bytes of one
// flat JSON object (no arrays, no nested objects). Writers produce exactly:
//   begin    {"v":1,"attempt":"R","kind":"begin","verb":"V"}
//   ready    {"v":1,"attempt":"R","kind":"ready","slot":N}
//   outcomes {"v":1,"attempt":"R","kind":"session_admitted","verb":"V"}
//            {"v":1,"attempt":"R","kind":"parser_refused","verb":"V",
//             "option":"--local-only","reason":"unknown_option"}
//            {"v":1,"attempt":"R","kind":"parser_error","verb":"V",
//             "reason":"invalid_arguments"}
// R is the attempt reference (32 lower-case hex digits), V "attach" or
// "watch", N a slot 0..31. Readers look members up by name and count them;
// anything else is InvalidObservation, after which a decoder stays failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::launch_diagnostics_wire {

inline constexpr std::size_t kHeaderLen = 4;
inline constexpr std::size_t kMaxBody = 512;
inline constexpr std::size_t kFrameMax = kHeaderLen + kMaxBody;
inline constexpr std::uint8_t kSlots = 32;

struct Reference {
  std::array<char, 32> bytes{};
  static Result<Reference> parse(std::string_view text);
  // Two fresh random 64-bit numbers as 32 lower-case hex digits.
  static Reference fresh();
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const Reference&) const = default;
};

enum class Verb : std::uint8_t { attach = 0, watch = 1 };
enum class Outcome : std::uint8_t { parser_refused = 0, session_admitted = 1, parser_error = 2 };
std::string_view verbName(Verb verb);
std::string_view outcomeName(Outcome outcome);
std::optional<Verb> verbFromName(std::string_view name);

struct Begin {
  Verb verb = Verb::attach;
  bool operator==(const Begin&) const = default;
};
struct Ready {
  std::uint8_t slot = 0;  // 0..31
  bool operator==(const Ready&) const = default;
};
struct OutcomeBody {
  Verb verb = Verb::attach;
  Outcome kind = Outcome::session_admitted;
  bool operator==(const OutcomeBody&) const = default;
};

struct Message {
  Reference attempt;
  std::variant<Begin, Ready, OutcomeBody> body;
  bool operator==(const Message&) const = default;
};

// The frame (header and body) in `storage`.
Result<std::span<const char>> encode(const Message& message, std::array<char, kFrameMax>& storage);

class Decoder {
 public:
  // A message when a frame completed, none when more bytes are needed;
  // `consumed` says how many of `bytes` were taken (feed the rest again).
  Result<std::optional<Message>> feed(std::string_view bytes, std::size_t& consumed);
  bool failed() const { return failed_; }

 private:
  Result<Message> finish();
  std::size_t used_ = 0;
  std::optional<std::size_t> length_;
  std::array<char, kFrameMax> storage_{};
  bool failed_ = false;
};

// The client's view of one attempt.
struct Observation {
  struct Waiting {};
  struct ReadyState {
    std::uint8_t slot = 0;
  };
  struct Outcomed {
    Outcome kind;
  };
  struct Closed {
    Outcome kind;
  };
  struct Invalid {};
  Reference attempt;
  Verb verb = Verb::attach;
  std::variant<Waiting, ReadyState, Outcomed, Closed, Invalid> state;

  void accept(const Message& message);
};

}  // namespace kel::launch_diagnostics_wire
