// The transport settings of one `kel up` run and the small classifications of
// a target name that the SSH layers share.
//
// Settings come from four layers kept apart so that a resolved value can name
// where it came from: the file `<home>/transport.toml` (top-level tables and
// per-host overrides keyed by a host name or a glob), the `KEL_*` transport
// variables, the `up` command-line flags and whether standard error is a
// terminal. A configuration is built once, in that order, by the session
// manager of `up` (client process, one thread) and only read afterwards;
// resolution is a pure read that may run on any thread.
//
// Accepted file content (keys exact and case-sensitive, any TOML spelling):
//   [backend]  ensure|forward|deploy|attach = "ssh-fork"|"local"; rpc = "forwarded-socket"
//   [timeouts] verify_ms|rpc_read_ms|daemon_ensure_ms = integer 100..600000;
//              adaptive = bool; rtt_multiplier = integer or float, finite, 1..20
//   [ui]       progress_stream = bool; log_format = "text"|"json"
//   [hosts."<pattern>".backend] and [hosts."<pattern>".timeouts] as above
// A pattern holding "*" is a glob ("*" any run without ".", "**" any run).
// Every rejected item comes back as a ParseError naming file, line and key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_vars.h"
#include "base/error.h"
#include "base/observability.h"

namespace kel::transport_config {

// ---- target classification ---------------------------------------------------

// Why a word can never be an ssh destination.
enum class DestinationFault : std::uint8_t { empty = 0, leading_dash = 1, whitespace_or_control = 2 };
std::string_view sentence(DestinationFault fault);

// Empty, a leading "-", or a byte from 0x00 to 0x20 or 0x7F (checked in that
// order); bytes from 0x80 up are accepted.
constexpr std::optional<DestinationFault> destinationFaultOf(std::string_view word) {
  if (word.empty()) return DestinationFault::empty;
  if (word.front() == '-') return DestinationFault::leading_dash;
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return DestinationFault::whitespace_or_control;
  }
  return std::nullopt;
}
// True when the word has a fault.
constexpr bool destinationFault(std::string_view word) { return destinationFaultOf(word).has_value(); }

// "localhost", "127.0.0.1", "::1" and "local", byte-exact.
constexpr bool isLocalTarget(std::string_view target) {
  return target == "localhost" || target == "127.0.0.1" || target == "::1" || target == "local";
}

// This machine's names: its host name (a trailing ".local" removed) and the
// text form of every non-loopback address (IPv6 link-local left out).
struct SelfIdentity {
  std::string local_host_name;
  std::vector<std::string> addresses;

  bool isSelfTarget(std::string_view target) const;
};
SelfIdentity readSelfIdentity();

// ---- the data model ----------------------------------------------------------

using Backend = log::Backend;
using RpcTransport = log::RpcTransport;
using LogFormat = log::LogFormat;
using SourceTag = log::SourceTag;
template <class T>
using Resolved = log::Resolved<T>;
using ResolvedConfig = log::ResolvedConfig;

enum class SshOp : std::uint8_t { ensure = 0, forward = 1, deploy = 2, attach = 3 };
enum class TimeoutMsKey : std::uint8_t { verify_ms = 0, rpc_read_ms = 1, daemon_ensure_ms = 2 };
enum class UiKey : std::uint8_t { progress_stream = 0, log_format = 1 };
std::string_view toString(SshOp op);
std::string_view toString(Backend b);
std::string_view toString(RpcTransport t);
std::string_view toString(LogFormat f);

inline constexpr std::size_t kMaxFileBytes = 1'048'576;
inline constexpr std::uint32_t kTimeoutMin = 100;
inline constexpr std::uint32_t kTimeoutMax = 600'000;

struct TimeoutConfig {
  std::optional<std::uint32_t> verify_ms, rpc_read_ms, daemon_ensure_ms;
  std::optional<float> rtt_multiplier;
  std::optional<bool> adaptive;
};
struct BackendConfig {
  std::optional<Backend> ensure, forward, deploy, attach;
  std::optional<RpcTransport> rpc;
};
struct UiConfig {
  std::optional<bool> progress_stream;
  std::optional<LogFormat> log_format;
};
struct Config {
  TimeoutConfig timeouts;
  BackendConfig backend;
  UiConfig ui;
};
struct HostOverride {
  std::string pattern;
  Config config;  // only backend and timeouts are ever set
};

