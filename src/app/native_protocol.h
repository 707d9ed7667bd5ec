// Payloads of native packets: the identities and values of the native client
// channel, every payload layout with its validation rules, the 8-byte colour
// operation, and the one decoder and encoder of payloads. The header and the
// kinds are native_channel's.
//
// All integers are little-endian. An identity is a u64 in which 0 means none;
// a field marked (id) must be non-zero (InvalidIdentity). Payload layouts by
// kind, offsets within the payload:
//
//   ready 1 (56)             0 lifetime(id) 8 replay(id) 16 epoch 24 live_offset
//                            32 65536 36 64 40 16384 44 10000 (limits, InvalidLength)
//                            48 flags: bit0 native daemon, bit1 epoch present;
//                               >3 ReservedField; bit1 <=> epoch != 0, bit1 only
//                               with bit0 (InvalidIdentity)
//                            52 reserved 0
//   output 2 (>=24)          0 u32 scope 1..4  4 reserved  8 epoch  16 offset  24.. bytes
//   init_applied_fence 3 (32) 0 replay(id) 8 epoch 16 offset 24 config
//   capture_color 4 (68+8n)  0 Key 24 command_start 32 membership(id) 40 Selection
//                            64 u8 family 65 u8 terminator 66 u16 count 1..1024
//                            68.. count operations
//   select_capture 5 (48)    0 Key 24 Selection
//   release_color 6 (24)     0 Key
//   appearance_status 7 (64) 0 epoch(id) 8 offset 16 first_query 24 last_query
//                            32 u16 count<=64 34 u8 reason 1..10 35 u8 0 36 u32 0
//                            40 selected lifetime  48 10000 52 64 56 16384 60 1048576
//   refresh_scheme 8 (48)    0 epoch(id) 8 Selection 32 config 40 subscription(id)
//   user_input 9, generated_other 11 (25..65528)
//                            0 write id(id) 8 offset 16 total(!=0) 24.. bytes
//   generated_color 10       0 u8 variant: 0 capture (Key, Selection, config, bytes;
//                            56..16440 after the variant), 1 scheme report (epoch(id),
//                            Selection, config, u8 scheme, 0..9 bytes; 42..51 in all),
//                            2 unavailable (Key, Selection; 49 in all)
//   client_state 12 (20)     0 ui revision(id) 8 config 16 u8 flags<=3 17 u8 scheme 18 u16 0
//   applied 13 (32)          0 replay(id) 8 ui revision(id) 16 config 24 epoch
//   epoch_fence 14 (24)      0 epoch(id) 8 offset 16 membership(id)
//   unsupported 15 (8)       0 u8 reason 1..2, then 1+2+4 reserved zero bytes
//   resize 16 (8)            0 rows 2 cols (both non-zero) 4 xpixel 6 ypixel
//   23..25                   opaque bytes
//
// Key = epoch, query, command_end (ids); Selection = lifetime, generation,
// attempt (ids). Colour operation (8 bytes): u8 kind, u8 target kind, u16
// target value, u32 rgb.
//
// Fields are read in wire order and each rule is applied as its field is read,
// so the first violated rule names the error; every length is checked before
// any field is read. Decoded byte payloads are views into the record. Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "app/native_channel.h"
#include "base/error.h"

