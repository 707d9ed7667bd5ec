/*
 * Collects transport settings from the TOML file, the environment, the command line and the
 * terminal, and resolves each key on demand together with a tag naming the layer that won. Each
 * layer is stored in its own member as optional values, so the order in which layers are applied
 * does not affect the outcome; precedence is decided only in the resolve methods. File problems
 * pass through FileDiagnostic, which finds a line number by searching the raw text, while
 * environment problems go through setEnvError. The reports and the check of backends against a
 * target are built on the same resolve methods, so they show what callers will get.
 */
#include "ssh/transport_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "base/ascii.h"
#include "base/fs_compat.h"
#include "base/glob.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "base/toml.h"

namespace kel::transport_config {

namespace {

using std::string;
using std::string_view;
using Reason = ParseError::Reason;

// A caller that passes no sink still gets the error code; only the details are dropped.
void store(ErrOut err_out, ParseError e) {
  if (err_out) *err_out = std::move(e);
}

// ---- the file walk -----------------------------------------------------------

// The context of every file diagnostic.
struct FileDiagnostic {
  // These are views into the caller's buffers, so the object must not outlive the load or parse
  // that made it. The content is empty while the file has not been read yet.
  string_view content;
  string_view location;
  ErrOut err_out;

  // Returns the 1-based line of the "[section]" header, or 0 when there is none. The name is
  // compared byte for byte, so "[ ui ]" is not found as "ui" and the callers move on to their next
  // guess.
  std::uint32_t lineOfHeader(string_view section) const {
    std::uint32_t n = 0;
    std::size_t pos = 0;
    while (pos <= content.size()) {
      std::size_t end = content.find('\n', pos);
      if (end == string_view::npos) end = content.size();
      ++n;
      string_view line = content.substr(pos, end - pos);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      // "[[name]]" opens an array of tables, which is not a section in this format.
      if (line.starts_with('[') && !line.starts_with("[[")) {
        std::size_t close = line.find(']');
        if (close != string_view::npos && close >= 2 && line.substr(1, close - 1) == section) return n;
      }
      // The last line may lack a newline; without this exit pos would step past the end of the
      // text.
      if (end == content.size()) break;
      pos = end + 1;
    }
    return 0;
  }

  // Looks for a section written as a key of its parent, such as an inline table. For
  // hosts."a.b".timeouts the parent is hosts."a.b" and the key is timeouts; the dot inside the
  // quotes does not split. A section without an unquoted dot is looked up among the top-level
  // keys.
  std::optional<std::uint32_t> lineOfSectionAsKey(string_view section) const {
    // The last "." outside double quotes.
    std::optional<std::size_t> dot;
    bool quoted = false;
    for (std::size_t i = 0; i < section.size(); ++i) {
      char c = section[i];
      // Skipping the byte after a backslash keeps an escaped quote from ending the quoted part.
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      else if (c == '.' && !quoted) dot = i;
    }
    if (dot) return toml::lineOfTableKey(content, section.substr(0, *dot), section.substr(*dot + 1));
    return toml::lineOfTopLevelKey(content, section);
  }

  std::uint32_t lineOfSection(string_view section) const {
    if (auto l = lineOfSectionAsKey(section)) return *l;
    if (auto l = lineOfHeader(section)) return l;
    return 1;
  }

  // If the key itself cannot be located, the line of its section is the next best place to send
  // the user.
  std::uint32_t lineOfKeyInSection(string_view section, string_view key) const {
    if (auto l = toml::lineOfTableKey(content, section, key)) return *l;
    return lineOfSection(section);
  }

  std::uint32_t lineOfTopLevelKey(string_view key) const { return toml::lineOfTopLevelKey(content, key).value_or(1); }

  // Records the diagnostic and hands back the code, so that callers can wrap it at once in the
  // free function fail. A given message replaces the standard text completely, including its
  // "location:line:" prefix; the line is still stored in the ParseError.
  Error fail(Reason reason, string_view key, std::uint32_t line, Error error = Error::InvalidConfig,
             string message = {}) const {
    if (message.empty()) {
      string head = string(location) + ":" + std::to_string(line) + ": ";
      switch (reason) {
        case Reason::unknown_key: message = head + "unknown key '" + string(key) + "'"; break;
        case Reason::out_of_range: message = head + "value out of range for key '" + string(key) + "'"; break;
        default: message = head + "invalid value for key '" + string(key) + "'"; break;
      }
    }
    store(err_out, ParseError{string(location), line, string(key), std::move(message), ParseError::Source::file, reason});
    return error;
  }

