#include "ssh/mux_transport.h"

#include <array>

#include "base/assert.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "rpc/shell_escape.h"

namespace kel::mux_transport {
namespace {

using std::string;
using std::string_view;

std::optional<string> quoted(string_view text, std::size_t limit) {
  string buf(limit, '\0');
  auto q = shell_escape::shellEscape(text, std::span<char>(buf.data(), buf.size()));
  if (!q) return std::nullopt;
  return string(*q);
}

string_view utf8SafeTail(string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  return s.substr(utf8::cutAtOrAfter(s, s.size() - n));
}

string_view lastComponent(string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == string_view::npos ? path : path.substr(slash + 1);
}

string boundedAlias(string_view alias) {
  if (alias.size() <= 64) return string(alias);
  return "\u2026" + string(utf8SafeTail(alias, 32)) + " (hash " + shortHashHex(alias) + ")";
}

string boundedPath(string_view label, string_view path) {
  if (path.size() <= 160) return string(label) + "=" + string(path);
  return string(label) + "=\u2026/" + string(utf8SafeTail(lastComponent(path), 64)) + " (hash " + shortHashHex(path) +
         ")";
}

string socketDisplay(string_view socket) {
  if (socket.size() <= 120) return string(socket);
  return "\u2026/" + string(utf8SafeTail(lastComponent(socket), 64)) + " (hash " + shortHashHex(socket) + ")";
}

string exitCommand(string_view quoted_socket, string_view host) {
  if (auto qh = quoted(host, 300)) return "ssh -S " + string(quoted_socket) + " -O exit " + *qh;
  return "ssh -F none -S " + string(quoted_socket) + " -O exit kel-mux";
}

std::optional<string> releaseCommand(const Provenance& o, const std::optional<string>& qp, const string& qa) {
  using K = AgentContext::Kind;
  string c;
  if (!o.ssh_config || o.agent.kind != K::disabled || qp) {
    c += "env ";
    if (!o.ssh_config) c += "-u KEL_SSH_CONFIG ";
    if (o.agent.kind != K::disabled) c += "-u KEL_AGENT ";
  }
  if (o.agent.kind == K::unset && o.agent_differs) c += "-u SSH_AUTH_SOCK ";
  if (o.ssh_config) {
    auto q = quoted(*o.ssh_config, kTextMax);
    if (!q) return std::nullopt;
    c += "KEL_SSH_CONFIG=" + *q + " ";
  }
  if (o.agent.kind == K::disabled) c += "KEL_AGENT=none ";
  if (o.agent.kind == K::removed && o.agent_differs) c += "SSH_AUTH_SOCK='' ";
  if (o.agent.kind == K::socket && o.agent_differs) {
    auto q = quoted(o.agent.socket, kTextMax);
    if (!q) return std::nullopt;
    c += "SSH_AUTH_SOCK=" + *q + " ";
  }
  c += qp ? "PATH=" + *qp + " \"$(command -v kel)\" down " : string("kel down ");
  c += qa;
  if (c.size() > kTextMax) return std::nullopt;
  return c;
}

}  // namespace

string shortHashHex(string_view text) {
  auto d = sha256::digest(text);
  return hex::lower(d.data(), 4);
}

Result<string> remainsText(string_view alias, string_view exit_host, string_view socket, State state,
                           const std::optional<Provenance>& provenance) {
  using K = AgentContext::Kind;
  KEL_ASSERT(state == State::live || state == State::unconfirmed);
  auto qk = quoted(socket, kTextMax);
  if (!qk) return fail(Error::BufferTooSmall);
  const string exit = exitCommand(*qk, exit_host);
  string r;
  if (!provenance) {
    r = "Restore the previous SSH_AUTH_SOCK/config and retry down, or stop that transport with: " + exit;
  } else if (provenance->multiple_live) {
    r = ". Multiple contexts currently hold live transports for " + boundedAlias(alias) +
        ", so kel down will refuse from any context while more than one remains live; wait for idle transports to "
        "retire after 60 s idle and retry down, or stop that transport with: " +
        exit;
  } else {
    r = "the previous SSH_AUTH_SOCK/config and retry down. If that configuration changed and cannot be restored, wait "
        "for the owner to retire the transport after 60 s idle, or stop that transport with: " +
        exit;
  }
  if (r.size() > kTextMax) return fail(Error::BufferTooSmall);
  string m = "a prior transport for " + boundedAlias(alias) + " remains " +
             (state == State::live ? "running" : "recorded (liveness unconfirmed)") + " at " + socketDisplay(socket) +
             "; the current SSH agent/config does not match. ";
  auto fits = [](const string& t) -> Result<string> {
    if (t.size() > kTextMax) return fail(Error::BufferTooSmall);
    return t;
  };
  if (!provenance) return fits(m + r);
  const Provenance& o = *provenance;
  m += "It belongs to the context with ";
  m += o.ssh_config ? boundedPath("KEL_SSH_CONFIG", *o.ssh_config) : string("the default SSH config");
  switch (o.agent.kind) {
    case K::disabled: m += ", KEL_AGENT=none"; break;
    case K::socket:
      m += o.agent_differs ? ", ordinary SSH agent policy (" + boundedPath("SSH_AUTH_SOCK", o.agent.socket) + ")"
                           : string(", ordinary SSH agent policy");
      break;
    case K::unset:
      m += o.agent_differs ? ", ordinary SSH agent policy (no SSH_AUTH_SOCK)" : ", ordinary SSH agent policy";
      break;
    case K::removed:
      m += o.agent_differs ? ", ordinary SSH agent policy (empty/removed SSH_AUTH_SOCK)"
                           : ", ordinary SSH agent policy";
      break;
  }
  if (o.path_differs) {
    if (!o.caller_path) {
      m += ", the daemon's PATH";
    } else if (o.caller_path->size() <= 96) {
      m += ", PATH=" + *o.caller_path;
    } else {
      m += ", PATH hash " + shortHashHex(*o.caller_path);
    }
  }
  if (m.size() > kTextMax) return fail(Error::BufferTooSmall);
  if (o.multiple_live) return fits(m + r);
  auto qa = quoted(alias, 300);
  if (!qa) return fits(m + "; restore " + r);
  std::optional<string> qp;
  if (o.path_differs && o.caller_path && o.caller_path->size() <= 384) qp = quoted(*o.caller_path, 384);
  const string lead = o.path_differs && !qp ? "; release it from the shell with that PATH using: "
                                            : "; release it from there with: ";
  auto c = releaseCommand(o, qp, *qa);
  if (c && m.size() + lead.size() + c->size() + 13 + r.size() <= kTextMax) return m + lead + *c + ", or restore " + r;
  if (m.size() + 45 + qa->size() + 13 + r.size() <= kTextMax) {
    return m + "; release it from that context with kel down " + *qa + ", or restore " + r;
  }
  return fits(m + "; restore " + r);
}

string ownRemainsText(string_view alias, string_view exit_host, string_view socket, State state) {
  KEL_ASSERT(state == State::live || state == State::unconfirmed);
  string t = "a transport for " + boundedAlias(alias) + " remains " +
             (state == State::live ? "running" : "recorded (liveness unconfirmed)") + " at " + socketDisplay(socket) +
             " after its disconnect";
  if (auto qk = quoted(socket, kTextMax)) {
    const string stop = t + "; stop it with: " + exitCommand(*qk, exit_host);
    if (stop.size() <= kTextMax) return stop;
  }
  return t;
}

string fallbackRemedyText(string_view socket, string_view exit_host) {
  const string base = "a prior transport remains running; wait 60 s idle and retry down";
  if (auto qk = quoted(socket, kTextMax)) {
    string t = base + ", or stop that transport with: " + exitCommand(*qk, exit_host);
    if (t.size() <= kTextMax) return t;
  }
  return base;
}

}  // namespace kel::mux_transport
