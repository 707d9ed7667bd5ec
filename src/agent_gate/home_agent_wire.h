// The home agent's stream protocol between a source home and a target home's
// broker, and the target record every part of the home agent names a home by.
//
// Frame, as it travels on the stream (integers unsigned, big-endian):
//
//   offset 0  u32  L, the count of bytes that follow: 2 to 16,400
//          4  u8   version, always 1
//          5  u8   tag, 1 to 11 (Tag below)
//          6  L-2  payload of that tag
//
// A whole frame is at most 16,404 bytes. The bytes after the length field are
// the body. Text fields are a u16 byte count and that many bytes of valid
// text: 1 to the field's maximum, valid UTF-8, no byte below 0x20 or 0x7f.
//
// Payloads (offsets from the payload start):
//   1 challenge  nonce[32] broker_epoch u64!=0                         (L=42)
//   2 hello      purpose u8, source[16], kind u8, account text(<=256),
//                home text(<=1024), enrollment_revision, source_epoch,
//                master_generation, broker_epoch (each u64 != 0),
//                proof[64]                                  (L=120+a+h+4)
//   3 ready      route_revision u64!=0                                  (L=10)
//   4 demand     revision u64!=0, needed u8 0|1                        (L=11)
//   5 ack        revision u64!=0                                       (L=10)
//   6 open       relay u64!=0, backing text(<=128, no '/' or '\'),
//                incarnation u64!=0, route_revision u64!=0       (L=28+b)
//   7 result     relay u64!=0, outcome u8 (ResultOutcome)              (L=11)
//   8 data       relay u64!=0, 1 to 16,384 relayed bytes              (L=10+n)
//   9 credit     relay u64!=0, bytes u32 1 to 65,536                   (L=14)
//  10 close      relay u64!=0, reason u8 (Reason)                      (L=11)
//  11 revoke     revision u64!=0                                       (L=10)
//
// decode is the one vetted reader: it refuses an over-long body
// (FrameTooLarge), a version other than 1 (UnsupportedVersion) and
// everything else malformed, short, zero, out of range or with trailing
// bytes (InvalidMessage). encode decodes what it wrote before handing it
// out, so no frame a decoder refuses is ever sent. Decoded text and data are
// views into the caller's body.
//
// The hello's proof is an Ed25519 signature over continuityDigest: SHA-256
// of "kel-home-agent-continuity-1" and a zero byte, the challenge's nonce and
// the whole hello frame encoded with a zeroed proof.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::home_agent_wire {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kBodyMax = 16400;
inline constexpr std::size_t kFrameMax = kBodyMax + 4;  // 16,404
inline constexpr std::size_t kDigestScratch = 16388;
inline constexpr std::size_t kDataMax = 16384;
inline constexpr std::uint32_t kCreditMax = 65536;
inline constexpr std::size_t kAccountMax = 256;
inline constexpr std::size_t kHomeMax = 1024;
inline constexpr std::size_t kBackingMax = 128;

enum class Tag : std::uint8_t {
  challenge = 1,
  hello = 2,
  ready = 3,
  demand = 4,
  ack = 5,
  open = 6,
  result = 7,
  data = 8,
  credit = 9,
  close = 10,
  revoke = 11,
};

enum class Purpose : std::uint8_t { wake = 1, data = 2 };
enum class TargetKind : std::uint8_t { local = 1, ssh = 2 };
enum class ResultOutcome : std::uint8_t { admitted = 1, unavailable = 2, capacity = 3, denied = 4, stale = 5 };
enum class Reason : std::uint8_t {
  unavailable = 1,
  capacity = 2,
  denied = 3,
  stale = 4,
  revoked = 5,
  transport_lost = 6,
  invalid = 7,
};

using RelayId = std::uint64_t;
using SourceId = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// "/" or an absolute path of 2 to 1,024 bytes, not ending in "/", valid UTF-8
// without control bytes, with no empty, "." or ".." component.
bool validPath(std::string_view path);
// 1 to `max` bytes of valid UTF-8 with no byte below 0x20 and no 0x7f.
bool validText(std::string_view text, std::size_t max);

// The target of a home-agent transport: which account and home on the far
// side it serves. The SSH pool's connection identity and creator intent
// absorb `account` and `home`; `kind` enters neither.
struct Target {
  // For an SSH target, the whitespace-free JSON array
  // ["<user>","<hostname>",<port>] of the destination as ssh resolves it.
  std::string account;
  std::string home;
  std::uint8_t kind = 0;  // a TargetKind value
  bool operator==(const Target&) const = default;

  // InvalidMessage unless account is valid text of 1 to 256 bytes, home is
  // "/" or validPath, and kind is local or ssh.
  static Result<void> validate(const Target& target);
};

// A target as a decoded hello carries it: views into the body.
struct TargetView {
  TargetKind kind = TargetKind::local;
  std::string_view account;
  std::string_view home;
};

struct Challenge {
  Nonce nonce{};
  std::uint64_t broker_epoch = 0;
};
struct Hello {
  Purpose purpose = Purpose::wake;
  SourceId source{};
  TargetView target;
  std::uint64_t enrollment_revision = 0;
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  std::uint64_t broker_epoch = 0;
  Proof proof{};
};
struct Ready {
  std::uint64_t route_revision = 0;
};
struct Demand {
  std::uint64_t revision = 0;
  bool needed = false;
};
struct Ack {
  std::uint64_t revision = 0;
};
struct Open {
  RelayId relay = 0;
  std::string_view backing;
  std::uint64_t incarnation = 0;
  std::uint64_t route_revision = 0;
};
struct ResultMsg {
  RelayId relay = 0;
  ResultOutcome outcome = ResultOutcome::admitted;
};
struct Data {
  RelayId relay = 0;
  std::string_view bytes;
};
struct Credit {
  RelayId relay = 0;
  std::uint32_t bytes = 0;
};
struct Close {
  RelayId relay = 0;
  Reason reason = Reason::revoked;
};
struct Revoke {
  std::uint64_t revision = 0;
};

// Alternatives in tag order: index + 1 is the wire tag.
using Message = std::variant<Challenge, Hello, Ready, Demand, Ack, Open, ResultMsg, Data, Credit, Close, Revoke>;

Tag tagOf(const Message& message);

// Writes one whole frame at the start of `buffer` and returns it. Errors:
// BufferTooSmall, FrameTooLarge, InvalidMessage (whatever decode refuses).
Result<std::span<const std::uint8_t>> encode(std::span<std::uint8_t> buffer, const Message& message);

// Decodes one body (version, tag, payload). Errors: FrameTooLarge,
// UnsupportedVersion, InvalidMessage.
Result<Message> decode(std::span<const std::uint8_t> body);

// The whole frame's size from its first four bytes: InvalidMessage for a
// length below 2, FrameTooLarge above 16,400.
Result<std::size_t> frameSize(std::span<const std::uint8_t, 4> head);

// The digest a hello's proof signs. InvalidMessage when the hello's broker
// epoch is not the challenge's; the encoder's errors.
Result<Digest> continuityDigest(const Hello& hello, const Challenge& challenge);

// A fixed-size byte field as the home agent's JSON writes it: a JSON string
// when the bytes are valid UTF-8, else an array of integers 0 to 255.
void appendJsonBytes(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace kel::home_agent_wire