  // Serves failures that concern the file as a whole: opening, reading and syntax. No single key
  // is to blame, so a fixed name stands in the key field, and just the syntax case can supply a
  // line.
  Error failNoLine(string message, std::optional<std::uint32_t> line = std::nullopt) const {
    store(err_out, ParseError{string(location), line, "transport.toml", std::move(message), ParseError::Source::file,
                              Reason::invalid_value});
    return Error::InvalidConfig;
  }
};

// Matching is exact and case-sensitive. The file parser and the environment overlay share this
// list, so a new backend name added here is accepted by both; their error texts list the known
// names separately.
std::optional<Backend> backendNamed(string_view s) {
  if (s == "ssh-fork") return Backend::ssh_fork;
  if (s == "local") return Backend::local;
  return std::nullopt;
}

// Maps an operation to its field so that the file parser, the environment overlay and the resolver
// use one mapping. The result is never null, which is why callers dereference it directly.
std::optional<Backend>* backendSlot(BackendConfig& b, SshOp op) {
  switch (op) {
    case SshOp::ensure: return &b.ensure;
    case SshOp::forward: return &b.forward;
    case SshOp::deploy: return &b.deploy;
    case SshOp::attach: return &b.attach;
  }
  return &b.ensure;
}

// The cast exists to reuse the switch above; the field is only read and goes out as a const
// reference.
const std::optional<Backend>& backendOf(const BackendConfig& b, SshOp op) {
  return *backendSlot(const_cast<BackendConfig&>(b), op);
}

std::optional<SshOp> sshOpNamed(string_view s) {
  if (s == "ensure") return SshOp::ensure;
  if (s == "forward") return SshOp::forward;
  if (s == "deploy") return SshOp::deploy;
  if (s == "attach") return SshOp::attach;
  return std::nullopt;
}

// Handles both the global table and the one inside a host entry. The section argument serves the
// line lookup, while diagnostics name the key as "backend.<op>" in either case. A failure can
// leave out half filled, which is harmless because the caller drops it on error.
Result<void> parseBackendTableIn(const FileDiagnostic& d, const toml::Value& value, string_view section,
                                 BackendConfig& out) {
  const toml::Table* t = value.table();
  if (!t) return fail(d.fail(Reason::invalid_value, section, d.lineOfSection(section)));
  for (const auto& [key, v] : *t) {
    if (auto op = sshOpNamed(key)) {
      string full = "backend." + key;
      const string* s = v.string();
      if (!s) return fail(d.fail(Reason::invalid_value, full, d.lineOfKeyInSection(section, key)));
      auto b = backendNamed(*s);
      if (!b) {
        return fail(d.fail(Reason::unsupported_backend, full, d.lineOfKeyInSection(section, key), Error::UnknownBackend,
                           "config: " + full + " = \"" + *s +
                               "\" is not a recognized SSH backend in this release; known backends: ssh-fork, local"));
      }
      *backendSlot(out, *op) = *b;
    } else if (key == "rpc") {
      const string* s = v.string();
      if (!s) return fail(d.fail(Reason::invalid_value, "backend.rpc", d.lineOfKeyInSection(section, key)));
      if (*s != "forwarded-socket") {
        return fail(d.fail(Reason::unsupported_rpc_transport, "backend.rpc", d.lineOfKeyInSection(section, key),
                           Error::UnknownBackend,
                           "config: backend.rpc = \"" + *s +
                               "\" is not a recognized RPC transport in this release; known transports: "
                               "forwarded-socket"));
      }
      out.rpc = RpcTransport::forwarded_socket;
    } else {
      return fail(d.fail(Reason::unknown_key, key, d.lineOfKeyInSection(section, key)));
    }
  }
  return {};
}

Result<void> parseTimeoutsTableIn(const FileDiagnostic& d, const toml::Value& value, string_view section,
                                  TimeoutConfig& out) {
  const toml::Table* t = value.table();
  if (!t) return fail(d.fail(Reason::invalid_value, section, d.lineOfSection(section)));
  for (const auto& [key, v] : *t) {
    // Finding a line means searching the text again, so it is put off until an error needs it.
    auto line = [&] { return d.lineOfKeyInSection(section, key); };
    // A null pointer here means the key is not one of the millisecond settings and is tried
    // against the remaining names below.
    std::optional<std::uint32_t>* ms = key == "verify_ms"          ? &out.verify_ms
                                       : key == "rpc_read_ms"      ? &out.rpc_read_ms
                                       : key == "daemon_ensure_ms" ? &out.daemon_ensure_ms
                                                                   : nullptr;
    if (ms) {
      const std::int64_t* n = v.integer();
      if (!n) return fail(d.fail(Reason::invalid_value, key, line()));
      // The range is checked on the 64-bit value before narrowing. Otherwise 4,294,967,301 would
      // turn into 5 in 32 bits.
      if (*n < kTimeoutMin || *n > kTimeoutMax) return fail(d.fail(Reason::out_of_range, key, line()));
      *ms = static_cast<std::uint32_t>(*n);
    } else if (key == "adaptive") {
      const bool* b = v.boolean();
      if (!b) return fail(d.fail(Reason::invalid_value, key, line()));
      out.adaptive = *b;
    } else if (key == "rtt_multiplier") {
      // Both TOML number types are taken, so 3 and 3.0 mean the same.
      double m = 0;
      if (const std::int64_t* n = v.integer()) m = static_cast<double>(*n);
      else if (const double* f = v.floating()) m = *f;
      else return fail(d.fail(Reason::invalid_value, key, line()));
      // The finite test is needed for NaN, which is neither below 1 nor above 20 and would slip
      // through the two comparisons.
      if (!std::isfinite(m) || m < 1 || m > 20) return fail(d.fail(Reason::out_of_range, key, line()));
      out.rtt_multiplier = static_cast<float>(m);
    } else {
      return fail(d.fail(Reason::unknown_key, key, line()));
    }
  }
  return {};
}

// This table exists only at the top level: parseHostsTable refuses a "ui" key inside a host entry,
// so these settings are the same for all hosts.
Result<void> parseUiTable(const FileDiagnostic& d, const toml::Value& value, UiConfig& out) {
  const toml::Table* t = value.table();
  if (!t) return fail(d.fail(Reason::invalid_value, "ui", d.lineOfSection("ui")));
  for (const auto& [key, v] : *t) {
    auto line = [&] { return d.lineOfKeyInSection("ui", key); };
    if (key == "progress_stream") {
      const bool* b = v.boolean();
      if (!b) return fail(d.fail(Reason::invalid_value, key, line()));
      out.progress_stream = *b;
    } else if (key == "log_format") {
      const string* s = v.string();
      if (s && *s == "text") out.log_format = LogFormat::text;
      else if (s && *s == "json") out.log_format = LogFormat::json;
      else return fail(d.fail(Reason::invalid_value, key, line()));
    } else {
      return fail(d.fail(Reason::unknown_key, key, line()));
    }
  }
  return {};
}

// The section name of a host entry, falling back to the bare names when the
// pattern makes it longer than 256 bytes.
string hostSection(string_view pattern, string_view tail) {
  // Pattern web with tail timeouts gives hosts."web".timeouts. The spelling matters because
  // lineOfHeader compares this text with the header in the file.
  string s = "hosts.\"" + string(pattern) + "\"";
  if (!tail.empty()) s += "." + string(tail);
  if (s.size() > 256) return tail.empty() ? string("hosts") : "hosts." + string(tail);
  return s;
}

std::uint32_t lineOfUnknownHostEntry(const FileDiagnostic& d, string_view section, string_view key,
                                     const toml::Value& value) {
  // A table written under its own header names the line of its first key
  // (the header line itself would only say where the table starts).
  if (const toml::Table* t = value.table(); t && !t->empty()) {
    string sub = string(section) + ".\"" + string(key) + "\"";
    if (sub.size() <= 512) {
      if (auto l = toml::lineOfTableKey(d.content, sub, t->begin()->first)) return *l;
    }
  }
  if (auto l = toml::lineOfTableKey(d.content, section, key)) return *l;
  if (auto l = d.lineOfSectionAsKey(section)) return *l;
  if (auto l = d.lineOfHeader(section)) return l;
  if (auto l = toml::lineOfTopLevelKey(d.content, "hosts")) return *l;
  return 1;
}

Result<void> parseHostsTable(const FileDiagnostic& d, const toml::Value& value, std::vector<HostOverride>& out) {
  const toml::Table* t = value.table();
  if (!t) return fail(d.fail(Reason::invalid_value, "hosts", d.lineOfSection("hosts")));
  for (const auto& [pattern, v] : *t) {
    string section = hostSection(pattern, "");
    const toml::Table* entry = v.table();
    // Covers an entry such as web = 3 under [hosts], where a table of overrides is required.
    if (!entry) {
      std::uint32_t line = 1;
      if (auto l = d.lineOfSectionAsKey(section)) line = *l;
      else if (auto h = d.lineOfHeader("hosts")) line = h;
      return fail(d.fail(Reason::invalid_value, pattern, line, Error::InvalidConfig,
                         string(d.location) + ":" + std::to_string(line) + ": invalid host override '" + pattern + "'"));
    }
    // The override is built locally and appended after all its keys have parsed. Entries for
    // different hosts stay separate here; resolveHostKey combines them key by key.
    HostOverride o{pattern, {}};
    for (const auto& [key, sub] : *entry) {
      if (key == "backend") KEL_TRY_VOID(parseBackendTableIn(d, sub, hostSection(pattern, "backend"), o.config.backend));
      else if (key == "timeouts") KEL_TRY_VOID(parseTimeoutsTableIn(d, sub, hostSection(pattern, "timeouts"), o.config.timeouts));
      else return fail(d.fail(Reason::unknown_key, key, lineOfUnknownHostEntry(d, section, key, sub)));
    }
    out.push_back(std::move(o));
  }
  return {};
}

// ---- the environment ------------------------------------------------------------

std::optional<std::uint32_t> parseEnvTimeout(string_view s) {
  // Accepts a leading plus and single underscores between digits: "+5_000" is 5000, while "_5",
  // "5_" and "5__0" are refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::uint64_t n = 0;
  bool prev_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_underscore) return std::nullopt;
      prev_underscore = true;
      continue;
    }
    prev_underscore = false;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow however long the input is.
    if (n > 0xFFFF'FFFFull) return std::nullopt;
  }
  if (n < kTimeoutMin || n > kTimeoutMax) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<float> parseEnvRttMultiplier(string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  // Trailing text such as the "x" in "3x" is refused here. strtod also understands "nan" and
  // "inf"; the finite test below drops those.
  if (end != z.c_str() + z.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 1 || v > 20) return std::nullopt;
  return static_cast<float>(v);
}

// Just these four spellings count. "TRUE" or "yes" gives none, which the overlay reports as an
// invalid value.
std::optional<bool> parseEnvBool(string_view s) {
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  return std::nullopt;
}

constexpr string_view kProgressFlagEmpty = "";

}  // namespace

