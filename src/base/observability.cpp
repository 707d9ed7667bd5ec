/*
 * Turns phase, tunnel, session and recovery events into one-line JSON records and short progress
 * lines, and renders the resolved configuration with the source of its values. A stream is built
 * by init and hooked up by installOn; from then on PhaseLog calls the static onEvent, which writes
 * progress text to standard error and hands a JSON line to deliverLine for the chosen sink. The
 * configuration writers that take a ResolvedConfig walk it through forEachKey and so share one key
 * order. JSON text is escaped by writeJsonString, while free text in progress lines goes through
 * putSafe. The observer holds a bare pointer to the stream, so detachFrom has to run before the
 * stream is destroyed if the PhaseLog lives on.
 */
#include "base/observability.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "base/agent_report.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::log {

using namespace phase_timer;

// ---- resolved configuration ----------------------------------------------------

std::string_view name(Backend v) {
  // There is no default label, so a compiler that checks enum switches can point out a new Backend
  // value without a spelling here. The "?" after the switch is reached only by a value outside the
  // enumerators.
  switch (v) {
    case Backend::ssh_fork: return "ssh-fork";
    case Backend::libssh2: return "libssh2";
    case Backend::local: return "local";
  }
  return "?";
}
// Two-way choice: a third transport would be reported as "forwarded-socket" until it gets a case
// of its own. The LogFormat overload below treats unknown values as "text" in the same way.
std::string_view name(RpcTransport v) { return v == RpcTransport::quic ? "quic" : "forwarded-socket"; }
std::string_view name(LogFormat v) { return v == LogFormat::json ? "json" : "text"; }

// The detail is appended as it is, so the result can hold quotes: kind host_exact with detail db1
// gives host_exact "db1". Callers that put this into JSON therefore pass it through
// writeJsonString; resolvedRows keeps it plain.
std::string formatSource(const SourceTag& source) {
  switch (source.kind) {
    case SourceTag::Kind::default_: return "default";
    case SourceTag::Kind::global: return "global";
    case SourceTag::Kind::host_exact: return "host_exact \"" + source.detail + "\"";
    case SourceTag::Kind::host_glob: return "host_glob \"" + source.detail + "\"";
    case SourceTag::Kind::env: return "env " + source.detail;
    case SourceTag::Kind::cli_flag: return "cli_flag " + source.detail;
    case SourceTag::Kind::tty_default: return "tty_default";
  }
  return "default";
}

namespace {

void putValue(LineBuffer& out, Backend v) { writeJsonString(out, name(v)); }
void putValue(LineBuffer& out, RpcTransport v) { writeJsonString(out, name(v)); }
void putValue(LineBuffer& out, LogFormat v) { writeJsonString(out, name(v)); }
// The number, bool and float overloads need an exact type. A setting declared as int or double
// would convert equally well to all three and fail to compile as ambiguous, so a new arithmetic
// type needs its own overload.
void putValue(LineBuffer& out, std::uint32_t v) { out.putUnsigned(v); }
void putValue(LineBuffer& out, bool v) { out.put(v ? "true" : "false"); }
void putValue(LineBuffer& out, float v) {
  // Shortest form that reads back as the same float. A value JSON cannot
  // carry (infinite, not a number) is written as null so the line stays JSON.
  if (!std::isfinite(v)) {
    out.put("null");
    return;
  }
  // Exactly one digit after the point: 3.0, 1.5.
  char buf[48];
  // format_to_n reports the length the full text would have had, even when it stops at the end of
  // buf, so the size is clamped before the view is made. The largest finite float has 39 digits
  // before the point, so with sign, point and one decimal it takes 42 of the 48 bytes.
  auto r = fmt::format_to_n(buf, sizeof buf, "{:.1f}", v);
  out.put(std::string_view(buf, std::min(r.size, sizeof buf)));
}

// The type of r.value picks the putValue overload, so enums come out quoted and numbers and
// booleans bare, for example {"value":"quic","source":"default"} or
// {"value":true,"source":"tty_default"}.
template <class T>
void putValueSource(LineBuffer& out, const Resolved<T>& r) {
  out.put("{\"value\":");
  putValue(out, r.value);
  out.put(",\"source\":");
  writeJsonString(out, formatSource(r.source));
  out.put('}');
}

// Calls f(key, section, resolved) for the twelve keys in their fixed order.
template <class F>
void forEachKey(const ResolvedConfig& c, F&& f) {
  // This list decides which keys appear, and in what order, in the JSON sections, the rows and the
  // verbose line. The values differ in type, so f has to be a generic callable. A key added here
  // shows up in all three outputs and needs a putValue overload for its type.
  f("ensure", Section::backend, c.ensure);
  f("forward", Section::backend, c.forward);
  f("deploy", Section::backend, c.deploy);
  f("attach", Section::backend, c.attach);
  f("rpc", Section::backend, c.rpc);
  f("verify_ms", Section::timeouts, c.verify_ms);
  f("rpc_read_ms", Section::timeouts, c.rpc_read_ms);
  f("daemon_ensure_ms", Section::timeouts, c.daemon_ensure_ms);
  f("adaptive", Section::timeouts, c.adaptive);
  f("rtt_multiplier", Section::timeouts, c.rtt_multiplier);
  f("progress_stream", Section::ui, c.progress_stream);
  f("log_format", Section::ui, c.log_format);
}

std::string_view sectionName(Section s) {
  switch (s) {
    case Section::backend: return "backend";
    case Section::timeouts: return "timeouts";
    case Section::ui: return "ui";
  }
  return "?";
}

}  // namespace

