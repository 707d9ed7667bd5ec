// The observability part of the log module (the scoped log front end is
// base/log.h): the event stream, which turns phase-log events into machine-readable
// NDJSON lines (on standard error or in a log file) and, when progress output
// is on, into one human progress line per event on standard error.
//
// The session manager owns one stream per run: it creates it, installs it as
// its phase log's observer, writes the resolved-configuration events once,
// and at the end detaches it (no callback runs afterwards) before closing it.
//
// NDJSON line format: one JSON object per line, no spaces, members in fixed
// order. The first two are "type" (the event's tag name) and "session_id"
// (always null here: no stream is given one). Then
//   phase_start: "name", "ts_ms"
//   phase_end:   "name", "ts_ms", "duration_ms", "outcome", and only when the
//                event has data, "data" with those of reason, err_msg,
//                measured_exec_ms, verify_ms, rpc_read_ms, daemon_ensure_ms,
//                connect_attempts that are present
//   others:      "ts_ms", "data" with the event's own members
//   resolved_config:         "ts_ms", "config" {host, backend, timeouts, ui,
//                            measured_exec_ms}
//   resolved_config_verbose: "ts_ms", "fields" [{key, value, source} x 12]
// Strings escape quote, backslash, \n, \r, \t and every other byte below 0x20
// as \u00hh; other bytes pass unchanged.
//
// The log file is created (truncated) when the stream is made and opened for
// appending, and each line is handed to the kernel in one write, so streams
// of several processes appending to one file never overwrite each other's
// lines. Lines on descriptor 2 take no lock and may interleave with log-sink
// lines of other threads.
//
// Threads: events arrive on the emitting thread under the phase log's mutex
// (one at a time, in order); the file is written under the stream's own
// mutex, taken inside the phase log's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/line_buffer.h"
#include "base/phase_timer.h"
#include "base/recovery_log.h"

namespace kel::progress {
enum class Mode : std::uint8_t { plain = 0, tty = 1 };
}

namespace kel::log {

// ---- the resolved transport configuration of one host ----------------------
//
// What the transport configuration resolved for a host, each value with where
// it came from. The transport configuration fills it; the stream writes it.

enum class Backend : std::uint8_t { ssh_fork = 0, libssh2 = 1, local = 2 };
enum class RpcTransport : std::uint8_t { forwarded_socket = 0, quic = 1 };
enum class LogFormat : std::uint8_t { text = 0, json = 1 };
std::string_view name(Backend v);       // "ssh-fork", "libssh2", "local"
std::string_view name(RpcTransport v);  // "forwarded-socket", "quic"
std::string_view name(LogFormat v);     // "text", "json"

struct SourceTag {
  enum class Kind : std::uint8_t { default_, global, host_exact, host_glob, env, cli_flag, tty_default };
  Kind kind = Kind::default_;
  // The host or pattern (host_exact, host_glob), variable name (env) or flag
  // (cli_flag).
  std::string detail;
};
// "default", "global", "host_exact \"h\"", "host_glob \"p\"", "env NAME",
// "cli_flag --flag", "tty_default".
std::string formatSource(const SourceTag& source);

template <class T>
struct Resolved {
  T value{};
  SourceTag source;
};

struct ResolvedConfig {
  Resolved<Backend> ensure, forward, deploy, attach;
  Resolved<RpcTransport> rpc;
  Resolved<std::uint32_t> verify_ms, rpc_read_ms, daemon_ensure_ms;
  Resolved<bool> adaptive;
  Resolved<float> rtt_multiplier;
  Resolved<bool> progress_stream;
  Resolved<LogFormat> log_format;
};

enum class Section : std::uint8_t { backend, timeouts, ui };

// One member per key of the section, in fixed key order, each an object
// {"value":…,"source":"…"}, comma-separated, without enclosing braces.
void writeResolvedJsonSection(const ResolvedConfig& config, LineBuffer& out, Section section);
std::string resolvedJsonSection(const ResolvedConfig& config, Section section);

// One row per key in the fixed order: the dotted key, the value as the JSON
// writes it (spellings without their quotes) and the source text.
struct ResolvedRow {
  std::string key, value, source;
};
std::vector<ResolvedRow> resolvedRows(const ResolvedConfig& config);

// ---- JSON strings -------------------------------------------------------------

// The escaped bytes of `text` without quotes: quote, backslash, \n, \r, \t by
// their short escapes, every other byte below 0x20 as \u00hh, all else
// unchanged (no UTF-8 check). The lifecycle transition log writes its texts
// in this same form.
void writeJsonStringBody(LineBuffer& out, std::string_view text);
void writeJsonStringBody(std::string& out, std::string_view text);
// The same between double quotes.
void writeJsonString(LineBuffer& out, std::string_view text);
void writeJsonString(std::string& out, std::string_view text);

// The NDJSON line of one event, newline included.
void writeEvent(LineBuffer& out, std::optional<std::uint32_t> session_id, const phase_timer::Event& event);

// ---- the stream -----------------------------------------------------------------

enum class LogSink : std::uint8_t { none = 0, stderr_ = 1, file = 2 };

class ObservabilityStream {
 public:
  struct InitOptions {
    std::optional<std::string> log_path = std::nullopt;
    recovery_log::TextLog* recovery_text = nullptr;
    std::optional<std::uint32_t> session_id = std::nullopt;
    bool progress_enabled = false;
    progress::Mode progress_mode = progress::Mode::plain;
    LogSink log_sink = LogSink::none;
  };

  // What the session manager creates its stream with: the log file when a
  // path is given, else NDJSON on standard error when the resolved log format
  // is JSON, else no NDJSON; progress as resolved, but never beside NDJSON
  // on standard error; no session id.
  static InitOptions sessionOptions(std::optional<std::string> log_path, const ResolvedConfig& config,
                                    progress::Mode mode, recovery_log::TextLog* recovery_text);

  // Creates the record; with a log path, creates the file (truncating it,
  // mode 0600; an existing file keeps its mode) and keeps it open for appending. The error of
  // creating the file is returned and nothing remains.
  static Result<std::unique_ptr<ObservabilityStream>> init(const InitOptions& options);
  // Closes the log file. Detach from the phase log first.
  ~ObservabilityStream();
  ObservabilityStream(const ObservabilityStream&) = delete;
  ObservabilityStream& operator=(const ObservabilityStream&) = delete;

  void installOn(phase_timer::PhaseLog& phase_log);
  // After it returns no callback runs or will run on this stream.
  void detachFrom(phase_timer::PhaseLog& phase_log);
  static void onEvent(void* ctx, const phase_timer::Event& event);

  // `config_object` is the transport settings' own resolved object, carried
  // whole as the event's "config" member.
  void emitResolvedConfig(std::int64_t ts_ms, std::string_view config_object);
  void emitResolvedConfigVerbose(std::int64_t ts_ms, const ResolvedConfig& config, std::string_view host);

  // At most one progress line for the event into `out`; nothing unless
  // progress is enabled.
  void writeProgress(LineBuffer& out, const phase_timer::Event& event);

  LogSink sink() const { return log_sink_; }
  bool progressEnabled() const { return progress_enabled_; }

 private:
  ObservabilityStream() = default;
  void deliverLine(std::string_view line);

  recovery_log::TextLog* recovery_text_ = nullptr;
  fs_compat::File log_file_;
  std::optional<std::uint32_t> session_id_;
  io_ctx::Mutex log_mutex_;
  bool progress_enabled_ = false;
  progress::Mode progress_mode_ = progress::Mode::plain;
  LogSink log_sink_ = LogSink::none;
};

}  // namespace kel::log