// ---- classification ------------------------------------------------------------

std::string_view sentence(DestinationFault fault) {
  switch (fault) {
    case DestinationFault::empty: return "its ssh destination is empty";
    case DestinationFault::leading_dash: return "its ssh destination starts with '-', which ssh reads as an option";
    case DestinationFault::whitespace_or_control: return "its ssh destination contains whitespace or a control byte";
  }
  return "";
}

bool SelfIdentity::isSelfTarget(std::string_view target) const {
  // The stored host name is empty when it could not be read, and an empty target would then
  // compare equal to it.
  if (target.empty()) return false;
  if (ascii::equalsIgnoringCase(target, local_host_name)) return true;
  // The exact length forces ".local" to follow the name directly: for the name "mac", "mac.local"
  // has 3 + 6 = 9 bytes and matches, while "mac.x.local" is too long.
  if (target.size() == local_host_name.size() + 6 && ascii::startsWithIgnoringCase(target, local_host_name) &&
      ascii::endsWithIgnoringCase(target, ".local")) {
    return true;
  }
  // Addresses are compared as text, so a target matches in the form that inet_ntop writes.
  for (const auto& a : addresses) {
    if (a == target) return true;
  }
  return false;
}

SelfIdentity readSelfIdentity() {
  SelfIdentity out;
  // The buffer is zeroed and its last byte kept out of the call, so a truncated name is still
  // terminated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) out.local_host_name = buf;
  string_view name = out.local_host_name;
  // The suffix is removed so that isSelfTarget can accept the name both with and without it.
  if (ascii::endsWithIgnoringCase(name, ".local")) {
    out.local_host_name.resize(name.size() - 6);
  }
  ifaddrs* list = nullptr;
  // Without the interface list the host name alone still identifies this machine, so this is not
  // treated as an error.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ia = list; ia; ia = ia->ifa_next) {
    // An interface may have no address at all, and loopback addresses are left out of the list.
    if (!ia->ifa_addr || (ia->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ia->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(ia->ifa_addr);
      if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    } else if (ia->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(ia->ifa_addr);
      const auto* b = in6->sin6_addr.s6_addr;
      // Skips link-local IPv6, fe80::/10: the first byte is FE and the second lies between 80 and
      // BF. Such an address is ambiguous without its interface, which inet_ntop does not write.
      if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) continue;
      if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
    } else {
      continue;
    }
    out.addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// These names are the ones sshOpNamed accepts, and they also form the "backend.<op>" key in the
// mismatch diagnostic, so both lists must change together.
std::string_view toString(SshOp op) {
  switch (op) {
    case SshOp::ensure: return "ensure";
    case SshOp::forward: return "forward";
    case SshOp::deploy: return "deploy";
    case SshOp::attach: return "attach";
  }
  return "ensure";
}
std::string_view toString(Backend b) { return log::name(b); }
std::string_view toString(RpcTransport t) { return log::name(t); }
std::string_view toString(LogFormat f) { return log::name(f); }

// Reads the process environment at each call instead of taking a snapshot. The overlay receives
// the lookup as a parameter, so a caller can supply another source.
EnvLookup processEnvironment() {
  return [](env_vars::Var v) { return env_vars::get(v); };
}

// ---- loading ------------------------------------------------------------------

Result<TransportConfig> TransportConfig::loadFromDefaultPathWithDiagnostic(std::string_view home, ErrOut err_out) {
  return loadFromFileWithDiagnostic(string(home) + "/transport.toml", err_out);
}

// A missing file is normal and yields an empty configuration, so that later layers and defaults
// apply. Other open and read failures are reported with a diagnostic, except running out of
// memory, which is passed on as the bare code.
Result<TransportConfig> TransportConfig::loadFromFileWithDiagnostic(std::string_view path, ErrOut err_out) {
  TransportConfig c;
  FileDiagnostic d{{}, path, err_out};
  // The home's file: a pipe, a link or a directory another program put at
  // its name is refused at once, named by the diagnostic below.
  const string named(path);
  auto opened = private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY);
  // Wrapping the raw descriptor gives it an owner for the rest of the function, including the
  // early returns below.
  auto file = opened ? Result<fs_compat::File>(fs_compat::File(*opened)) : Result<fs_compat::File>(fail(opened.error()));
  if (!file) {
    if (file.error() == Error::FileNotFound) return c;
    if (file.error() == Error::OutOfMemory) return fail(file.error());
    return fail(d.failNoLine(string(path) + ": failed to open transport config: " + string(errorName(file.error()))));
  }
  auto bytes = file->readToEndAlloc(kMaxFileBytes);
  if (!bytes) {
    if (bytes.error() == Error::OutOfMemory) return fail(bytes.error());
    return fail(d.failNoLine(string(path) + ": failed to read transport config: " + string(errorName(bytes.error()))));
  }
  KEL_TRY_VOID(c.parseWithDiagnosticAt(*bytes, path, err_out));
  return c;
}