// Writes only the members, such as "ensure":{...},"forward":{...}, without surrounding braces; the
// caller supplies those.
void writeResolvedJsonSection(const ResolvedConfig& config, LineBuffer& out, Section section) {
  bool first = true;
  forEachKey(config, [&](std::string_view key, Section s, const auto& resolved) {
    // Keys of other sections return before first is touched. For Section::timeouts the five
    // backend keys are passed over, and verify_ms is still written without a leading comma.
    if (s != section) return;
    if (!first) out.put(',');
    first = false;
    writeJsonString(out, key);
    out.put(':');
    putValueSource(out, resolved);
  });
}

// The text is built in a stack buffer, so it is copied into an owning string before the buffer
// goes out of scope.
std::string resolvedJsonSection(const ResolvedConfig& config, Section section) {
  char storage[1024];
  LineBuffer out(storage);
  writeResolvedJsonSection(config, out, section);
  return std::string(out.view());
}

// Row names join section and key, as in "timeouts.verify_ms". Values reuse the JSON spelling from
// putValue, so a non-finite rtt_multiplier reads "null" here too.
std::vector<ResolvedRow> resolvedRows(const ResolvedConfig& config) {
  std::vector<ResolvedRow> rows;
  forEachKey(config, [&](std::string_view key, Section s, const auto& resolved) {
    char storage[64];
    LineBuffer value(storage);
    putValue(value, resolved.value);
    std::string_view v = value.view();
    // Enum values arrive with their JSON quotes: "quic" is six characters with them, and substr(1,
    // 4) leaves quic. Numbers and booleans have no quotes and pass unchanged. The view points into
    // storage, which lives for one callback only, so the row takes a string copy.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);  // the spellings hold no escapes
    rows.push_back({std::string(sectionName(s)) + "." + std::string(key), std::string(v), formatSource(resolved.source)});
  });
  return rows;
}

// ---- JSON strings -----------------------------------------------------------------

// Log lines keep every byte from 0x20 up as it is: the sink's reader
// decides what a terminal may see.
void writeJsonStringBody(LineBuffer& out, std::string_view text) {
  // The escaped pieces go straight into the line buffer without building a string in between. This
  // overload and the std::string one below must name the same policy, or the same text would be
  // escaped differently depending on where it is written.
  strict_json::escapeString(text, strict_json::string_policy::kBytes, [&](std::string_view piece) { out.put(piece); });
}

void writeJsonStringBody(std::string& out, std::string_view text) {
  strict_json::writeStringBody(out, text, strict_json::string_policy::kBytes);
}

void writeJsonString(LineBuffer& out, std::string_view text) {
  out.put('"');
  writeJsonStringBody(out, text);
  out.put('"');
}

void writeJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  writeJsonStringBody(out, text);
  out.push_back('"');
}

// ---- event lines -------------------------------------------------------------------

