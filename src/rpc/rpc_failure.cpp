#include "rpc/rpc_failure.h"

#include <cstring>
#include <string>

namespace kel::rpc_failure {

namespace {

constexpr std::string_view kPhrases[kPhraseCount] = {
    "No such file or directory",
    "Connection refused",
    "Connection reset by peer",
    "Broken pipe",
    "Permission denied",
    "Connection timed out",
    "No route to host",
    "Network is unreachable",
    "Connection closed by remote host",
    "Connection closed",
    "Host key verification failed",
    "Too many authentication failures",
    "administratively prohibited",
    "open failed",
    "Session open refused by peer",
    "mux_client_request_session: session request failed",
    "mux_client_request_alive: read from master failed",
    "mux_client_forward: forwarding request failed",
    "Port forwarding failed",
    "Cannot allocate memory",
    "Resource temporarily unavailable",
    "Too many open files",
};

constexpr std::size_t kStderrScan = 16384;

}  // namespace

std::string_view stepName(Step step) {
  switch (step) {
    case Step::remote_home: return "remote-home";
    case Step::target_admission: return "target-admission";
    case Step::master_check: return "master-check";
    case Step::rpc_forward: return "rpc-forward";
    case Step::tunnel_watchdog: return "tunnel-watchdog";
  }
  return "remote-home";
}

StderrSummary summarizeStderr(std::string_view text) {
  text = text.substr(0, kStderrScan);
  StderrSummary s;
  for (std::size_t i = 0; i < kPhraseCount; ++i) {
    if (text.find(kPhrases[i]) == std::string_view::npos) continue;
    s.phrase = static_cast<std::uint8_t>(i);
    s.control_socket = text.find("Control socket connect(") != std::string_view::npos;
    return s;
  }
  s.empty = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  return s;
}

Failure Failure::command(Step step, Term term, std::string_view stderr_bytes) {
  return Failure{step, Command{summarizeStderr(stderr_bytes), term}};
}

std::string_view Failure::reason(Error category, std::span<char, kReasonMax> out) const {
  std::string text(errorName(category));
  text += ": step=";
  text += stepName(step);
  if (const auto* e = std::get_if<Execution>(&cause)) {
    if (step == Step::remote_home) text += " exec";
    text += " error=";
    text += errorName(e->err);
    if (e->err == Error::ExecTimeout && e->timeout_ms) text += " after " + std::to_string(*e->timeout_ms) + "ms";
  } else {
    const auto& c = std::get<Command>(cause);
    static constexpr std::string_view kKinds[] = {" exit=", " signal=", " stopped=", " status="};
    text += kKinds[static_cast<std::size_t>(c.term.kind)];
    text += std::to_string(c.term.value);
    text += " stderr=";
    const auto& s = c.stderr_summary;
    if (s.phrase) {
      text += (*s.phrase == 0 && s.control_socket) ? std::string_view("control socket connect: No such file or directory")
                                                   : kPhrases[*s.phrase];
    } else {
      text += s.empty ? "(empty)" : "(unrecognized text omitted)";
    }
  }
  std::size_t n = std::min(text.size(), out.size());
  std::memcpy(out.data(), text.data(), n);
  return {out.data(), n};
}

}  // namespace kel::rpc_failure
