// The hidden verb "_mobile-file-read-v1": a phone app showing a shell of this
// host runs it over SSH to view a file named on the screen. One request on
// standard input, a framed answer on standard output, one process per
// request.
//
// Request:  "KELFILE", the byte 1, 16 client bytes (echoed, not read), body
//           length u32 big-endian (at most 16,384), the body, end of input.
// Body:     strings are u32 big-endian length + UTF-8 without NUL; numbers
//           u64 big-endian; consumed exactly.
//   probe 1: selection u8 (0|1), candidate (1..8192), endpoint (1..255),
//            cwd (0..4095), authority (0..255)
//   fetch 2: path (1..4095, absolute), device, inode, size, modified_s,
//            modified_ns (< 1e9), changed_s, changed_ns (< 1e9), maximum
//            (size <= maximum <= 64 MiB)
// Answer:   the request's first 24 bytes, then frames: kind u8, payload
//           length u32 big-endian, payload (at most 32,768 bytes):
//   metadata 1: hostname, home, path (strings), then the identity's seven
//               numbers; data 2: file bytes; complete 3: empty; failure 4:
//               one reason byte.
// A request that cannot be read gets no answer at all; after the echoed
// header every failure is one failure frame. Exit status 0 after a complete
// answer, 1 otherwise. Input within 10 s; output 30 s without progress or
// 10 minutes in all.
//
// The codec lives here with the verb: the relay folder sits below the SSH
// folder, and the verb is all that reads this format on a host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kel::mobile_file_read {

inline constexpr std::string_view kMagic = "KELFILE";
inline constexpr std::size_t kHeaderSize = 28;
inline constexpr std::size_t kEchoSize = 24;
inline constexpr std::uint32_t kBodyMax = 16384;
inline constexpr std::size_t kChunkMax = 32768;
inline constexpr std::uint64_t kFileMax = 67108864;

enum class Kind : std::uint8_t { metadata = 1, data = 2, complete = 3, failure = 4 };
enum class Reason : std::uint8_t {
  invalid_path = 1,
  foreign_host = 2,
  unknown_cwd = 3,
  not_found = 4,
  permission_denied = 5,
  not_regular = 6,
  changed = 7,
  too_large = 8,
  io = 9,
};

// A file as a probe saw it: device (major << 32 | minor), inode, size and
// the modification and status-change times.
struct Identity {
  std::uint64_t device = 0, inode = 0, size = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const Identity&) const = default;
};

struct Probe {
  bool selection = false;
  std::string candidate, endpoint, cwd, authority;
};
struct Fetch {
  std::string path;
  Identity identity;
  std::uint64_t maximum = 0;
};
using Request = std::variant<Probe, Fetch>;

// None for a malformed body.
std::optional<Request> decodeRequest(std::string_view body);

struct Host {
  std::string hostname;
  std::string home;  // the account's home directory
};

// Whether `authority` names this host: "localhost", the endpoint the client
// used or the host's name, in any ASCII case.
bool attached(std::string_view authority, std::string_view endpoint, const Host& host);

// The absolute path a probe's screen text names on this host.
std::expected<std::string, Reason> resolveCandidate(const Probe& probe, const Host& host);

// The metadata frame's payload.
std::optional<std::string> encodeMetadata(const Host& host, std::string_view path, const Identity& id);

// The verb: reads standard input, answers on standard output; 0 or 1.
int run();

}  // namespace kel::mobile_file_read