namespace {

// Writes the members of a "data" object, commas between them.
class Members {
 public:
  // Keeps a reference to the buffer and remembers whether a member was already written. One
  // instance serves one object: the caller writes the opening brace before using it and the
  // closing brace after, and a second object needs a fresh instance so that it doesn't start with
  // a comma.
  explicit Members(LineBuffer& out) : out_(out) {}
  // The key is copied without escaping, so it must be a plain literal with no quotes, backslashes
  // or control characters. A value has to follow each call, because the colon is already written.
  void key(std::string_view k) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put('"');
    out_.put(k);
    out_.put("\":");
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    writeJsonString(out_, v);
  }
  // An absent value still writes its key, with null, so readers find the same members in each
  // event of that type. An empty string stays distinct from null and is written as "".
  void optText(std::string_view k, std::optional<std::string_view> v) {
    key(k);
    if (v) writeJsonString(out_, *v);
    else out_.put("null");
  }
  void num(std::string_view k, std::uint64_t v) {
    key(k);
    out_.putUnsigned(v);
  }
  void snum(std::string_view k, std::int64_t v) {
    key(k);
    out_.putSigned(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_.put(v ? "true" : "false");
  }
  // The using declaration makes ordinary lookup find the name overloads of phase_timer instead of
  // the configuration ones declared at the top of this namespace.
  template <class E>
  void tag(std::string_view k, E v) {
    using phase_timer::name;
    text(k, name(v));
  }

 private:
  LineBuffer& out_;
  bool first_ = true;
};

// One writeData overload exists per event that carries a nested data object; writeEvent picks it
// by type. An event type added without an overload stops the build there instead of logging an
// empty object.
void writeData(Members& m, const MasterGraceSkip& e) {
  m.text("host", e.host);
  m.num("age_ms", e.age_ms);
}
void writeData(Members& m, const AgentSelect& e) {
  m.tag("source", e.source);
  m.num("identities", e.identities);
  m.optText("path", e.path);
  m.optText("reason", e.reason);
  // The substitution is an enum, so optText can't take it directly; it is spelled first when
  // present, and otherwise the null form is written, which keeps the key in place.
  if (e.substituted_for) m.text("substituted_for", agent_report::substitutionName(*e.substituted_for));
  else m.optText("substituted_for", std::nullopt);
  m.text("env_verdict", agent_report::envVerdictName(e.env_verdict));
  m.num("candidates_probed", e.candidates_probed);
  m.num("duration_ms", e.duration_ms);
}
void writeData(Members& m, const RecoveryIdempotencyCheck& e) {
  m.text("session_prefix", e.session_prefix);
  m.num("daemon_orphan_count", e.daemon_orphan_count);
  m.boolean("adopted", e.adopted);
}
void writeData(Members& m, const ShellAlloc& e) {
  m.text("shell_prefix", e.shell_prefix);
  m.text("fresh_start_dir", e.fresh_start_dir);
  m.num("fresh_cmd_len", e.fresh_cmd_len);
  m.num("live_orphan_count", e.live_orphan_count);
  m.num("occupied_count", e.occupied_count);
  m.optText("matched_orphan", e.matched_orphan);
  m.text("selected_name", e.selected_name);
  m.num("selected_index", e.selected_index);
}
void writeData(Members& m, const CliExitOrphanTeardown& e) {
  m.text("session_prefix", e.session_prefix);
  m.num("killed_count", e.killed_count);
  m.tag("teardown_outcome", e.teardown_outcome);
}
void writeData(Members& m, const StartReservationRelease& e) {
  m.text("slug", e.slug);
  m.text("backing_id", e.backing_id);
  m.tag("outcome", e.outcome);
  m.optText("err_msg", e.err_msg);
}
void writeData(Members& m, const TunnelStarted& e) {
  m.text("kind", "rpc");
  m.num("local_port", e.local_port);
  // The pid is signed, so it takes snum; num would turn a negative value into a huge unsigned one.
  m.snum("pid", e.pid);
  m.text("host", e.host);
  m.tag("owner", e.owner);
}
void writeData(Members& m, const TunnelDied& e) {
  m.text("kind", "rpc");
  m.num("local_port", e.local_port);
  m.snum("pid", e.pid);
  m.text("exit_status", e.exit_status);
  m.text("host", e.host);
  m.tag("owner", e.owner);
}
void writeData(Members& m, const TunnelRecovered& e) {
  m.text("kind", "rpc");
  m.num("local_port", e.local_port);
  m.text("host", e.host);
  m.tag("owner", e.owner);
  m.num("recovery_attempt", e.recovery_attempt);
}
void writeData(Members& m, const TunnelRebuildAttempt& e) {
  m.text("kind", "rpc");
  m.num("local_port", e.local_port);
  m.num("attempt", e.attempt);
}
void writeData(Members& m, const ProbeMasterTimeout& e) {
  m.text("host", e.host);
  m.tag("stage", e.stage);
  m.num("elapsed_ms", e.elapsed_ms);
  m.tag("killed_signal", e.killed_signal);
}
void writeData(Members& m, const RecoveryCoalesced& e) {
  m.text("host", e.host);
  m.num("waiters", e.waiters);
  m.num("wait_ms", e.wait_ms);
  m.tag("in_flight_outcome", e.in_flight_outcome);
}
void writeData(Members& m, const WindowCloseDeferred& e) {
  m.num("session_id", e.session_id);
  m.num("queue_depth", e.queue_depth);
}
void writeData(Members& m, const ProjectSlugCanonicalized& e) {
  m.text("raw", e.raw);
  m.text("canonical", e.canonical);
  m.text("slug", e.slug);
  m.tag("source", e.source);
}
void writeData(Members& m, const SlugMigrationCandidate& e) {
  m.text("old_slug", e.old_slug);
  m.text("new_slug", e.new_slug);
  m.text("raw_project_root", e.raw_project_root);
  m.text("reason", e.reason);
}

// Leaves the JSON object open after session_id. Whoever calls this must go on with a comma and
// close the brace. An id of 0 is written as 0, while an absent id becomes null.
void writeHead(LineBuffer& out, std::string_view type, std::optional<std::uint32_t> session_id) {
  out.put("{\"type\":");
  writeJsonString(out, type);
  out.put(",\"session_id\":");
  if (session_id) out.putUnsigned(*session_id);
  else out.put("null");
}

}  // namespace

