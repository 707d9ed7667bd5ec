/*
 * Takes a read-only snapshot of the attention setup as the calling process sees it and renders it
 * as text or JSON. collect resolves the home first, because the socket path, the daemon's pid, the
 * hook log and the stored owner are all looked up under it, then gathers everything into one
 * Report. A probe that fails leaves an empty or unknown value instead of ending the run, so the
 * rest is still reported. statusText turns the finished report into one verdict, which both
 * formatters embed. Hook records are views into text the report shares ownership of, so they stay
 * valid while a copy of that log lives.
 */
#include "attention/attention_doctor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "attention/attention.h"
#include "base/env_vars.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "state/pid_registration.h"
#include "state/process_birth.h"

namespace kel::attention_doctor {
namespace {

// Compares raw bytes, so spaces, quotes, control characters and non-ASCII text all fail.
// formatPlain relies on this when it prints keys unescaped.
bool safeSurfaceKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A decimal integer: an optional minus and digits only, fitting T.
template <class T>
bool decimal(std::string_view text, T& out) {
  if (text.empty() || text == "-") return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit and still reports success, so the end check is what
  // rejects "12x". A value too large for T, such as 4294967296 for the 32-bit exit code, fails
  // through ec.
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// Splits first and checks afterwards, so no field is judged until the shape is known to be right.
// For example "1700000000<tab>pane-1<tab>state<tab>7<tab>submit_failed" gives exit code 7 for
// pane-1.
std::optional<HookSubmitFailure> parseHookFailureRecord(std::string_view line) {
  std::array<std::string_view, 5> f;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    auto tab = line.find('\t', at);
    // The first four fields must end in a tab and the fifth must not contain one, so a line with
    // three or five tabs is rejected rather than shifted.
    if (i < 4) {
      if (tab == std::string_view::npos) return std::nullopt;
      f[i] = line.substr(at, tab - at);
      at = tab + 1;
    } else {
      if (tab != std::string_view::npos) return std::nullopt;
      f[i] = line.substr(at);
    }
  }
  if (f[2] != "state" && f[2] != "clear" && f[2] != "progress") return std::nullopt;
  if (f[4] != "submit_failed" && f[4] != "bin_unresolved") return std::nullopt;
  if (!safeSurfaceKey(f[1])) return std::nullopt;
  HookSubmitFailure r;
  if (!decimal(f[0], r.timestamp_unix) || !decimal(f[3], r.exit_code))
    return std::nullopt;
  if (r.timestamp_unix < 0 || r.exit_code < 1 || r.exit_code > 255) return std::nullopt;
  // These three are views, so the caller must keep the line's bytes alive as long as the record.
  r.surface_key = f[1];
  r.operation = f[2];
  r.kind = f[4];
  return r;
}

namespace {

using Kind = strict_json::Value::Kind;

// Treats an empty variable as unset, which lets collect call front() on the result without a
// further check.
std::optional<std::string> nonEmptyEnvDup(env_vars::Var var) {
  auto v = env_vars::get(var);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but may
// not be signalled by this user, so it counts as alive.
bool pidAlive(std::int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::optional<std::string> pidExePath(std::int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer is
  // treated as cut off and gives no path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// A failed read, an absent registration and a stale one all give no pid, so the report cannot tell
// them apart.
std::optional<std::int32_t> readOwnerPid(std::string_view home) {
  auto reg = pid_registration::read(home, "kel.pid");
  if (!reg || !*reg || (*reg)->stale) return std::nullopt;
  return (*reg)->pid;
}

std::string_view yesNo(bool b, std::string_view yes, std::string_view no) { return b ? yes : no; }

// The missing case is a bare null, which a JSON reader can tell from the quoted string "null".
void appendOptString(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    attention::appendJsonString(out, *v);
  } else {
    out += "null";
  }
}

void appendOptInt(std::string& out, const std::optional<std::int32_t>& v) {
  out += v ? std::to_string(*v) : std::string("null");
}

}  // namespace

// These words go straight into the JSON report without escaping, so they must stay plain text. The
// return after the switch covers values outside the enumerators.
std::string_view agentOwnerName(AgentOwner owner) {
  switch (owner) {
    case AgentOwner::unowned: return "unowned";
    case AgentOwner::live: return "live";
    case AgentOwner::exited: return "exited";
    case AgentOwner::unknown: return "unknown";
    case AgentOwner::unreadable: return "unreadable";
  }
  return "unknown";
}

// Reads all or nothing: either every non-empty line parses and is returned, or the list is empty
// and unreadable is set.
HookFailureLog readHookFailures(std::string_view home) {
  HookFailureLog log;
  const std::string path = std::string(home) + "/attention-hook-failures.log";
  auto opened = kel::private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    // A missing log just means no failure was recorded, so it gives an empty, readable result.
    // Every other open error marks the log unreadable.
    log.unreadable = opened.error() != kel::Error::FileNotFound;
    return log;
  }
  const int fd = *opened;
  struct stat st{};
  std::string content;
  bool bad = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  if (!bad) {
    // The extra byte detects an oversized log: 8192 bytes leave one byte free and pass, while 8193
    // or more fill the buffer and count as bad.
    std::array<char, kHookLogMax + 1> buf{};
    const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
    if (got.error != 0 || got.count == buf.size()) bad = true;
    if (!bad) content.assign(buf.data(), got.count);
  }
  posix_compat::close(fd);
  if (bad) {
    log.unreadable = true;
    return log;
  }
  // The records view the content, which stays put when the log is moved.
  log.content = std::make_shared<const std::string>(std::move(content));
  const std::string_view all = *log.content;
  std::size_t at = 0;
  // The bound includes the end position, so text ending in a newline gives one last empty line,
  // which is skipped like any blank line.
  while (at <= all.size()) {
    auto nl = all.find('\n', at);
    const std::string_view line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty()) {
      auto record = parseHookFailureRecord(line);
      // The count is tested before the push, so 32 records pass and a 33rd non-empty line fails
      // the log. Earlier records are dropped too, so a partial list is not mistaken for the whole.
      if (log.records.size() >= kHookRecordsMax || !record) {
        log.records.clear();
        log.unreadable = true;
        return log;
      }
      log.records.push_back(*record);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return log;
}

// Compares the stored owner with the running processes by opening a handle on its full identity,
// not just its pid. Without a surface key the answer is unowned. Only the live, exited and unknown
// results carry a pid, and formatPlain chooses its wording by that.
OwnerReport classifyOwner(std::string_view home, std::optional<std::string_view> surface_key) {
  if (!surface_key) return {};
  auto stored = attention::readStoredOwner(home, *surface_key);
  if (std::holds_alternative<attention::StoredOwnerUnreadable>(stored)) return {std::nullopt, AgentOwner::unreadable};
  if (std::holds_alternative<attention::StoredOwnerUnowned>(stored)) return {};
  const auto& identity = std::get<process_birth::Identity>(stored);
  auto handle = process_birth::Handle::open(identity);
  if (handle) return {identity.pid, AgentOwner::live};
  // A mismatch means the pid now belongs to another process, so the recorded owner is gone as
  // well. Other errors prove nothing either way and give unknown.
  if (handle.error() == Error::ProcessNotFound || handle.error() == Error::ProcessIdentityMismatch)
    return {identity.pid, AgentOwner::exited};
  return {identity.pid, AgentOwner::unknown};
}

std::optional<bool> keyPresentInJson(std::string_view reply, std::string_view surface_key) {
  auto tree = strict_json::parseTree(reply);
  // None here means the question went unanswered, which must stay distinct from false, a definite
  // "not cached".
  if (!tree || tree->root().kind != Kind::Object || tree->root().find("error")) return std::nullopt;
  const auto* attention = tree->root().find("attention");
  if (!attention || attention->kind != Kind::Object) return false;
  // Only the member's presence counts; its value is not looked at.
  return attention->find(surface_key) != nullptr;
}

// Skips empty and relative entries, so the result does not depend on the current directory. With
// "bin::/usr/bin/" and "jq", the first two entries are passed over and "/usr/bin/jq" is tried,
// with no second slash added.
std::optional<std::string> findOnPath(std::optional<std::string_view> path, std::string_view name) {
  if (!path || path->empty()) return std::nullopt;
  std::size_t at = 0;
  while (at <= path->size()) {
    auto colon = path->find(':', at);
    const std::string_view entry =
        path->substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return std::nullopt;
}

Result<Report> collect(Prober prober) {
  Report r;
  r.bin = nonEmptyEnvDup(env_vars::Var::KEL_ATTENTION_BIN);
  r.bin_absolute = r.bin && r.bin->front() == '/';
  // The absolute test comes first and short-circuits, so an unset or relative path is never
  // dereferenced or looked up here.
  r.bin_executable = r.bin_absolute && isExecutable(*r.bin);
  r.home = KEL_TRY(kel_home::resolveAttentionHome());
  r.home_source = kel_home::attentionHomeSource();
  r.socket_path = r.home + "/kel.sock";
  r.owner_pid = readOwnerPid(r.home);
  if (r.owner_pid) {
    r.owner_alive = pidAlive(*r.owner_pid);
    r.owner_exe = pidExePath(*r.owner_pid);
  }
  // A failed key resolution leaves surface_key empty and the report goes on without one.
  if (auto key = attention::resolveSurfaceKeyFromEnvChecked()) r.surface_key = std::move(*key);
  // This view points into r.surface_key and is used again by classifyOwner below, so the key must
  // not be reassigned in between.
  std::optional<std::string_view> key_view;
  if (r.surface_key) key_view = *r.surface_key;
  // A null prober counts as no connection, so the report can be built without asking the daemon.
  const BrokerProbe probe = prober ? prober(r.socket_path, key_view) : BrokerProbe{};
  r.socket_connectable = probe.connectable;
  // A key answer is kept only with a connection; otherwise it becomes none, shown as unknown.
  r.key_cached = probe.connectable ? probe.key_cached : std::nullopt;
  r.jq_path = findOnPath(env_vars::get(env_vars::Var::PATH), "jq");
  r.hooks = readHookFailures(r.home);
  r.hook_failure_log_unreadable = r.hooks.unreadable;
  const auto owner = classifyOwner(r.home, key_view);
  r.agent_owner = owner.owner;
  r.agent_owner_pid = owner.pid;
  return r;
}

// The order matters, since each check assumes the ones before it passed: a missing key, for
// instance, is mentioned only once the socket is reachable.
std::string_view statusText(const Report& r) {
  if (!r.bin) return "KEL_ATTENTION_BIN unset — no submit path. Set it to the bundled kel binary, or run inside a Kel.app surface.";
  if (!r.bin_executable) return "KEL_ATTENTION_BIN is set but not an absolute executable — hooks resolve nothing.";
  if (!r.socket_connectable)
    return "broker socket unreachable — no command center will receive attention. Is Kel.app running, and is this the home it owns?";
  if (!r.surface_key) return "no surface key — run inside a Kel.app surface or kel session so attention can bind to a row.";
  // Matches only a definite false; an empty key_cached does not stop here.
  if (r.key_cached == std::optional<bool>(false))
    return "submit reaches the broker but this surface has no cached envelope yet — it appears once the plugin emits.";
  return "healthy — attention for this surface lands in the broker at this home; watch THAT app's command center.";
}

std::string formatPlain(const Report& r) {
  std::string out = "kel attention doctor\n";
  // Pads the indent and label to 17 columns so the values line up. The longest labels, 11 letters
  // plus the indent of 2, take 13; a label over 15 letters would be cut by the resize.
  auto line = [&](std::string_view label, std::string_view text) {
    std::string l = "  ";
    l += label;
    l.resize(17, ' ');
    out += l;
    out += text;
    out += '\n';
  };
  if (r.bin) {
    line("bin", *r.bin + "  (" + std::string(yesNo(r.bin_absolute, "absolute", "NOT absolute")) + ", " +
                    std::string(yesNo(r.bin_executable, "executable", "NOT executable")) + ")");
  } else {
    line("bin", "(KEL_ATTENTION_BIN unset)");
  }
  std::string_view source = r.home_source == kel_home::AttentionHomeSource::attention_home ? "KEL_ATTENTION_HOME"
                            : r.home_source == kel_home::AttentionHomeSource::kel_home   ? "KEL_HOME"
                                                                                         : "default (~/.kel)";
  line("home", r.home + "  (source: " + std::string(source) + ")");
  line("socket", r.socket_path + "  (" + std::string(yesNo(r.socket_connectable, "connectable", "NOT connectable")) + ")");
  if (r.owner_pid) {
    std::string t = "pid " + std::to_string(*r.owner_pid) + " (" + std::string(yesNo(r.owner_alive, "alive", "dead")) + ")";
    if (r.owner_exe) t += "  " + *r.owner_exe;
    line("owner", t);
  } else {
    line("owner", "(no " + r.home + "/kel.pid)");
  }
  if (r.surface_key) {
    // Keeps three answers apart: none prints as unknown, not as no.
    std::string_view cached = !r.key_cached ? "unknown" : *r.key_cached ? "yes" : "no";
    line("surface key", *r.surface_key + "  (cached: " + std::string(cached) + ")");
  } else {
    line("surface key", "(none — no DOD_SESSION / TERM_SESSION_ID)");
  }
  line("jq", r.jq_path ? *r.jq_path : std::string("(not on PATH)"));
  // A pid is set only for live, exited and unknown owners, so the other branch has to word just
  // the unowned and unreadable cases specially.
  if (r.agent_owner_pid) {
    line("agent owner",
         "pid " + std::to_string(*r.agent_owner_pid) + " (" + std::string(agentOwnerName(r.agent_owner)) + ")");
  } else {
    std::string_view text = r.agent_owner == AgentOwner::unowned
                                ? "none — the envelope clears only on SessionEnd or --clear"
                            : r.agent_owner == AgentOwner::unreadable ? "attention store unreadable"
                                                                      : agentOwnerName(r.agent_owner);
    line("agent owner", "(" + std::string(text) + ")");
  }
  if (r.hook_failure_log_unreadable) {
    out += "  recent hook submit failures: log unreadable\n";
  } else {
    out += "  recent hook submit failures: " + std::to_string(r.hooks.records.size()) + "\n";
    // The fields are printed unescaped because the parser has limited them to fixed words and
    // plain key characters.
    for (const auto& f : r.hooks.records) {
      out += "    " + std::to_string(f.timestamp_unix) + " surface=" + std::string(f.surface_key) +
             " operation=" + std::string(f.operation) + " rc=" + std::to_string(f.exit_code) +
             " kind=" + std::string(f.kind) + "\n";
    }
  }
  line("status", statusText(r));
  return out;
}

// Builds the object by hand in a fixed member order. Free text such as paths goes through
// appendJsonString, while fixed words are written with their quotes in the literals.
std::string formatJson(const Report& r) {
  std::string out = "{\"bin\":";
  appendOptString(out, r.bin);
  out += ",\"bin_absolute\":";
  out += r.bin_absolute ? "true" : "false";
  out += ",\"bin_executable\":";
  out += r.bin_executable ? "true" : "false";
  out += ",\"home\":";
  attention::appendJsonString(out, r.home);
  out += ",\"home_source\":\"";
  out += r.home_source == kel_home::AttentionHomeSource::attention_home ? "attention_home"
         : r.home_source == kel_home::AttentionHomeSource::kel_home     ? "kel_home"
                                                                        : "default";
  out += "\",\"socket_path\":";
  attention::appendJsonString(out, r.socket_path);
  out += ",\"socket_connectable\":";
  out += r.socket_connectable ? "true" : "false";
  out += ",\"owner_pid\":";
  appendOptInt(out, r.owner_pid);
  out += ",\"owner_alive\":";
  out += r.owner_alive ? "true" : "false";
  out += ",\"owner_exe\":";
  appendOptString(out, r.owner_exe);
  out += ",\"surface_key\":";
  appendOptString(out, r.surface_key);
  out += ",\"key_cached\":";
  // Tests for a value before dereferencing; null tells a reader that the daemon gave no usable
  // answer.
  out += !r.key_cached ? "null" : *r.key_cached ? "true" : "false";
  out += ",\"jq\":";
  appendOptString(out, r.jq_path);
  out += ",\"agent_owner_pid\":";
  appendOptInt(out, r.agent_owner_pid);
  out += ",\"agent_owner\":\"";
  out += agentOwnerName(r.agent_owner);
  out += "\",\"hook_submit_failures\":[";
  for (std::size_t i = 0; i < r.hooks.records.size(); ++i) {
    const auto& f = r.hooks.records[i];
    if (i) out += ',';
    out += "{\"timestamp_unix\":" + std::to_string(f.timestamp_unix) + ",\"surface_key\":";
    attention::appendJsonString(out, f.surface_key);
    out += ",\"operation\":";
    attention::appendJsonString(out, f.operation);
    out += ",\"exit_code\":" + std::to_string(f.exit_code) + ",\"kind\":";
    attention::appendJsonString(out, f.kind);
    out += '}';
  }
  // An unreadable log also yields an empty failures array, so a reader needs this flag to tell it
  // from a log without failures.
  out += "],\"hook_failure_log_unreadable\":";
  out += r.hook_failure_log_unreadable ? "true" : "false";
  out += ",\"status\":";
  attention::appendJsonString(out, statusText(r));
  out += '}';
  return out;
}

}  // namespace kel::attention_doctor
