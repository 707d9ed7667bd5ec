// The daemon's sender probe of a session host: a connection of its own to
// the host socket "<home>/dod/<key>", one request carrying a fresh nonce
// and the broker instance, one answer that must echo the nonce and name
// exactly that key. Only the process listening on that path can answer, so
// the answer proves which table instance lives there, and (the probe asks
// for the kernel's credentials of the answer) which process answered it.
//
// Frames on the host socket: an 8-byte header (tag 6 toward the host, 134
// from it; u32 little-endian payload length at most 512; three zero bytes)
// and a native-channel packet. The request (56 bytes, 57 with the activity
// byte 1): u32 size, u16 version 1, u16 kind 23, 16-byte nonce, 32 hex
// digits of broker instance. The answer: u32 size (60 + V, or 68 + V with
// the activity field), u16 version 1, u16 kind 24, u16 format 8, the nonce,
// 32 hex digits of table instance, u16 V, the key (V bytes, at most 256)
// and, for activity, an i64 wall-clock ms of the last output or -1.
//
// Called without any broker lock by the validator; any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::program_status_probe {

inline constexpr std::uint8_t kRequestTag = 6;
inline constexpr std::uint8_t kAnswerTag = 134;
inline constexpr std::size_t kPayloadMax = 512;
inline constexpr std::size_t kAnswerMax = 324;

enum class Mode : std::uint8_t { identity = 0, activity = 1 };

using Nonce = std::array<std::uint8_t, 16>;

struct Metadata {
  std::optional<std::int64_t> last_output_ms;
  std::string instance;
  // The process that wrote the answer, as the kernel reports it.
  std::optional<pid_t> answered_by;
};

// The transport of these exchanges (and of the dismissal's): one frame
// out (InvalidLength beyond 512 bytes, nothing written), one frame in
// (ProgramDismissUnsupported for a tag other than 134, InvalidLength beyond
// `max`), each within the deadline; `sender` learns the answer's writer
// when the socket passes credentials.
Result<void> send(int fd, std::string_view payload, const ipc::Deadline& deadline);
Result<std::string> receive(int fd, std::size_t max, const ipc::Deadline& deadline,
                            std::optional<pid_t>* sender = nullptr);

std::string request(const Nonce& nonce, std::string_view broker_instance, Mode mode);
// Truncated, InvalidLength, UnsupportedVersion, UnknownKind, WrongDirection,
// WrongNonce, WrongBacking, InvalidInstance, InvalidActivity.
Result<Metadata> decodeAnswer(std::string_view answer, const Nonce& nonce, std::string_view expected_key);

// One connection, one request in `mode`, one answer.
Result<Metadata> exchange(std::string_view socket_path, std::string_view key, std::string_view broker_instance,
                          const Nonce& nonce, const ipc::Deadline& deadline, Mode mode);
// Activity within at most 50 ms, else identity within the whole deadline.
Result<Metadata> probe(std::string_view socket_path, std::string_view key, std::string_view broker_instance,
                       const Nonce& nonce, const ipc::Deadline& deadline);

}  // namespace kel::program_status_probe