// Appends one complete line ending in a newline. PhaseStart and PhaseEnd keep their fields at the
// top level; the other events put theirs under "data", as in
// {"type":...,"session_id":7,"ts_ms":...,"data":{...}}. Each branch closes what it and writeHead
// opened.
void writeEvent(LineBuffer& out, std::optional<std::uint32_t> session_id, const Event& event) {
  writeHead(out, typeName(event), session_id);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PhaseStart>) {
          out.put(",\"name\":");
          writeJsonString(out, phase_timer::name(e.name));
          out.put(",\"ts_ms\":");
          out.putSigned(e.ts_ms);
          out.put('}');
        } else if constexpr (std::is_same_v<T, PhaseEnd>) {
          out.put(",\"name\":");
          writeJsonString(out, phase_timer::name(e.name));
          out.put(",\"ts_ms\":");
          out.putSigned(e.ts_ms);
          out.put(",\"duration_ms\":");
          out.putUnsigned(e.duration_ms);
          out.put(",\"outcome\":");
          writeJsonString(out, phase_timer::name(e.outcome));
          // Unlike the other events, absent members are left out here rather than written as null.
          // If data is present but none of its members is set, the line carries "data":{}; if data
          // itself is absent, the key is missing.
          if (e.data) {
            out.put(",\"data\":{");
            Members m(out);
            const PhaseData& d = *e.data;
            if (d.reason) m.text("reason", *d.reason);
            if (d.err_msg) m.text("err_msg", *d.err_msg);
            if (d.measured_exec_ms) m.num("measured_exec_ms", *d.measured_exec_ms);
            if (d.verify_ms) m.num("verify_ms", *d.verify_ms);
            if (d.rpc_read_ms) m.num("rpc_read_ms", *d.rpc_read_ms);
            if (d.daemon_ensure_ms) m.num("daemon_ensure_ms", *d.daemon_ensure_ms);
            if (d.connect_attempts) m.num("connect_attempts", *d.connect_attempts);
            out.put('}');
          }
          out.put('}');
        } else {
          out.put(",\"ts_ms\":");
          out.putSigned(e.ts_ms);
          out.put(",\"data\":{");
          Members m(out);
          writeData(m, e);
          // The first brace closes data, the second the event object opened by writeHead.
          out.put("}}");
        }
      },
      event);
  out.put('\n');
}

