// The host's half of launch diagnostics. Two processes of this executable
// take part on the host where an attach is launched: the observer (the
// hidden verb `_launch-diagnostics-v1`, started by the client over ssh) and
// the launched process, which finds "KEL_LAUNCH_DIAGNOSTIC_V1=<slot>:<ref>"
// in its environment and reports how its command line fared.
//
// Slot files in <home>/launch-diagnostics/ (the directory 0700), n = 0..31:
//   <n>.sock      the observer's listening socket
//   <n>.lock      0600, flocked exclusively for the observer's life (kept)
//   <n>.identity  {"v":1,"process":{"pid":P,"start":S,"micros":M,"boot_id":B}}
//                 naming the observer; written to ".pending" (0600), synced
//                 and renamed into place
// A socket whose recorded observer is gone is reclaimed by the next one.
// The observer reads a connection only when its peer runs as the
// observer's own user; any other peer is closed unread and the wait goes on.
//
// The observer: one begin frame on standard input within 2 s, a slot
// claimed, a ready frame on standard output, then within 30 s one outcome
// frame from the launched process relayed to standard output. Every failure
// (standard input closed or readable again while it waits included) removes
// its socket and identity and exits 65. The reporter never delays its
// process beyond 50 ms and never fails it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/launch_diagnostics_wire.h"

namespace kel::launch_diagnostics_launcher {

inline constexpr std::size_t kPathMax = 90;
inline constexpr std::int64_t kSetupMs = 2000;
inline constexpr std::int64_t kLaunchMs = 30000;
// Connections of the account heard at once while the launch is awaited.
inline constexpr std::size_t kPlaces = 4;
inline constexpr std::int64_t kReportMs = 50;

// <home>/launch-diagnostics/<slot>.sock; PathTooLong beyond 90 bytes.
Result<std::string> socketPath(std::string_view home, std::uint8_t slot);

// Writes one frame to standard output before the monotonic deadline:
// Timeout, Closed (nothing accepted), Unexpected (poll failure).
Result<void> writePipeFrame(const launch_diagnostics_wire::Message& message, std::int64_t deadline_ms);
// Until one of `fds` is readable, its index: Cancelled when standard input
// stirs first, Timeout at the deadline, PollFailed.
Result<std::size_t> waitForLaunch(std::span<const int> fds, std::int64_t deadline_ms);

// The parsed assignment a launched process finds.
struct Reference {
  std::uint8_t slot = 0;
  launch_diagnostics_wire::Reference attempt;
};
// "<slot>:<reference>", slot 0..31 in decimal without a leading zero.
std::optional<Reference> parseAssignment(std::string_view value);
// Reads KEL_LAUNCH_DIAGNOSTIC_V1, removes it from the environment whatever
// it holds, and keeps a valid reference.
std::optional<Reference> consumeReference();

class Reporter {
 public:
  // Connects to the slot's socket within 50 ms; none when that fails.
  static std::optional<Reporter> connect(std::string_view home, const Reference& reference);
  Reporter(Reporter&& other) noexcept;
  Reporter& operator=(Reporter&&) = delete;
  Reporter(const Reporter&) = delete;
  ~Reporter();
  // Sends the outcome and waits for the observer's close; never fails.
  void report(launch_diagnostics_wire::Verb verb, launch_diagnostics_wire::Outcome outcome);

 private:
  Reporter(int stream, std::int64_t deadline_ms, launch_diagnostics_wire::Reference attempt)
      : stream_(stream), deadline_ms_(deadline_ms), attempt_(attempt) {}
  int stream_ = -1;
  std::int64_t deadline_ms_ = 0;
  launch_diagnostics_wire::Reference attempt_;
};

// The observer verb, for this process's admitted home (KEL_HOME).
Result<void> observe();

}  // namespace kel::launch_diagnostics_launcher
