// The doctor's rows and report: names, the RPC failure row, hints, the JSON
// and human renderings and the exit code.
#include "doctor/doctor.h"

#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;

// The one hint rule.
bool sshColdLaunchTimeout(const CheckResult& row) {
  return row.step == Step::ssh_master && row.status == Status::fail &&
         row.hint_context == ssh::FailureKind::silent_timeout;
}

// Puts the hint on a line of its own, which renderHuman then indents like any other detail line.
void appendHint(CheckResult& row, string_view hint) {
  if (row.details) {
    *row.details += "\nhint: ";
    *row.details += hint;
  } else {
    row.details = "hint: " + string(hint);
  }
}

void appendQuoted(string& out, string_view text) {
  out += '"';
  writeJsonEscaped(out, text);
  out += '"';
}

// The callback only appends and always reports success, so the result carries nothing to handle.
void appendSafe(string& out, string_view text) {
  (void)text_sanitize::writeTerminalSafe(text, [&](string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  });
}

}  // namespace

string_view stepName(Step step) {
  switch (step) {
    case Step::ssh_master: return "ssh_master";
    case Step::rpc_tunnel: return "rpc_tunnel";
    case Step::watch: return "watch";
    case Step::project_root: return "project_root";
    case Step::shells: return "shells";
    case Step::login_session: return "login_session";
    case Step::push_config: return "push_config";
    case Step::machine_name: return "machine_name";
    case Step::program_resume: return "program_resume";
  }
  return "unknown";
}

string_view statusName(Status status) {
  switch (status) {
    case Status::pass: return "pass";
    case Status::warn: return "warn";
    case Status::fail: return "fail";
  }
  // Reached only by a value outside the enumerators; it reads as a failure rather than a pass.
  return "fail";
}

bool isTransportLoss(Error error) {
  switch (error) {
    case Error::BrokenPipe:
    case Error::EndOfStream:
    case Error::Timeout:
    case Error::ConnectionResetByPeer:
    case Error::ConnectionRefused:
    case Error::ConnectionTimedOut:
    case Error::NetworkUnreachable:
    case Error::HostUnreachable:
    case Error::TunnelVerifyFailed:
    case Error::RpcTransportLost: return true;
    default: return false;
  }
}

// Separates a lost connection from other errors. Timeout gives a fail row with the error name in
// details and transport_lost set; an error outside isTransportLoss gives a warn row with its name
// as the summary, so alone it leads to exit code 2, not 1.
CheckResult rpcStepFailure(Step step, Error error, std::uint64_t elapsed_ms) {
  CheckResult row;
  row.step = step;
  row.elapsed_ms = elapsed_ms;
  if (isTransportLoss(error)) {
    row.status = Status::fail;
    row.summary = "transport lost";
    row.details = string(errorName(error));
    row.transport_lost = true;
  } else {
    row.status = Status::warn;
    row.summary = string(errorName(error));
  }
  return row;
}

std::int64_t nowMs() { return io_ctx::systemClock().wallMs(); }

std::uint64_t elapsedSince(std::int64_t start_ms) {
  const std::int64_t d = nowMs() - start_ms;
  // The wall clock can be set back during a step. A start of 5000 and a present of 4000 gives 0
  // here, where a bare cast of -1000 would wrap to a huge unsigned number.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// One failure decides the result wherever it stands among the rows; warnings count only when
// nothing failed, and an empty list gives 0.
std::uint8_t exitCode(const Rows& rows) {
  bool warn = false;
  for (const auto& r : rows) {
    if (r.status == Status::fail) return 1;
    warn = warn || r.status == Status::warn;
  }
  return warn ? 2 : 0;
}

// Works on a copy and leaves the given rows alone. Run it once per set of rows: applied to its own
// output it would append the same hint again.
Rows evaluateHints(const Rows& rows) {
  Rows out = rows;
  for (auto& row : out) {
    if (sshColdLaunchTimeout(row)) appendHint(row, kSilentTimeoutHint);
  }
  return out;
}

void writeJsonEscaped(string& out, string_view bytes) {
  strict_json::writeStringBody(out, bytes, strict_json::string_policy::kReplacement);
}

string renderJson(const Rows& rows) {
  string out = "[";
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"step\":";
    appendQuoted(out, stepName(r.step));
    out += ",\"status\":";
    appendQuoted(out, statusName(r.status));
    out += ",\"summary\":";
    appendQuoted(out, r.summary);
    out += ",\"details\":";
    // The details key is present in every row, as null when unset, while description, rows and
    // login_session are left out when they have no value.
    if (r.details) appendQuoted(out, *r.details);
    else out += "null";
    if (r.description) {
      out += ",\"description\":";
      appendQuoted(out, *r.description);
    }
    if (r.rows_json) {
      out += ",\"rows\":";
      // Inserted as it stands, without quoting or escaping, so the field must already hold one
      // complete JSON value; the same goes for login_session_json below.
      out += *r.rows_json;
    }
    if (r.login_session_json) {
      out += ",\"login_session\":";
      out += *r.login_session_json;
    }
    out += ",\"elapsed_ms\":";
    out += std::to_string(r.elapsed_ms);
    out += '}';
  }
  out += "]\n";
  return out;
}

// Each coloured marker ends with a reset, so the colour does not spill into the text that follows.
string_view statusMarker(Status status, bool colour) {
  switch (status) {
    case Status::pass: return colour ? "\x1b[32m\u2713\x1b[0m" : "\u2713";
    case Status::warn: return colour ? "\x1b[33m\u26a0\x1b[0m" : "\u26a0";
    case Status::fail: return colour ? "\x1b[31m\u2717\x1b[0m" : "\u2717";
  }
  return "";
}

string renderHuman(const Rows& rows, bool colour) {
  string out;
  for (const auto& r : rows) {
    out += statusMarker(r.status, colour);
    out += ' ';
    // A description takes the place of the summary here, whereas the JSON form carries both.
    appendSafe(out, r.description ? string_view(*r.description) : string_view(r.summary));
    out += " (";
    out += std::to_string(r.elapsed_ms);
    out += " ms)\n";
    if (!r.details) continue;
    string_view d = *r.details;
    while (true) {
      // Details are split before they are sanitised, so line breaks come from this loop and every
      // line gets its indent. Empty lines are dropped: "a\n\nb" prints two lines.
      const std::size_t nl = d.find('\n');
      string_view line = d.substr(0, nl);
      if (!line.empty()) {
        out += "  ";
        appendSafe(out, line);
        out += '\n';
      }
      // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
      // and repeat the last line forever.
      if (nl == string_view::npos) break;
      d.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace kel::doctor