// ---- progress lines ------------------------------------------------------------------

namespace {

// Goes back to the first column and erases the whole line, so that leftovers of a longer "phase
// ... ..." text don't show behind the line that replaces it.
constexpr std::string_view kTtyPrefix = "\r\x1b[2K";

// Texts in progress lines may come from another host; nothing in them may
// act on the terminal.
void putSafe(LineBuffer& out, std::string_view text) {
  (void)text_sanitize::writeTerminalSafe(text, [&](std::string_view piece) -> Result<void> {
    out.put(piece);
    return {};
  });
}

// The body of a recovery event's line, newline included.
template <class E>
void recoveryBody(LineBuffer& b, const E& e) {
  using T = std::decay_t<E>;
  // Strings from the event go through putSafe; spellings from the name functions are fixed text
  // and are put directly. A typical body is "idempotency-check prefix=ab daemon_orphan_count=2
  // adopted=true". The last branch takes whatever type is left, so it relies on writeProgress
  // passing only the three recovery events.
  if constexpr (std::is_same_v<T, RecoveryIdempotencyCheck>) {
    b.put("idempotency-check prefix=");
    putSafe(b, e.session_prefix);
    b.put(" daemon_orphan_count=");
    b.putUnsigned(e.daemon_orphan_count);
    b.put(" adopted=");
    b.put(e.adopted ? "true" : "false");
  } else if constexpr (std::is_same_v<T, CliExitOrphanTeardown>) {
    b.put("orphan-teardown prefix=");
    putSafe(b, e.session_prefix);
    b.put(" killed=");
    b.putUnsigned(e.killed_count);
    b.put(" outcome=");
    b.put(phase_timer::name(e.teardown_outcome));
  } else {
    b.put("coalesced host=");
    putSafe(b, e.host);
    b.put(" waiters=");
    b.putUnsigned(e.waiters);
    b.put(" wait_ms=");
    b.putUnsigned(e.wait_ms);
    b.put(" outcome=");
    b.put(phase_timer::name(e.in_flight_outcome));
  }
  b.put('\n');
}

}  // namespace

