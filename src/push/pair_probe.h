// The dial-address probe of pairing: before `kel pair` names a host key, it
// checks the endpoint the phone will dial. The dial host is resolved in a
// hidden child (so a resolver that hangs is killed on time), the addresses
// are tried one after another with a short TCP connect, and the first that
// accepts is scanned with ssh-keyscan for the keys it serves.
//
// The hidden child:
//
//   <kel> --kel-internal-pair-resolve <host> <port>
//
// writes "ok" (or "scope_skipped" when an IPv6 link-local address without a
// scope id was left out), then one target per line: a dotted quad, or IPv6
// in RFC 5952 form with "%<scope>" when the scope id is not 0; at most 64
// distinct targets, at most 8272 bytes. Exit 0 written; 2 no usable
// address; 3 more than 64 addresses; 4 only link-local addresses without a
// scope; 5 bad arguments or a failed write.
//
// Time budget of one probe: 10 s in all, at most 2 s for the resolver,
// 5 s per connect, the rest (at most 10 s) for the key scan. The child runs
// go through a bounded runner the caller hands in (the SSH process layer's,
// which sits above this folder): it kills a child at its time limit
// (ExecTimeout) and caps what it keeps (StdoutStreamTooLong).
//
// The probe never writes to a terminal; synchronous, on the caller's thread
// (`kel pair`); dispatchPrivate runs in the child process only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net_compat.h"
#include "session_host/process_compat.h"

namespace kel::pair_probe {

inline constexpr std::size_t kMaxTargets = 64;
inline constexpr std::size_t kOutputMax = 8272;
inline constexpr std::size_t kTargetTextMax = 128;
inline constexpr std::int64_t kProbeBudgetMs = 10000;
inline constexpr std::int64_t kResolveLimitMs = 2000;
inline constexpr std::int64_t kConnectLimitMs = 5000;
inline constexpr std::size_t kScanOutputMax = 65536;

struct Target {
  net_compat::Address address;
  std::string text;  // at most 128 bytes
  static Target fromAddress(const net_compat::Address& address);
};

struct Targets {
  std::vector<Target> items;
  bool skipped_scope = false;
  // A text already present is not added again; false for a 65th target.
  bool add(Target target);
};

enum class State : std::uint8_t { not_attempted = 0, observed = 1, cannot_connect = 2, incomplete = 3, failed = 4 };
enum class Cause : std::uint8_t { resolution_failed = 0, resolution_timeout = 1, connections_failed = 2 };
std::string_view stateName(State s);
std::string_view causeName(Cause c);

struct Attempt {
  std::string target;
  std::string outcome;  // "connected", or the name of the connect error
};

// What one probe did, filled in for the caller's report.
struct Record {
  std::optional<std::string> cause;
  std::vector<Attempt> tried;
  std::vector<std::string> untried;
  std::int64_t elapsed_ms = 0;
  State state = State::not_attempted;
  bool scope_skipped = false;
};

struct Outcome {
  enum class Kind : std::uint8_t { observed, cannot_connect };
  Kind kind = Kind::cannot_connect;
  std::string scan;  // observed: what the key-scan program printed
  Cause cause = Cause::connections_failed;
};

// One bounded child run: standard output kept up to `max_output` bytes and
// how the child ended. ExecTimeout, StdoutStreamTooLong, StderrStreamTooLong,
// FileNotFound / AccessDenied / InvalidExe when it cannot start.
struct RunOutput {
  std::string out;
  process_compat::Term term;
};
using Runner =
    std::function<Result<RunOutput>(std::span<const std::string> argv, std::uint32_t time_limit_ms,
                                    std::size_t max_output)>;

// The child's output read back: each line rebuilt into a normalised target.
// MalformedResolverOutput.
Result<Targets> parseResolverOutput(std::string_view out, std::uint16_t port);

// The whole probe of host:port. ResolverFailed, MalformedResolverOutput,
// TooManyProbeTargets, MissingIpv6Scope, IncompleteReachability,
// ReachableProbeTimeout, ScannerFailed, the runner's and the connect's other
// errors. `record` describes what happened up to the return, whatever it is.
// `resolver` is the command of the hidden child without its host and port
// (the executable and the hidden word, which the command line owns).
Result<Outcome> run(const Runner& runner, std::span<const std::string> resolver, std::string_view scanner,
                    std::string_view host, std::uint16_t port, Record& record);

// The child's whole run: args are the words after the executable name, the
// flag first. The exit code; the output goes to standard output.
int dispatchPrivate(std::span<const std::string_view> args);

}  // namespace kel::pair_probe
