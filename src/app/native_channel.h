// Framing of native packets: the 8-byte header every packet of the native
// client channel starts with, the packet kinds with their directions, the
// check of one whole record, and the stream decoder the attach relay runs over
// the desktop app's byte stream.
//
// Packet header (all integers little-endian):
//
//   offset 0  u32  size     whole packet including this header, 8..65,536
//   offset 4  u16  version  1
//   offset 6  u16  kind     a Kind below
//
// A payload is therefore at most 65,528 bytes. The same packets travel between
// the app and the relay as a plain byte stream, and between the relay and the
// session host one packet per session-host IPC frame (tags engine 133 and
// relay 134). Every check here runs before anything reads a payload byte.
//
// Pure functions; the Decoder is owned by one thread (the relay's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::native_channel {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kPacketMax = 65536;
inline constexpr std::size_t kPayloadMax = kPacketMax - kHeaderSize;  // 65,528
inline constexpr std::uint16_t kVersion = 1;

enum class Kind : std::uint16_t {
  ready = 1,
  output = 2,
  init_applied_fence = 3,
  capture_color = 4,
  select_capture = 5,
  release_color = 6,
  appearance_status = 7,
  refresh_scheme = 8,
  user_input = 9,
  generated_color = 10,
  generated_other = 11,
  client_state = 12,
  applied = 13,
  epoch_fence = 14,
  unsupported = 15,
  resize = 16,
  // 17..22 are unassigned.
  program_probe = 23,
  program_metadata = 24,
  program_control = 25,
};

// Session-host IPC tags of the native upgrade (the other tags are the session
// host's own).
enum class IpcTag : std::uint8_t {
  offer = 130,
  accept = 132,
  engine = 133,
  relay = 134,
  challenge_request = 135,
  challenge = 136,
};

// Which way a packet travels: written by the session host and read by the
// relay and the app (to_client), or written by the app (to_host).
enum class Direction : std::uint8_t { to_client = 0, to_host = 1 };

// The kind for a raw number, none when unassigned.
std::optional<Kind> kindFrom(std::uint16_t raw);
Direction direction(Kind kind);

struct Header {
  std::uint32_t size = 0;
  Kind kind = Kind::ready;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
HeaderBytes encodeHeader(std::uint32_t size, Kind kind);
void encodeHeaderInto(std::span<std::uint8_t, kHeaderSize> out, std::uint32_t size, Kind kind);

// Checks size (InvalidLength), version (UnsupportedVersion), kind (UnknownKind)
// and that the kind travels in the direction `from` (WrongDirection), in that
// order. `from` is the direction of the stream being read.
Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes, Direction from);

// One whole record: a kind and a view of its payload inside the bytes given.
struct Record {
  Kind kind;
  std::span<const std::uint8_t> payload;
};

// Exactly one record: fewer than 8 bytes or a size beyond the bytes given is
// Truncated, a size short of them InvalidLength; then the header checks.
Result<Record> decodeRecord(std::span<const std::uint8_t> bytes, Direction from);

// Reads a byte stream of packets, at most one record per call, through one
// fixed 65,536-byte buffer.
class Decoder {
 public:
  enum class State : std::uint8_t { open, delivered, closed };

  explicit Decoder(Direction from) : from_(from) {}

  struct Step {
    std::optional<Record> record;  // valid until the next call
    std::size_t consumed = 0;
  };
  // Consumes bytes up to the end of the next record (or all of them) and
  // returns that record once whole. Closed after finish(); a header error
  // closes the decoder as well, so nothing after a bad header is believed.
  Result<Step> next(std::span<const std::uint8_t> input);
  // The stream ended: Truncated when part of a packet is held.
  Result<void> finish();

  State state() const { return state_; }
  std::size_t held() const { return state_ == State::delivered ? 0 : used_; }

 private:
  Direction from_;
  State state_ = State::open;
  std::size_t used_ = 0;
  std::size_t expected_ = kHeaderSize;
  Kind kind_ = Kind::ready;
  std::array<std::uint8_t, kPacketMax> buf_{};
};

}  // namespace kel::native_channel