namespace kel::native_protocol {

using Lifetime = std::uint64_t;
using ReplayEpoch = std::uint64_t;
using Epoch = std::uint64_t;
using QueryId = std::uint64_t;
using Membership = std::uint64_t;
using Generation = std::uint64_t;
using Attempt = std::uint64_t;
using UiRevision = std::uint64_t;
using ConfigRevision = std::uint64_t;
using WriteId = std::uint64_t;

// Limits both ends declare and check.
inline constexpr std::uint32_t kPacketSize = 65536;
inline constexpr std::uint32_t kQuerySlots = 64;
inline constexpr std::uint32_t kCaptureBytes = 16384;
inline constexpr std::uint32_t kOwnerReplyMs = 10000;
inline constexpr std::uint32_t kControlQueue = 1048576;

inline constexpr std::size_t kMaxOperations = 1024;
inline constexpr std::size_t kFragmentMax = 65504;      // bytes one input fragment carries
inline constexpr std::size_t kCommandSpanMax = 2064;     // bytes of one colour command
inline constexpr std::size_t kSchemeReportMax = 9;

struct Key {
  Epoch epoch = 0;
  QueryId query = 0;
  std::uint64_t command_end = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Selection {
  Lifetime lifetime = 0;
  Generation generation = 0;
  Attempt attempt = 0;
  friend bool operator==(const Selection&, const Selection&) = default;
};

enum class OperationKind : std::uint8_t { query = 0, set = 1, reset = 2 };
enum class TargetKind : std::uint8_t {
  palette = 0, special = 1, dynamic = 2, kitty_special = 3, scheme = 4, all_palette = 5, all_special = 6,
};
enum class Special : std::uint16_t { bold = 0, underline = 1, blink = 2, reverse = 3, italic = 4 };
enum class Dynamic : std::uint16_t {
  foreground = 10, background = 11, cursor = 12, pointer_foreground = 13, pointer_background = 14,
  tektronix_foreground = 15, tektronix_background = 16, highlight_background = 17, tektronix_cursor = 18,
  highlight_foreground = 19,
};
enum class KittySpecial : std::uint16_t {
  foreground = 0, background = 1, selection_foreground = 2, selection_background = 3, cursor = 4,
  cursor_text = 5, visual_bell = 6, second_transparent_background = 7,
};

struct Target {
  TargetKind kind = TargetKind::palette;
  std::uint16_t value = 0;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Operation {
  OperationKind kind = OperationKind::query;
  Target target;
  std::uint32_t rgb = 0;  // 24-bit, set only
  friend bool operator==(const Operation&, const Operation&) = default;
};

enum class Family : std::uint8_t { palette = 1, dynamic = 2, kitty = 3, scheme = 4 };
enum class Terminator : std::uint8_t { bel = 1, st = 2, csi = 3 };
enum class Scheme : std::uint8_t { dark = 1, light = 2 };
enum class Scope : std::uint32_t { live = 1, replay = 2, history = 3, inactive = 4 };
enum class InputOrigin : std::uint8_t { user = 0, generated_other = 1 };
enum class UnsupportedReason : std::uint8_t { legacy_daemon = 1, inactive_only = 2 };
enum class Failure : std::uint8_t {
  owner_reply_timeout = 1, pty_admission_timeout = 2, paste_admission_timeout = 3,
  ordered_admission_timeout = 4, capture_unavailable = 5, no_native_owner = 6,
  query_capacity_exhausted = 7, capture_protocol = 8, native_control_overflow = 9, epoch_reset = 10,
};

using Bytes = std::span<const std::uint8_t>;

struct Ready {
  enum class Daemon : std::uint8_t { legacy, native };
  Lifetime lifetime = 0;
  ReplayEpoch replay = 0;
  std::uint64_t live_offset = 0;
  Daemon daemon = Daemon::legacy;
  std::optional<Epoch> epoch;  // native only
};

struct Output {
  Scope scope = Scope::live;
  Epoch epoch = 0;
  std::uint64_t offset = 0;
  Bytes bytes;
};

struct Fence {
  ReplayEpoch replay = 0;
  Epoch epoch = 0;
  std::uint64_t offset = 0;
  ConfigRevision config = 0;
  friend bool operator==(const Fence&, const Fence&) = default;
};

struct Descriptor {
  Key key;
  std::uint64_t command_start = 0;
  Membership membership = 0;
  Selection selection;
  std::span<const Operation> operations;
  Family family = Family::palette;
  Terminator terminator = Terminator::st;