// Parses into local objects and stores them only at the end, so a failed parse leaves the previous
// file settings as they were. The environment, command line and terminal layers are not touched
// either way.
Result<void> TransportConfig::parseWithDiagnosticAt(std::string_view bytes, std::string_view location, ErrOut err_out) {
  FileDiagnostic d{bytes, location, err_out};
  toml::ParseDetail detail;
  auto doc = toml::parseWithErrMsg(bytes, &detail);
  if (!doc) {
    if (doc.error() == Error::OutOfMemory) return fail(doc.error());
    string text = detail.message.empty() ? string(errorName(doc.error())) : detail.message;
    std::optional<std::uint32_t> line = detail.line;
    if (!line && detail.byte_pos) {
      std::size_t pos = std::min<std::uint64_t>(*detail.byte_pos, bytes.size());
      std::uint32_t n = 1;
      for (std::size_t i = 0; i < pos; ++i) n += bytes[i] == '\n';
      line = n;
    }
    string msg = line ? string(location) + ":" + std::to_string(*line) + ": invalid TOML syntax: " + text
                      : string(location) + ": invalid TOML syntax: " + text;
    return fail(d.failNoLine(std::move(msg), line));
  }
  Config global;
  std::vector<HostOverride> hosts;
  for (const auto& [key, v] : doc->root) {
    if (key == "backend") KEL_TRY_VOID(parseBackendTableIn(d, v, "backend", global.backend));
    else if (key == "timeouts") KEL_TRY_VOID(parseTimeoutsTableIn(d, v, "timeouts", global.timeouts));
    else if (key == "ui") KEL_TRY_VOID(parseUiTable(d, v, global.ui));
    else if (key == "hosts") KEL_TRY_VOID(parseHostsTable(d, v, hosts));
    else return fail(d.fail(Reason::unknown_key, key, d.lineOfTopLevelKey(key)));
  }
  // Both parts are replaced together, so host overrides from an earlier parse do not survive next
  // to new global settings.
  global_ = std::move(global);
  hosts_ = std::move(hosts);
  return {};
}

