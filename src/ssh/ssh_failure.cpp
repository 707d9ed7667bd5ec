// Failure classification and the failure record of ssh.h.
#include <algorithm>
#include <cstring>

#include "ssh/ssh.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::ssh {
namespace {

constexpr std::string_view kBlank = " \t\r";

std::string_view trim(std::string_view s, std::string_view set = kBlank) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

template <class F>
bool anyLine(std::string_view text, F&& pred) {
  std::size_t i = 0;
  for (;;) {
    auto j = text.find('\n', i);
    auto line = trim(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (pred(line)) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

bool isTransportLossLine(std::string_view l) {
  if (l.size() < 12) return false;
  return l.starts_with("client_loop:") || l.starts_with("packet_write_wait:") ||
         l.starts_with("Read from remote host ") ||
         (l.starts_with("Timeout, server ") && l.ends_with(" not responding.")) ||
         (l.starts_with("Connection to ") && l.ends_with(" closed by remote host."));
}

bool isClosedConnectionLine(std::string_view l) {
  return l.size() >= 14 && (l.starts_with("Connection to ") || l.starts_with("Shared connection to ")) &&
         l.ends_with(" closed.");
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string_view failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::timed_out: return "timed_out";
    case FailureKind::silent_timeout: return "silent_timeout";
    case FailureKind::host_unreachable: return "host_unreachable";
    case FailureKind::dns_failed: return "dns_failed";
    case FailureKind::lost: return "lost";
    case FailureKind::socket_path_too_long: return "socket_path_too_long";
    case FailureKind::unknown: return "unknown";
    case FailureKind::local_file: return "local_file";
  }
  return "unknown";
}

std::string_view description(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "SSH connection refused";
    case FailureKind::timed_out:
    case FailureKind::silent_timeout: return "SSH connection timed out";
    case FailureKind::host_unreachable: return "SSH host unreachable";
    case FailureKind::dns_failed: return "SSH hostname resolution failed";
    case FailureKind::lost: return "lost SSH connection";
    case FailureKind::socket_path_too_long: return "SSH control socket path too long";
    case FailureKind::unknown: return "SSH connection failed";
    case FailureKind::local_file: return "a file of this home stopped the SSH connection";
  }
  return "SSH connection failed";
}

std::optional<std::string_view> stderrReason(std::string_view text) {
  if (text == "(empty)" || text == "(no pipe)") return std::nullopt;
  auto e = text.find_last_not_of(" \t\n\r");
  if (e == std::string_view::npos) return std::nullopt;
  text = text.substr(0, e + 1);
  auto nl = text.rfind('\n');
  auto line = trim(nl == std::string_view::npos ? text : text.substr(nl + 1));
  if (line.empty()) return std::nullopt;
  return line;
}

FailureKind classifyFailure(std::string_view text, FailureFacts facts) {
  using S = SessionOutcome::Kind;
  const bool deadline = facts.completion.kind == Completion::Kind::deadline;
  if (facts.session.kind == S::remote_exit) return FailureKind::unknown;
  if (!deadline && facts.completion.code != 255) return FailureKind::unknown;
  if (facts.session.kind == S::transport_lost) return FailureKind::lost;
  const bool loss = anyLine(text, isTransportLossLine);
  if (facts.session.kind == S::established) {
    if (loss || deadline) return FailureKind::lost;
    return anyLine(text, isClosedConnectionLine) ? FailureKind::unknown : FailureKind::lost;
  }
  if (facts.session.kind == S::ended_without_status) return loss ? FailureKind::lost : FailureKind::unknown;
  if (facts.session.kind == S::unknown && loss) return FailureKind::lost;

  auto reason = stderrReason(text);
  if (!reason) {
    if (!deadline) return FailureKind::unknown;
    return text == "(no pipe)" ? FailureKind::timed_out : FailureKind::silent_timeout;
  }
  auto r = *reason;
  if (r.starts_with("ssh: connect to host ") || r.starts_with("Connection to ") ||
      r.starts_with("Connection timed out during banner exchange")) {
    if (contains(r, "Connection refused")) return FailureKind::refused;
    if (contains(r, "Connection timed out") || contains(r, "Operation timed out") || r.ends_with(" timed out")) {
      return FailureKind::timed_out;
    }
    if (contains(r, "No route to host") || contains(r, "Network is unreachable")) {
      return FailureKind::host_unreachable;
    }
  } else if (r.starts_with("ssh: Could not resolve hostname ")) {
    return FailureKind::dns_failed;
  }
  return deadline ? FailureKind::timed_out : FailureKind::unknown;
}

void EstablishFailure::clear() {
  len = 0;
  attempted = false;
  kind = FailureKind::unknown;
  ssh_error.reset();
}

void EstablishFailure::record(std::optional<std::string_view> reason, FailureKind k) {
  attempted = true;
  kind = k;
  std::string_view r = reason.value_or(std::string_view{});
  len = std::min(r.size(), buf.size());
  if (len != 0) std::memcpy(buf.data(), r.data(), len);
}

void EstablishFailure::recordConnectionError(std::string_view home, Error err) {
  auto f = ssh_owner_wire::FailureText::connectionError(home, err);
  record(f.text.empty() ? errorName(err) : std::string_view(f.text), f.kind);
  ssh_error = f.ssh_error ? f.ssh_error : ssh_failure::Failure::local(err);
}

}  // namespace kel::ssh

namespace kel::ssh_failure {

std::optional<Failure> Failure::fromName(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  Failure f;
  std::memcpy(f.bytes.data(), name.data(), name.size());
  f.len = static_cast<std::uint8_t>(name.size());
  return f;
}

Failure Failure::local(Error error) { return *fromName(errorName(error)); }

}  // namespace kel::ssh_failure