  Result<void> validate() const;
};

struct Select {
  Key key;
  Selection selection;
};

struct Release {
  Key key;
};

struct Status {
  Epoch epoch = 0;
  std::uint64_t offset = 0;
  QueryId first_query = 0;
  QueryId last_query = 0;
  std::uint16_t count = 0;
  Failure reason = Failure::owner_reply_timeout;
  Lifetime selected = 0;  // 0 = none
};

struct Refresh {
  Epoch epoch = 0;
  Selection selection;
  ConfigRevision config = 0;
  std::uint64_t subscription = 0;
};

struct Fragment {
  WriteId write_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  Bytes bytes;
};

struct Capture {
  Key key;
  Selection selection;
  ConfigRevision config = 0;
  Bytes bytes;  // at most 16,384
};

struct SchemeReport {
  Epoch epoch = 0;
  Selection selection;
  ConfigRevision config = 0;
  Scheme scheme = Scheme::dark;
  Bytes bytes;  // at most 9
};

// solicited, unsolicited, unavailable
using GeneratedColor = std::variant<Capture, SchemeReport, Select>;

struct ClientState {
  UiRevision revision = 0;
  ConfigRevision config = 0;
  bool foreground = false;
  bool focused = false;
  Scheme scheme = Scheme::dark;
  friend bool operator==(const ClientState&, const ClientState&) = default;
};

struct Applied {
  ReplayEpoch replay = 0;
  UiRevision revision = 0;
  ConfigRevision config = 0;
  Epoch epoch = 0;
  friend bool operator==(const Applied&, const Applied&) = default;
};

struct EpochFence {
  Epoch epoch = 0;
  std::uint64_t offset = 0;
  Membership membership = 0;
};

struct Unsupported {
  UnsupportedReason reason = UnsupportedReason::legacy_daemon;
};

struct Resize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t xpixel = 0;
  std::uint16_t ypixel = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

// The payload of kinds 23 to 25, not interpreted here.
struct Opaque {
  Bytes bytes;
};

using Body = std::variant<Ready, Output, Fence, Descriptor, Select, Release, Status, Refresh, Fragment,
                          GeneratedColor, ClientState, Applied, EpochFence, Unsupported, Resize, Opaque>;

// A decoded packet. user_input and generated_other both hold a Fragment and
// the three program kinds an Opaque, so the kind travels beside the body.
struct Packet {
  native_channel::Kind kind;
  Body body;
};

using OperationBuffer = std::span<Operation, kMaxOperations>;

Result<Operation> decodeOperation(std::span<const std::uint8_t, 8> bytes);

// One payload by its kind; descriptor operations are written into `ops`, which
// the packet then refers to.
Result<Packet> decodePayload(const native_channel::Record& record, OperationBuffer ops);

// Writes the payload of a packet into `out` and returns the written part;
// BufferTooSmall when it does not fit. What is written obeys the decoder's
// rules (a packet the decoder would refuse is refused with the same error).
// The caller writes the header in front.
Result<std::span<std::uint8_t>> encodePayload(std::span<std::uint8_t> out, const Packet& packet);

// Encodes header and payload together: the whole packet.
Result<std::span<std::uint8_t>> encodePacket(std::span<std::uint8_t> out, const Packet& packet);

// ---- negotiation of one connection (see native_ipc for the frames) --------

struct Challenge {
  Lifetime lifetime = 0;
  std::array<std::uint8_t, 32> random{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Offer {
  Challenge challenge;
  std::uint16_t features = 0;
};

struct Negotiation {
  enum class State : std::uint8_t { legacy, offered, accepted, closed };
  State state = State::legacy;
  Offer offer;            // offered
  Lifetime lifetime = 0;  // accepted
  std::uint16_t features = 0;
};

// Negotiation accepted (Unnegotiated) for this lifetime (WrongConnection),
// then one whole record, never a resize (it travels as the session host's own
// Resize frame), then its payload.
Result<Packet> decodeIpcRecord(const Negotiation& negotiation, Lifetime lifetime, Bytes bytes,
                               native_channel::Direction from, OperationBuffer ops);

// ---- cursors ---------------------------------------------------------------

// Little-endian reads over bytes whose length the caller has checked; a read
// past the end is a broken invariant of our own.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  Result<std::uint64_t> id();  // non-zero u64, else InvalidIdentity
  Result<Key> key();
  Result<Selection> selection();
  Bytes rest();
  std::size_t position() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Little-endian writes; BufferTooSmall once the room runs out (sticky).
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& key(const Key& k);
  Writer& selection(const Selection& s);
  Writer& bytes(Bytes b);
  Result<std::span<std::uint8_t>> done() const;
  std::size_t position() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace kel::native_protocol