// ---- the environment, the command line, the terminal ---------------------------------

void TransportConfig::setEnvError(std::string_view name, std::string_view value, ErrOut err_out) {
  Reason reason = Reason::invalid_value;
  string suffix = "': invalid value";
  // This name also begins with "KEL_BACKEND_", so it has to be tested before the prefix, or it
  // would be described as an SSH backend.
  if (name == "KEL_BACKEND_RPC") {
    reason = Reason::unsupported_rpc_transport;
    suffix = "': is not a recognized RPC transport in this release; known transports: forwarded-socket";
  } else if (name.size() >= 12 && name.starts_with("KEL_BACKEND_")) {
    reason = Reason::unsupported_backend;
    suffix = "': is not a recognized SSH backend in this release; known backends: ssh-fork, local";
  } else if (name == "KEL_RTT_MULTIPLIER") {
    suffix = "': invalid float";
  }
  ParseError e{string(name), std::nullopt, string(name), "env " + string(name) + "='" + string(value) + suffix,
               ParseError::Source::env, reason};
  // The caller's copy is made before the move below empties e.
  if (err_out) *err_out = e;
  last_error_ = std::move(e);
}

// Each variable that is set is checked and stored at once, so after a refusal the values accepted
// before it remain in env_. A variable that is set but empty is refused like other bad values, not
// treated as unset.
Result<void> TransportConfig::applyEnvOverlayWithDiagnostic(const EnvLookup& env, ErrOut err_out) {
  using V = env_vars::Var;
  auto reject = [&](V var, string_view value, Error e) -> Result<void> {
    setEnvError(env_vars::name(var), value, err_out);
    return fail(e);
  };
  // The pointer to member lets one loop parse, check and store all three millisecond variables.
  struct MsRow {
    V var;
    std::optional<std::uint32_t> TimeoutConfig::*slot;
  };
  for (MsRow row : {MsRow{V::KEL_VERIFY_MS, &TimeoutConfig::verify_ms}, MsRow{V::KEL_RPC_READ_MS, &TimeoutConfig::rpc_read_ms},
                    MsRow{V::KEL_DAEMON_ENSURE_MS, &TimeoutConfig::daemon_ensure_ms}}) {
    if (auto s = env(row.var)) {
      auto n = parseEnvTimeout(*s);
      if (!n) return reject(row.var, *s, Error::InvalidConfig);
      env_.timeouts.*row.slot = *n;
    }
  }
  if (auto s = env(V::KEL_RTT_MULTIPLIER)) {
    auto m = parseEnvRttMultiplier(*s);
    if (!m) return reject(V::KEL_RTT_MULTIPLIER, *s, Error::InvalidConfig);
    env_.timeouts.rtt_multiplier = *m;
  }
  if (auto s = env(V::KEL_ADAPTIVE_BUDGETS)) {
    auto b = parseEnvBool(*s);
    if (!b) return reject(V::KEL_ADAPTIVE_BUDGETS, *s, Error::InvalidConfig);
    env_.timeouts.adaptive = *b;
  }
  struct BackendRow {
    V var;
    SshOp op;
  };
  // The file's "backend" keys use the same name check and slots, so both layers accept the same
  // values.
  for (BackendRow row : {BackendRow{V::KEL_BACKEND_ENSURE, SshOp::ensure}, BackendRow{V::KEL_BACKEND_FORWARD, SshOp::forward},
                         BackendRow{V::KEL_BACKEND_DEPLOY, SshOp::deploy}, BackendRow{V::KEL_BACKEND_ATTACH, SshOp::attach}}) {
    if (auto s = env(row.var)) {
      auto b = backendNamed(*s);
      if (!b) return reject(row.var, *s, Error::UnknownBackend);
      *backendSlot(env_.backend, row.op) = *b;
    }
  }
  if (auto s = env(V::KEL_BACKEND_RPC)) {
    if (*s != "forwarded-socket") return reject(V::KEL_BACKEND_RPC, *s, Error::UnknownBackend);
    env_.backend.rpc = RpcTransport::forwarded_socket;
  }
  if (auto s = env(V::KEL_PROGRESS_STREAM)) {
    auto b = parseEnvBool(*s);
    if (!b) return reject(V::KEL_PROGRESS_STREAM, *s, Error::InvalidConfig);
    env_.ui.progress_stream = *b;
  }
  if (auto s = env(V::KEL_LOG_FORMAT)) {
    if (*s == "text") env_.ui.log_format = LogFormat::text;
    else if (*s == "json") env_.ui.log_format = LogFormat::json;
    else return reject(V::KEL_LOG_FORMAT, *s, Error::InvalidConfig);
  }
  return {};
}

