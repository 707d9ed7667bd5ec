// The frames of a program-status dismissal between the home daemon and a
// session host: discover (daemon to host), challenge (host to daemon),
// dismiss (daemon to host) and receipt (host to daemon). Each is one native
// channel packet, all integers little-endian:
//
//   0  u32 packet size = 77 + key length + tail length (77..463)
//   4  u16 version 1
//   6  u16 kind: 25 for discover and dismiss, 24 for challenge and receipt
//   8  u16 marker 0xD501
//  10  u8  phase
//  11  16  nonce (the daemon's)
//  27  16  challenge (the host's; zero in discover)
//  43  32  table instance, hexadecimal ("0" * 32 in discover)
//  75  u16 key length, at most 256: the backing id
//  77      key, then the tail
//
// Tails: none for discover and challenge; for dismiss a u16 id length and
// the id, or 0xFFFF alone for "every finished record"; for a receipt
// accepted u8, changed u8, seq u64. Frames travel in the session host's
// transport (program_status_probe.h): tag 6 toward the host, 134 back.
//
// The codec is pure; `exchange` is the daemon's side of one dismissal, on
// an RPC worker thread, holding no lock across it.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::program_status_control {

inline constexpr std::size_t kHeaderLen = 77;
inline constexpr std::size_t kFrameMax = 463;
inline constexpr std::size_t kKeyMax = 256;
inline constexpr std::uint16_t kNoId = 0xFFFF;

enum class Phase : std::uint8_t { discover = 0, challenge = 1, dismiss = 2, receipt = 3 };

struct Context {
  std::string key;
  std::string instance;  // 32 hexadecimal characters
  std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, 16> challenge{};
};

struct Frame {
  Context context;
  std::string tail;
};

// InvalidProgramBacking when the key is no backing id or too long;
// InvalidProgramInstance when the instance is not 32 hexadecimal characters.
Result<std::string> encode(Phase phase, const Context& context, std::string_view tail);
Result<Frame> decode(std::string_view bytes, Phase expected);
// WrongNonce (nonce or challenge), WrongBacking, WrongInstance.
Result<void> match(const Context& got, const Context& expected);

// The id a dismiss tail names: none for every finished record.
// InvalidLength for a malformed tail, InvalidProgramId for a bad id.
Result<std::optional<std::string>> dismissTarget(std::string_view tail);
// A receipt's 10-byte tail.
std::string receiptTail(bool accepted, bool changed, std::uint64_t seq);

// What the daemon learns of an accepted dismissal.
struct Receipt {
  std::uint64_t seq = 0;
  std::string instance;
  bool changed = false;
};
// Confirms, once the host has answered the challenge, that the request
// still names this key.
using Authority = std::function<Result<void>(std::string_view key)>;
// discover, challenge, dismiss, receipt on one connection to the host's
// socket, within one deadline. Failures before the dismiss frame is out
// changed nothing and are returned as they are; any doubt after it is
// ProgramDismissIndeterminate; a host that refused for want of a publisher
// is ProgramPublisherUnavailable.
Result<Receipt> exchange(std::string_view socket_path, std::string_view key, std::optional<std::string_view> id,
                         const std::array<std::uint8_t, 16>& nonce, const ipc::Deadline& deadline,
                         const Authority& authority);

// Little-endian helpers of these records and of the probe's.
std::uint16_t readU16(std::string_view b, std::size_t at);
void appendLe(std::string& out, std::uint64_t v, int bytes);
// Every character an ASCII hexadecimal digit, either case.
bool hexText(std::string_view s);

}  // namespace kel::program_status_control