// Fills out with the progress text for one event and may leave it empty: when progress is off, for
// a PhaseStart without a terminal, and when the recovery text log prints the line itself. Writing
// out to standard error is the caller's part.
void ObservabilityStream::writeProgress(LineBuffer& out, const Event& event) {
  if (!progress_enabled_) return;
  bool tty = progress_mode_ == progress::Mode::tty;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PhaseStart>) {
          // The start line is only a placeholder to be overwritten in place. Plain output can't
          // overwrite, so there just the end line with outcome and duration appears.
          if (!tty) return;
          out.put("phase ");
          out.put(phase_timer::name(e.name));
          // Ends in a carriage return instead of a newline, so the cursor stays on this line and
          // the next progress line can erase and replace it.
          out.put(" ...\r");
        } else if constexpr (std::is_same_v<T, PhaseEnd>) {
          if (tty) out.put(kTtyPrefix);
          out.put("phase ");
          out.put(phase_timer::name(e.name));
          out.put(' ');
          out.put(phase_timer::name(e.outcome));
          out.put(' ');
          out.putUnsigned(e.duration_ms);
          out.put("ms\n");
        } else if constexpr (std::is_same_v<T, RecoveryIdempotencyCheck> ||
                             std::is_same_v<T, CliExitOrphanTeardown> || std::is_same_v<T, RecoveryCoalesced>) {
          char storage[512];
          LineBuffer body(storage);
          recoveryBody(body, e);
          // An event that has no session key and bears the orchestrator id of the attached text
          // log is printed by that log. Any other recovery event is written here under its own
          // identity, so it isn't attributed to the wrong orchestrator.
          if (!e.log_identity.session_key && recovery_text_ &&
              e.log_identity.orchestrator_id == recovery_text_->orchestratorId()) {
            // The body is passed as an argument to "{}" and not as the format itself, because a
            // host or prefix containing braces would otherwise be parsed as format fields.
            recovery_text_->print(tty ? recovery_log::TextLog::Kind::progress_tty
                                      : recovery_log::TextLog::Kind::progress_plain,
                                  "{}", body.view());
            // The line has been handed to the text log, so out stays empty and onEvent doesn't
            // print it a second time.
            return;
          }
          if (tty) out.put(kTtyPrefix);
          out.put("[kel-recovery] ");
          out.put(recovery_log::identityText(e.log_identity).view());
          out.put(' ');
          // The body already ends in a newline, so none is added in this branch.
          out.put(body.view());
        } else {
          if (tty) out.put(kTtyPrefix);
          // These tests are resolved at compile time, so each branch may use fields that only its
          // own event type has.
          if constexpr (std::is_same_v<T, MasterGraceSkip>) {
            out.put("[kel-master] grace-skip host=");
            putSafe(out, e.host);
            out.put(" age_ms=");
            out.putUnsigned(e.age_ms);
          } else if constexpr (std::is_same_v<T, AgentSelect>) {
            out.put("[kel-session] agent_select source=");
            out.put(phase_timer::name(e.source));
            // Reason and substitution are dropped from the line when absent, whereas a missing
            // path further on is shown as "-" so that path= never stands without a value.
            if (e.reason) {
              out.put(" reason=");
              putSafe(out, *e.reason);
            }
            if (e.substituted_for) {
              out.put(" substituted_for=");
              out.put(agent_report::substitutionName(*e.substituted_for));
            }
            out.put(" identities=");
            out.putUnsigned(e.identities);
            out.put(" path=");
            if (e.path) putSafe(out, *e.path);
            else out.put('-');
            out.put(" env=");
            out.put(agent_report::envVerdictName(e.env_verdict));
            out.put(" probed=");
            out.putUnsigned(e.candidates_probed);
            out.put(" duration_ms=");
            out.putUnsigned(e.duration_ms);
          } else if constexpr (std::is_same_v<T, ShellAlloc>) {
            out.put("[kel-session] shell_alloc prefix=");
            putSafe(out, e.shell_prefix);
            out.put(" live=");
            out.putUnsigned(e.live_orphan_count);
            out.put(" occupied=");
            out.putUnsigned(e.occupied_count);
            out.put(" matched=");
            if (e.matched_orphan) putSafe(out, *e.matched_orphan);
            else out.put("null");
            out.put(" selected=");
            putSafe(out, e.selected_name);
            out.put(" index=");
            out.putUnsigned(e.selected_index);
          } else if constexpr (std::is_same_v<T, StartReservationRelease>) {
            out.put("[kel-session] start_reservation_release slug=");
            putSafe(out, e.slug);
            out.put(" backing=");
            putSafe(out, e.backing_id);
            out.put(" outcome=");
            out.put(phase_timer::name(e.outcome));
            out.put(" err=");
            if (e.err_msg) putSafe(out, *e.err_msg);
            else out.put('-');
          } else if constexpr (std::is_same_v<T, TunnelStarted>) {
            out.put("[kel-tunnel] STARTED kind=rpc port=");
            out.putUnsigned(e.local_port);
            out.put(" pid=");
            out.putSigned(e.pid);
            out.put(" owner=");
            out.put(phase_timer::name(e.owner));
            out.put(" host=");
            putSafe(out, e.host);
          } else if constexpr (std::is_same_v<T, TunnelDied>) {
            // The extra blanks pad the word to the width of STARTED and REBUILD, so the kind=
            // columns of the tunnel lines stand under each other; RECOVR is padded likewise.
            out.put("[kel-tunnel] DIED    kind=rpc port=");
            out.putUnsigned(e.local_port);
            out.put(" pid=");
            out.putSigned(e.pid);
            out.put(" owner=");
            out.put(phase_timer::name(e.owner));
            out.put(" exit_status=");
            putSafe(out, e.exit_status);
            out.put(" host=");
            putSafe(out, e.host);
          } else if constexpr (std::is_same_v<T, TunnelRecovered>) {
            out.put("[kel-tunnel] RECOVR  kind=rpc port=");
            out.putUnsigned(e.local_port);
            out.put(" owner=");
            out.put(phase_timer::name(e.owner));
            out.put(" attempt=");
            out.putUnsigned(e.recovery_attempt);
            out.put(" host=");
            putSafe(out, e.host);
          } else if constexpr (std::is_same_v<T, TunnelRebuildAttempt>) {
            out.put("[kel-tunnel] REBUILD kind=rpc port=");
            out.putUnsigned(e.local_port);
            out.put(" attempt=");
            out.putUnsigned(e.attempt);
          } else if constexpr (std::is_same_v<T, ProbeMasterTimeout>) {
            out.put("[kel-ssh] probe-master TIMEOUT host=");
            putSafe(out, e.host);
            out.put(" stage=");
            out.put(phase_timer::name(e.stage));
            out.put(" elapsed_ms=");
            out.putUnsigned(e.elapsed_ms);
            out.put(" killed=");
            out.put(phase_timer::name(e.killed_signal));
          } else if constexpr (std::is_same_v<T, WindowCloseDeferred>) {
            out.put("[kel-session] close-deferred session_id=");
            out.putUnsigned(e.session_id);
            out.put(" queue_depth=");
            out.putUnsigned(e.queue_depth);
          } else if constexpr (std::is_same_v<T, ProjectSlugCanonicalized>) {
            out.put("[kel-slug] canonicalized raw=");
            putSafe(out, e.raw);
            out.put(" canonical=");
            putSafe(out, e.canonical);
            out.put(" slug=");
            putSafe(out, e.slug);
            out.put(" source=");
            out.put(phase_timer::name(e.source));
          } else if constexpr (std::is_same_v<T, SlugMigrationCandidate>) {
            out.put("[kel-slug] migration-candidate old=");
            putSafe(out, e.old_slug);
            out.put(" new=");
            putSafe(out, e.new_slug);
            out.put(" raw=");
            putSafe(out, e.raw_project_root);
            out.put(" reason=");
            putSafe(out, e.reason);
          }
          // Shared line end for the branches above, which is why none of them writes its own
          // newline.
          out.put('\n');
        }
      },
      event);
}