void TransportConfig::applyCliOverrides(const CliFlags& flags) {
  if (flags.progress_stream) {
    cli_.ui.progress_stream = flags.progress_stream->value;
    // Choosing between two literals keeps text of static lifetime in the member, independent of
    // the buffer the flag came from.
    cli_progress_flag_ = flags.progress_stream->flag == "--progress" ? string_view("--progress") : string_view("--no-progress");
  }
  // The flag can only switch JSON on. Without it the slot stays empty and the lower layers decide.
  if (flags.log_json) {
    cli_.ui.log_format = LogFormat::json;
    cli_log_flag_ = "--log-json";
  }
}

void TransportConfig::applyTtyDefaults(std::optional<bool> stderr_is_tty) {
  // The first answer stands, so later calls cannot change the default. A caller that already knows
  // the state of standard error passes it in; otherwise descriptor 2 is asked.
  if (tty_progress_stream_) return;
  tty_progress_stream_ = stderr_is_tty ? *stderr_is_tty : ::isatty(2) == 1;
}

// ---- resolution -------------------------------------------------------------------

bool betterGlob(std::string_view candidate, std::string_view current) {
  // A lower specificity value wins. Ties go to byte order and then to the shorter pattern, so the
  // choice does not depend on the order of the host entries. With equal specificity, "a*" beats
  // "b*".
  auto a = glob::specificity(candidate), b = glob::specificity(current);
  if (a != b) return a < b;
  std::size_t n = std::min(candidate.size(), current.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing as unsigned keeps bytes from 0x80 up after ASCII, whether or not char is signed on
    // the platform.
    auto x = static_cast<unsigned char>(candidate[i]), y = static_cast<unsigned char>(current[i]);
    if (x != y) return x < y;
  }
  return candidate.size() < current.size();
}