struct ParseError {
  enum class Source : std::uint8_t { file = 0, env = 1, resolved = 2 };
  enum class Reason : std::uint8_t {
    unknown_key = 0,
    invalid_value = 1,
    out_of_range = 2,
    unsupported_backend = 3,
    unsupported_rpc_transport = 4,
    backend_target_mismatch = 5,
  };
  std::string location;  // file path, variable name or target
  std::optional<std::uint32_t> line;
  std::string key;
  std::string message;  // the whole text shown to the user
  Source source = Source::file;
  Reason reason = Reason::invalid_value;
};
using ErrOut = std::optional<ParseError>*;

struct CliFlags {
  struct Progress {
    std::string_view flag;  // "--progress" or "--no-progress"
    bool value = false;
  };
  std::optional<Progress> progress_stream;
  bool log_json = false;
};

// The environment as the overlay reads it: a value when present (also empty).
using EnvLookup = std::function<std::optional<std::string_view>(env_vars::Var)>;
EnvLookup processEnvironment();

class TransportConfig {
 public:
  // `<home>/transport.toml`; an absent file is an empty file layer.
  static Result<TransportConfig> loadFromDefaultPathWithDiagnostic(std::string_view home, ErrOut err_out);
  static Result<TransportConfig> loadFromFileWithDiagnostic(std::string_view path, ErrOut err_out);
  // The walk of one document's bytes into `global` and `hosts`.
  Result<void> parseWithDiagnosticAt(std::string_view bytes, std::string_view location, ErrOut err_out);
  // The variables in their fixed order; the first rejected one ends the overlay
  // and stays in last_error and the slot.
  Result<void> applyEnvOverlayWithDiagnostic(const EnvLookup& env, ErrOut err_out);
  void applyCliOverrides(const CliFlags& flags);
  // Unset: the caller's answer, else whether descriptor 2 is a terminal.
  void applyTtyDefaults(std::optional<bool> stderr_is_tty);
  void setEnvError(std::string_view name, std::string_view value, ErrOut err_out);

  // ---- resolution (pure reads) ----
  // The backend a setting names for `host` (its overrides are keyed by the
  // name); without one, the backend that fits `target`, where the
  // connection goes (the name itself when not given).
  Resolved<Backend> resolveBackend(SshOp op, std::string_view host,
                                   std::optional<std::string_view> target = std::nullopt) const;
  Resolved<RpcTransport> resolveRpcTransport(std::string_view host) const;
  Resolved<std::uint32_t> resolveTimeoutMs(TimeoutMsKey key, std::string_view host) const;
  Resolved<bool> resolveAdaptive(std::string_view host) const;
  Resolved<float> resolveRttMultiplier(std::string_view host) const;
  Resolved<bool> resolveProgressStream() const;
  Resolved<LogFormat> resolveLogFormat() const;
  ResolvedConfig resolveAll(std::string_view host, std::optional<std::string_view> target = std::nullopt) const;

  // {"host":…,"backend":{…},"timeouts":{…},"ui":{…},"measured_exec_ms":…}
  void writeResolvedJson(std::string& out, std::string_view host, std::optional<std::uint32_t> measured) const;
  // The `up --verbose` text report.
  void formatResolved(std::string& out, std::string_view host,
                      std::optional<std::string_view> target = std::nullopt) const;

  const std::vector<HostOverride>& hosts() const { return hosts_; }
  const Config& global() const { return global_; }
  const Config& env() const { return env_; }
  // Defined in test builds only, where tests read it.
  const std::optional<ParseError>& lastError() const;

 private:
  std::vector<HostOverride> hosts_;
  std::optional<std::string_view> cli_progress_flag_;
  std::optional<std::string_view> cli_log_flag_;
  std::optional<ParseError> last_error_;
  Config global_;
  Config env_;
  Config cli_;
  std::optional<bool> tty_progress_stream_;

  template <class T, class Get>
  Resolved<T> resolveHostKey(std::string_view host, Get get, std::string_view env_name, T fallback) const;
};

// Whether `candidate` beats `current` among matching globs: fewer wildcard
// groups, then the byte-wise smaller pattern, then the shorter one.
bool betterGlob(std::string_view candidate, std::string_view current);

// The first operation whose resolved backend cannot serve the target: each
// backend is resolved for `host` (the name its overrides are keyed by) and
// must suit `target` (where the connection goes), local or not.
std::optional<SshOp> validateBackendForTarget(const TransportConfig& config, std::string_view host,
                                              std::string_view target);
std::optional<SshOp> validateBackendForTarget(const TransportConfig& config, std::string_view target);
// The diagnostic of that mismatch, the target in its terminal-safe form.
void setBackendTargetMismatchDiagnostic(ErrOut err_out, SshOp op, Backend backend, std::string_view target);

}  // namespace kel::transport_config