// ---- the stream ------------------------------------------------------------------------

ObservabilityStream::InitOptions ObservabilityStream::sessionOptions(std::optional<std::string> log_path,
                                                                     const ResolvedConfig& config,
                                                                     progress::Mode mode,
                                                                     recovery_log::TextLog* recovery_text) {
  InitOptions o;
  // A log path wins over the format: with a path the sink is the file, even for text format.
  // Without one, json format sends the lines to standard error, and text format means no event log
  // at all.
  o.log_sink = log_path                                    ? LogSink::file
               : config.log_format.value == LogFormat::json ? LogSink::stderr_
                                                            : LogSink::none;
  o.log_path = std::move(log_path);
  o.recovery_text = recovery_text;
  // With json format and no path, standard error is taken by the log, so progress is off even if
  // progress_stream is true. With a path, both can run side by side. session_id isn't set here, so
  // a caller that wants it in the lines fills it in before init.
  o.progress_enabled = config.progress_stream.value && o.log_sink != LogSink::stderr_;
  o.progress_mode = mode;
  return o;
}

Result<std::unique_ptr<ObservabilityStream>> ObservabilityStream::init(const InitOptions& options) {
  std::unique_ptr<ObservabilityStream> s(new (std::nothrow) ObservabilityStream());
  if (!s) return fail(Error::OutOfMemory);
  // The file is opened whenever a path is given, whatever the sink says. The reverse case, a file
  // sink without a path, succeeds as well, and deliverLine then drops the lines.
  if (options.log_path) {
    // Truncated at creation; appending afterwards, so each line lands at the
    // end of the file whoever else appends to it.
    // The owned open refuses a pipe, a link and a hard link first, so the
    // truncation can only empty a file of kel's own.
    int fd = KEL_TRY(private_file::appendOwnedAt(AT_FDCWD, options.log_path->c_str()));
    // The descriptor is handed to log_file_ before truncating, so that a failed ftruncate leaves
    // it owned by the stream that is destroyed on return.
    s->log_file_ = fs_compat::File(fd);
    if (::ftruncate(fd, 0) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  s->recovery_text_ = options.recovery_text;
  s->session_id_ = options.session_id;
  s->log_sink_ = options.log_sink;
  // Standard error carries pure NDJSON when it is the sink.
  s->progress_enabled_ = options.progress_enabled && options.log_sink != LogSink::stderr_;
  s->progress_mode_ = options.progress_mode;
  return s;
}

ObservabilityStream::~ObservabilityStream() = default;

// Stores this as a plain pointer in the observer, so the stream must stay at its address and alive
// while installed. The defaulted destructor doesn't detach.
void ObservabilityStream::installOn(PhaseLog& phase_log) {
  phase_log.setObserver(EventObserver{this, &ObservabilityStream::onEvent});
}

void ObservabilityStream::detachFrom(PhaseLog& phase_log) {
  // The observer is cleared before the pointer is dropped, since writeProgress reads
  // recovery_text_ without taking a lock.
  phase_log.clearObserver();
  recovery_text_ = nullptr;
}

// Expects a whole line with its newline, handed over in one piece. Only the file branch takes
// log_mutex_, which keeps lines from different threads from mixing in the file.
void ObservabilityStream::deliverLine(std::string_view line) {
  switch (log_sink_) {
    case LogSink::none: return;
    case LogSink::stderr_: writeAll(2, line); return;
    case LogSink::file: {
      std::lock_guard g(log_mutex_);
      // Opened for appending: the one write lands at the current end.
      if (log_file_.isOpen()) writeAll(log_file_.handle(), line);
      return;
    }
  }
}

// Static so that it fits the observer's plain function pointer; ctx is the stream that installOn
// passed. Both lines are built in stack buffers local to the call, so concurrent calls share no
// text.
void ObservabilityStream::onEvent(void* ctx, const Event& event) {
  auto* self = static_cast<ObservabilityStream*>(ctx);
  if (self->progress_enabled_) {
    char storage[512];
    LineBuffer line(storage);
    self->writeProgress(line, event);
    // The line goes out in one writeAll after it is complete, not piece by piece. An event without
    // progress text arrives here as an empty view.
    writeAll(2, line.view());
  }
  // Checked after the progress part, because progress can be wanted when no event log is kept.
  if (self->log_sink_ == LogSink::none) return;
  char storage[1024];
  LineBuffer line(storage);
  writeEvent(line, self->session_id_, event);
  self->deliverLine(line.view());
}

// config_object is inserted unescaped as the value of "config", so it must already be one complete
// JSON value; anything else breaks the line for its readers.
void ObservabilityStream::emitResolvedConfig(std::int64_t ts_ms, std::string_view config_object) {
  if (log_sink_ == LogSink::none) return;
  char storage[1024];
  LineBuffer out(storage);
  writeHead(out, "resolved_config", session_id_);
  out.put(",\"ts_ms\":");
  out.putSigned(ts_ms);
  out.put(",\"config\":");
  out.put(config_object);
  out.put("}\n");
  deliverLine(out.view());
}

// Lists the settings as an array of {"key":"timeouts.verify_ms","value":...,"source":...} objects,
// in forEachKey order. The host argument isn't used in the output.
void ObservabilityStream::emitResolvedConfigVerbose(std::int64_t ts_ms, const ResolvedConfig& config,
                                                    std::string_view /*host*/) {
  if (log_sink_ == LogSink::none) return;
  char storage[1024];
  LineBuffer out(storage);
  writeHead(out, "resolved_config_verbose", session_id_);
  out.put(",\"ts_ms\":");
  out.putSigned(ts_ms);
  out.put(",\"fields\":[");
  bool first = true;
  forEachKey(config, [&](std::string_view key, Section s, const auto& resolved) {
    if (!first) out.put(',');
    first = false;
    // Section and key are fixed names without characters that need escaping, so they are put
    // between literal quotes; the source can hold quotes and goes through writeJsonString.
    out.put("{\"key\":\"");
    out.put(sectionName(s));
    out.put('.');
    out.put(key);
    out.put("\",\"value\":");
    putValue(out, resolved.value);
    out.put(",\"source\":");
    writeJsonString(out, formatSource(resolved.source));
    out.put('}');
  });
  out.put("]}\n");
  deliverLine(out.view());
}

}  // namespace kel::log