// Resolves one key for one host: environment, exact host entry, best matching glob, global table,
// then the fallback. The getter returns an optional, so the same walk serves each key type, and
// env_name is just the label reported as the source.
template <class T, class Get>
Resolved<T> TransportConfig::resolveHostKey(std::string_view host, Get get, std::string_view env_name,
                                            T fallback) const {
  if (auto v = get(env_)) return {*v, {SourceTag::Kind::env, string(env_name)}};
  const HostOverride* glob_match = nullptr;
  for (const auto& o : hosts_) {
    auto v = get(o.config);
    // An entry that does not set this key is passed over before its pattern is looked at. If
    // "web1" sets only verify_ms and "web*" sets adaptive, host web1 takes the first from its own
    // entry and the second from the glob.
    if (!v) continue;
    if (o.pattern.find('*') == string::npos) {
      // An exact entry ends the search at once, even when a matching glob came earlier in the
      // list.
      if (o.pattern == host) return {*v, {SourceTag::Kind::host_exact, o.pattern}};
    } else if (glob::matchInner(o.pattern, host, 0, 0)) {
      if (!glob_match || betterGlob(o.pattern, glob_match->pattern)) glob_match = &o;
    }
  }
  // The value is certain to be present, since only entries that set the key can become glob_match.
  if (glob_match) return {*get(glob_match->config), {SourceTag::Kind::host_glob, glob_match->pattern}};
  if (auto v = get(global_)) return {*v, {SourceTag::Kind::global, {}}};
  return {fallback, {SourceTag::Kind::default_, {}}};
}

// The host selects the override entries, while the target, or the host when none is given, decides
// the default: local for this machine, ssh-fork otherwise.
Resolved<Backend> TransportConfig::resolveBackend(SshOp op, std::string_view host,
                                                  std::optional<std::string_view> target) const {
  // Indexed by the numeric value of op, so the order here has to follow the enumerators. A wrong
  // order would name the wrong variable as the source, though the value would still be right.
  static constexpr env_vars::Var kVars[] = {env_vars::Var::KEL_BACKEND_ENSURE, env_vars::Var::KEL_BACKEND_FORWARD,
                                            env_vars::Var::KEL_BACKEND_DEPLOY, env_vars::Var::KEL_BACKEND_ATTACH};
  return resolveHostKey<Backend>(
      host, [op](const Config& c) { return backendOf(c.backend, op); },
      env_vars::name(kVars[static_cast<int>(op)]), isLocalTarget(target.value_or(host)) ? Backend::local : Backend::ssh_fork);
}

Resolved<RpcTransport> TransportConfig::resolveRpcTransport(std::string_view host) const {
  return resolveHostKey<RpcTransport>(host, [](const Config& c) { return c.backend.rpc; }, "KEL_BACKEND_RPC",
                                      RpcTransport::forwarded_socket);
}

// The fallback belongs to the key: 5,000 ms to verify, 2,000 ms for an RPC read and 15,000 ms to
// ensure the daemon.
Resolved<std::uint32_t> TransportConfig::resolveTimeoutMs(TimeoutMsKey key, std::string_view host) const {
  switch (key) {
    case TimeoutMsKey::verify_ms:
      return resolveHostKey<std::uint32_t>(host, [](const Config& c) { return c.timeouts.verify_ms; }, "KEL_VERIFY_MS", 5000);
    case TimeoutMsKey::rpc_read_ms:
      return resolveHostKey<std::uint32_t>(host, [](const Config& c) { return c.timeouts.rpc_read_ms; }, "KEL_RPC_READ_MS",
                                           2000);
    case TimeoutMsKey::daemon_ensure_ms:
      return resolveHostKey<std::uint32_t>(host, [](const Config& c) { return c.timeouts.daemon_ensure_ms; },
                                           "KEL_DAEMON_ENSURE_MS", 15000);
  }
  return {5000, {}};
}

Resolved<bool> TransportConfig::resolveAdaptive(std::string_view host) const {
  return resolveHostKey<bool>(host, [](const Config& c) { return c.timeouts.adaptive; }, "KEL_ADAPTIVE_BUDGETS", true);
}

Resolved<float> TransportConfig::resolveRttMultiplier(std::string_view host) const {
  return resolveHostKey<float>(host, [](const Config& c) { return c.timeouts.rtt_multiplier; }, "KEL_RTT_MULTIPLIER", 3.0f);
}

// Takes no host, because host entries cannot carry ui settings. The terminal's answer ranks below
// the file, so a configured value holds even when output is redirected.
Resolved<bool> TransportConfig::resolveProgressStream() const {
  if (cli_.ui.progress_stream) {
    return {*cli_.ui.progress_stream, {SourceTag::Kind::cli_flag, string(cli_progress_flag_.value_or(kProgressFlagEmpty))}};
  }
  if (env_.ui.progress_stream) return {*env_.ui.progress_stream, {SourceTag::Kind::env, "KEL_PROGRESS_STREAM"}};
  if (global_.ui.progress_stream) return {*global_.ui.progress_stream, {SourceTag::Kind::global, {}}};
  if (tty_progress_stream_) return {*tty_progress_stream_, {SourceTag::Kind::tty_default, {}}};
  // Reached when no layer set a value and applyTtyDefaults has not run.
  return {false, {}};
}

