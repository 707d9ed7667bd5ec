// The snapshot endpoint's wire format: a read-only Unix socket beside the
// session socket that answers one fixed-size request with the shell's
// current viewport as VT bytes, optionally stamped with a screen hash.
//
// Both frames have the session-host frame's shape with tag 132; integers are
// little-endian.
// Request, exactly 32 bytes:
//   0 u8 tag 132 | 1 u32 payload length 24 | 5 3 bytes zero (not looked at)
//   8 u8 version 1 or 2 | 9 3 reserved 0 | 12 u64 run (0 any) | 20 u64 after
//   (revision already held; 0 none; must be 0 with run 0) | 28 4 reserved 0
// Reply: an 8-byte frame header (tag 132, u32 payload length, 3 zero bytes),
// then a 32-byte reply header:
//   0 u8 version | 1 u8 status | 2 u8 flags (bit 0 cursor visible, bit 1
//   alternate screen) | 3 reserved | 4 u64 run | 12 u64 revision | 20 u16 cols
//   1..400 | 22 u16 rows 1..200 | 24 u16 cursor x | 26 u16 cursor y
//   28 u32 VT body length
// ok version 1: header, body. ok version 2: header, 32-byte screen hash,
// body. Any other status: the header alone with bytes 2..31 zero. Payload at
// most 1,048,568 bytes.
//
// The screen hash is SHA-256 over "kel.screen-expectation.v1\0", the backing's
// length (u16), the backing, the version-1 ok header of the viewport and the
// body, so a reader can recompute it from a version-2 reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::snapshot {

inline constexpr std::uint8_t kTag = 132;
inline constexpr std::size_t kRequestSize = 32;
inline constexpr std::size_t kReplyHeaderSize = 32;
inline constexpr std::size_t kMaxPayload = 1048568;
inline constexpr std::uint16_t kMaxCols = 400;
inline constexpr std::uint16_t kMaxRows = 200;
inline constexpr std::size_t kMaxEndpointPath = 107;

enum class Version : std::uint8_t { plain = 1, stamped = 2 };
enum class Status : std::uint8_t {
  ok = 0,
  invalid_request = 1,
  version = 2,
  wrong_tag = 3,
  limit = 4,
  timeout = 5,
  stale_run = 6,
  unavailable = 7,
};

struct Request {
  std::uint64_t run = 0;
  std::uint64_t after = 0;
  Version version = Version::plain;
};
std::array<char, kRequestSize> encodeRequest(const Request& r);

struct Viewport;

struct ScreenHash {
  std::array<std::uint8_t, 32> bytes{};
  // The screen hash of a viewport served under `backing`.
  static ScreenHash of(std::string_view backing, const Viewport& v);
  bool operator==(const ScreenHash&) const = default;
};

struct Viewport {
  std::uint64_t run = 0;
  std::uint64_t revision = 0;
  std::string_view vt;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  std::optional<ScreenHash> screen_hash;
  bool cursor_visible = false;
  bool alternate = false;
};

struct Reply {
  std::variant<Viewport, Status> v;  // viewport, or refused(status)
};

// The endpoint's socket path <root>/view/<backing>, the root normalised
// lexically: InvalidBacking, InvalidStorage or NameTooLong (over 107 bytes).
Result<std::string> endpointPath(std::string_view storage_root, std::string_view backing);
// Lexical normalisation of an absolute path ("." and ".." folded, repeated
// and trailing slashes removed).
std::string normalizeLexically(std::string_view path);

// The reply header of a version-1 ok reply for the viewport.
void encodeHeader(const Viewport& v, std::span<char, kReplyHeaderSize> out);
// A refusal's reply header.
std::array<char, kReplyHeaderSize> refusalHeader(Status s, Version v);

// Validates a reply payload against the request it answers: InvalidReply or
// Version. The viewport's vt refers into `payload`.
Result<Reply> decodeReply(std::string_view payload, const Request& request);

}  // namespace kel::snapshot