Resolved<LogFormat> TransportConfig::resolveLogFormat() const {
  if (cli_.ui.log_format) return {*cli_.ui.log_format, {SourceTag::Kind::cli_flag, string(cli_log_flag_.value_or(""))}};
  if (env_.ui.log_format) return {*env_.ui.log_format, {SourceTag::Kind::env, "KEL_LOG_FORMAT"}};
  if (global_.ui.log_format) return {*global_.ui.log_format, {SourceTag::Kind::global, {}}};
  return {LogFormat::text, {}};
}

// Resolves every key separately, so the sources in one result can differ from field to field.
ResolvedConfig TransportConfig::resolveAll(std::string_view host, std::optional<std::string_view> target) const {
  ResolvedConfig r;
  r.ensure = resolveBackend(SshOp::ensure, host, target);
  r.forward = resolveBackend(SshOp::forward, host, target);
  r.deploy = resolveBackend(SshOp::deploy, host, target);
  r.attach = resolveBackend(SshOp::attach, host, target);
  r.rpc = resolveRpcTransport(host);
  r.verify_ms = resolveTimeoutMs(TimeoutMsKey::verify_ms, host);
  r.rpc_read_ms = resolveTimeoutMs(TimeoutMsKey::rpc_read_ms, host);
  r.daemon_ensure_ms = resolveTimeoutMs(TimeoutMsKey::daemon_ensure_ms, host);
  r.adaptive = resolveAdaptive(host);
  r.rtt_multiplier = resolveRttMultiplier(host);
  r.progress_stream = resolveProgressStream();
  r.log_format = resolveLogFormat();
  return r;
}

// ---- reports ------------------------------------------------------------------------

void TransportConfig::writeResolvedJson(std::string& out, std::string_view host,
                                        std::optional<std::uint32_t> measured) const {
  // No target is passed, so the default backends in this report follow from the host name alone.
  // The text is appended to out, which is not cleared.
  ResolvedConfig r = resolveAll(host);
  out += "{\"host\":";
  log::writeJsonString(out, host);
  // Each section brings its own leading comma, which works because "host" has already been
  // written.
  for (auto [name, section] : {std::pair{"backend", log::Section::backend}, std::pair{"timeouts", log::Section::timeouts},
                               std::pair{"ui", log::Section::ui}}) {
    out += ",\"";
    out += name;
    out += "\":{";
    out += log::resolvedJsonSection(r, section);
    out += '}';
  }
  out += ",\"measured_exec_ms\":";
  out += measured ? std::to_string(*measured) : string("null");
  out += '}';
}

void TransportConfig::formatResolved(std::string& out, std::string_view host,
                                     std::optional<std::string_view> target) const {
  out += "kel up: resolved config for host=\"";
  out += host;
  out += "\"\n";
  for (const auto& row : log::resolvedRows(resolveAll(host, target))) {
    string key = row.key;
    // Padding aligns the columns. A longer key or value is kept whole and merely pushes the rest
    // of its row to the right.
    if (key.size() < 24) key.resize(24, ' ');
    string value = row.value;
    if (value.size() < 16) value.resize(16, ' ');
    out += "  " + key + " = " + value + " (" + row.source + ")\n";
  }
}

// Returns the first operation whose backend does not fit the target, or none when all four do. A
// local target needs the local backend and a remote one must not have it: with deploy = "local"
// and a remote target, the result is deploy.
std::optional<SshOp> validateBackendForTarget(const TransportConfig& config, std::string_view host,
                                              std::string_view target) {
  bool local = isLocalTarget(target);
  for (SshOp op : {SshOp::ensure, SshOp::forward, SshOp::deploy, SshOp::attach}) {
    Backend b = config.resolveBackend(op, host, target).value;
    if ((b == Backend::local) != local) return op;
  }
  return std::nullopt;
}

// For callers with a single name, which then both selects the host entry and decides whether the
// target is local.
std::optional<SshOp> validateBackendForTarget(const TransportConfig& config, std::string_view target) {
  return validateBackendForTarget(config, target, target);
}

void setBackendTargetMismatchDiagnostic(ErrOut err_out, SshOp op, Backend backend, std::string_view target) {
  if (!err_out) return;
  string key = "backend." + string(toString(op));
  // Control bytes are escaped so that a target cannot break up the message when it is printed or
  // logged.
  const string shown = text_sanitize::escapeControlsForLog(target);
  *err_out = ParseError{string(target),
                        std::nullopt,
                        key,
                        "config: " + key + " = \"" + string(toString(backend)) + "\" cannot be used for " +
                            (isLocalTarget(target) ? "local" : "remote") + " target \"" + shown + "\"",
                        ParseError::Source::resolved,
                        Reason::backend_target_mismatch};
}

}  // namespace kel::transport_config

#if defined(KEL_TEST_SEAMS)
namespace kel::transport_config {
// Holds the latest environment refusal, written by setEnvError; file errors go to the caller's
// sink alone. A later successful overlay does not reset it.
auto TransportConfig::lastError() const -> const std::optional<ParseError>& { return last_error_; }

}  // namespace kel::transport_config
#endif
